#include "owner/store_session/one_time_codes.hpp"

#include <limits>

#include "questions/approval_records/owner_action.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/items_store/otp.hpp"

namespace tovrel::owner::owner_store {

namespace {

using broker::approvals::owner_auth::act::CopyCode;
using broker::approvals::owner_auth::act::ShowCode;

std::int64_t item_id(std::uint64_t item) {
  // Ids above the signed range name no item; the vault refuses them as invalid.
  return item > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1
                                                                                      : static_cast<std::int64_t>(item);
}

bool otp_label(std::string_view field) {
  const auto label = vault::access::custom_detail_label(field);
  return label && vault::otp::is_otp_label(*label);
}

// Reads one field's value, tells whether it is a TOTP setup URI, and wipes it.
vault::Result<bool> value_is_setup_uri(Vault& vault, std::uint64_t item, std::string_view field) {
  auto value = vault.reveal(item_id(item), field);
  if (!value) return std::unexpected(value.error());
  return vault::otp::is_totp_uri(value->view());
}

}  // namespace

ModelResult<bool> is_code_field(Vault& vault, std::uint64_t item, const vault::FieldSummary& field) {
  const auto label = vault::access::custom_detail_label(field.name);
  if (!label) return false;
  if (vault::otp::is_otp_label(*label)) return true;
  auto uri = value_is_setup_uri(vault, item, field.name);
  if (!uri) return std::unexpected(map_err(uri.error()));
  return *uri;
}

bool holds_setup_key(Vault& vault, std::uint64_t item, std::string_view field) {
  if (otp_label(field)) return true;
  auto uri = value_is_setup_uri(vault, item, field);
  return uri && *uri;
}

ModelResult<SecretText> otp_seed(Vault& vault, std::uint64_t item, std::string_view field) {
  auto details = vault.details(item_id(item));
  if (!details) return std::unexpected(map_err(details.error()));
  const vault::FieldSummary* found = nullptr;
  for (const auto& f : details->fields) {
    if (f.name == field) {
      found = &f;
      break;
    }
  }
  if (!found) return std::unexpected(fail("invalid_input", kNotACodeField));
  auto code = is_code_field(vault, item, *found);
  if (!code) return std::unexpected(code.error());
  if (!*code) return std::unexpected(fail("invalid_input", kNotACodeField));
  auto value = vault.reveal(item_id(item), field);
  if (!value) return std::unexpected(map_err(value.error()));
  return value->into_zeroizing();
}

ModelResult<std::string> cli_code_field(const SharedVaultSlot& slot, std::uint64_t item) {
  auto guard = unlocked(slot);
  if (!guard) return std::unexpected(guard.error());
  auto field = (*guard)->code_field(item_id(item));
  if (!field) return std::unexpected(map_err(field.error()));
  if (!*field) return std::unexpected(fail("no_code", kNoCode));
  return std::move(**field);
}

ModelStatus OwnerSession::reveal_one_code_seed(std::uint64_t item, std::string_view field, OwnerProof proof) {
  SecretText seed;
  {
    auto guard = unlocked_for(std::move(proof), ShowCode{std::string(field), item});
    if (!guard) return std::unexpected(guard.error());
    auto read = otp_seed(**guard, item, field);
    if (!read) return std::unexpected(read.error());
    if (auto ok = (*guard)->record_revealed(item_id(item), ""); !ok) return std::unexpected(map_err(ok.error()));
    seed = std::move(*read);
  }
  code_seeds_.put(item, std::string(field), std::move(seed), clock_());
  return {};
}

const SecretText* OwnerSession::code_seed(std::uint64_t item, std::string_view field) const {
  return code_seeds_.live(item, field, clock_());
}

void OwnerSession::hide_code(std::uint64_t item, std::string_view field) { code_seeds_.remove(item, field); }

ModelResult<vault::otp::Totp::Code> OwnerSession::copy_code(std::uint64_t item, std::string_view field,
                                                            OwnerProof proof) {
  const std::uint64_t now = unix_now();
  SecretText seed;
  {
    auto guard = unlocked_for(std::move(proof), CopyCode{std::string(field), item});
    if (!guard) return std::unexpected(guard.error());
    auto read = otp_seed(**guard, item, field);
    if (!read) return std::unexpected(read.error());
    if (auto ok = (*guard)->record_revealed(item_id(item), ""); !ok) return std::unexpected(map_err(ok.error()));
    seed = std::move(*read);
  }
  auto totp = vault::otp::Totp::parse(seed.view());
  seed.clear();
  if (!totp) return std::unexpected(fail("invalid_input", vault::otp::error_text(totp.error())));
  return totp->code_at(now);  // the parsed key is wiped with `totp`
}

ModelResult<bool> OwnerSession::holds_setup_key(std::uint64_t item, std::string_view field) const {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  return owner_store::holds_setup_key(**guard, item, field);
}

}  // namespace tovrel::owner::owner_store
