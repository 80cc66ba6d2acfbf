// Finding the one field of an item that holds its one-time-password setting. Every value
// read to decide is wiped as soon as it has been looked at.
#include "vault/access/custom_label.hpp"
#include "vault/items_store/otp.hpp"
#include "vault/items_store/totp.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {

bool otp::is_code_field(std::string_view name, std::string_view value) {
  // Only custom fields carry a label; the label is tried before the value.
  const auto label = access::custom_detail_label(name);
  return (label && is_otp_label(*label)) || is_totp_uri(value);
}

Result<std::optional<std::string>> Vault::code_field(std::int64_t id) {
  auto details = this->details(id);
  if (!details) return std::unexpected(details.error());
  std::optional<std::string> found;
  for (const FieldSummary& field : details->fields) {
    if (is_hidden_field_name(field.name)) continue;
    auto value = reveal(id, field.name);
    if (!value) return std::unexpected(value.error());
    if (!otp::is_code_field(field.name, value->view())) continue;
    if (found) return fail(VaultErrorKind::InvalidInput);
    found = field.name;
  }
  return found;
}

Result<otp::Totp> Vault::totp(std::int64_t id, std::string_view field_name) {
  auto field = code_field(id);
  if (!field) return std::unexpected(field.error());
  if (!*field || **field != field_name) return fail(VaultErrorKind::InvalidInput);
  auto value = reveal(id, field_name);
  if (!value) return std::unexpected(value.error());
  auto parsed = otp::Totp::parse(value->view());
  if (!parsed) return fail(VaultErrorKind::InvalidInput);
  return std::move(*parsed);
}

}  // namespace tovrel::vault
