#include "vault/agent_records/lease_service_account_key.hpp"

#include "common/json.hpp"
#include "common/secret.hpp"
#include "vault/agent_records/short_lived.hpp"
#include "vault/agent_records/short_lived_settings.hpp"

namespace tovrel::vault::lease::google {
namespace {

constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMaxKeyIdChars = 128;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Both sides of the one "@" are plain ASCII, so the address cannot hide or smuggle text.
bool plain_email(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return false;
  for (std::size_t i = 0; i < email.size(); ++i) {
    const char c = email[i];
    if (i == at) continue;
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::optional<std::string> key_id(const std::string* id) {
  if (id == nullptr || id->empty() || id->size() > kMaxKeyIdChars) return std::nullopt;
  for (char c : *id) {
    if (!ascii_alnum(c)) return std::nullopt;
  }
  return *id;
}

// Overwrites every string of the document so the key material does not outlive the check.
void wipe_strings(json::Json& value) { json::wipe_strings(value); }

const std::string* string_member(const json::Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::expected<ServiceAccountKey, std::string> ServiceAccountKey::read(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) {
    if (parsed) wipe_strings(*parsed);
    return std::unexpected(std::string("it is not one JSON object with distinct keys."));
  }
  json::Json& doc = *parsed;
  std::expected<ServiceAccountKey, std::string> result;
  const std::string* type = string_member(doc, "type");
  const std::string* email = string_member(doc, "client_email");
  const std::string* key = string_member(doc, "private_key");
  const std::string* token_uri = string_member(doc, "token_uri");
  if (type == nullptr || *type != "service_account") {
    result = std::unexpected(std::string("its type is not service_account."));
  } else if (email == nullptr || email->size() > kMaxEmailBytes || !plain_email(*email) ||
             !short_lived::is_service_account_email(*email)) {
    result = std::unexpected(std::string("its client_email is not a service-account email."));
  } else if (key == nullptr || !short_lived::is_private_key_pem(*key)) {
    result = std::unexpected(std::string("its private_key is not a PEM private key."));
  } else if (token_uri == nullptr || !short_lived::is_https_url(*token_uri)) {
    result = std::unexpected(std::string("its token_uri is not an https:// URL."));
  } else {
    ServiceAccountKey out;
    out.client_email_ = *email;
    out.private_key_ = SecretText(*key);
    out.token_uri_ = *token_uri;
    out.private_key_id_ = key_id(string_member(doc, "private_key_id"));
    result = std::move(out);
  }
  wipe_strings(doc);
  return result;
}

}  // namespace tovrel::vault::lease::google
