/*
 * Reads the passkey_ fields of an item and decides whether such a set is a complete, well-formed
 * passkey. stored_fields does the reading; is_valid_passkey works on the fields alone and needs no
 * database. It goes from cheap to costly: presence and secret flags, the format word, decoded
 * sizes, the domain name, and the key bytes last.
 */
#include "vault/items/passkey_fields.hpp"

#include <algorithm>
#include <optional>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "vault/items/item_sql.hpp"

namespace tovrel::vault::passkey {
namespace {

const Field* first(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Looks only at the first field of that name: if it is secret the answer is null, even when a
// plain one follows.
const Field* plain(std::span<const Field> fields, std::string_view name) {
  const Field* f = first(fields, name);
  return f != nullptr && !f->secret ? f : nullptr;
}

// Upper case is refused, not folded: "a-1" passes, while "A1" and "-a" fail.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The one canonical P-256 document: fixed prefix, scalar, fixed middle, and the public
// point that belongs to the scalar.
bool canonical_p256(const std::vector<std::uint8_t>& der) {
  static const std::vector<std::uint8_t> prefix =
      *codec::hex_decode("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420");
  static const std::vector<std::uint8_t> middle = {0xa1, 0x44, 0x03, 0x42, 0x00};
  constexpr std::size_t kScalar = 32, kPoint = 65;
  // The exact length is settled first, since the fixed offsets below rely on it: 32 + 5 + 65 = 102
  // bytes must follow the prefix.
  if (der.size() != prefix.size() + kScalar + middle.size() + kPoint) return false;
  if (!std::equal(prefix.begin(), prefix.end(), der.begin())) return false;
  auto scalar_at = der.begin() + static_cast<std::ptrdiff_t>(prefix.size());
  auto middle_at = scalar_at + kScalar;
  if (!std::equal(middle.begin(), middle.end(), middle_at)) return false;
  auto key = crypto::P256Key::from_private_scalar(std::span<const std::uint8_t>(&*scalar_at, kScalar));
  if (!key) return false;
  // The public point is computed again from the scalar, so a document whose two halves do not
  // match is refused.
  auto point = key->public_key();
  return std::equal(point.begin(), point.end(), middle_at + static_cast<std::ptrdiff_t>(middle.size()),
                    der.end());
}

// The key must decode; a P-256 key must already be in its canonical form. Other formats
// are held to a DER sequence here.
bool valid_key(std::string_view format, std::string_view encoded) {
  auto der = codec::base64url_decode(encoded);
  if (!der) return false;
  // The emptiness test guards the read of the first byte, where 0x30 is the DER tag of a sequence.
  bool ok = !der->empty() && (*der)[0] == 0x30 && (format != "es256-pkcs8-v1" || canonical_p256(*der));
  // The decoded key is cleared whatever the outcome, which is why the result is kept in a variable
  // first.
  wipe(der->data(), der->size());
  return ok;
}

}  // namespace

// The filter is the counterpart of the one for visible fields, so update_in can validate and
// rewrite the two groups separately.
Result<std::vector<Field>> stored_fields(sql::Connection& conn, std::int64_t item_id) {
  auto st = detail::bound(conn,
                          "SELECT name, value, secret FROM item_field WHERE item_id = ?1"
                          " AND substr(name, 1, 8) = 'passkey_' ORDER BY position, rowid",
                          item_id);
  if (!st) return std::unexpected(st.error());
  std::vector<Field> out;
  auto walked = detail::each_row(*st, [&](sql::Statement& row) -> Result<void> {
    out.push_back(Field{row.column_text(0), SecretValue(SecretText(row.column_secret(1))), row.column_int(2) == 1});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// A single label is enough, so "localhost" passes. "a..b" and "example.com." fail because each
// yields an empty label.
bool valid_rp_id(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (!valid_label(text.substr(start, dot == text.npos ? text.npos : dot - start))) return false;
    if (dot == text.npos) return true;
    start = dot + 1;
  }
}

bool is_valid_passkey(std::span<const Field> fields) {
  const Field* format = plain(fields, "passkey_format");
  const Field* rp = plain(fields, "passkey_rp_id");
  const Field* credential = plain(fields, "passkey_credential_id");
  const Field* handle = plain(fields, "passkey_user_handle");
  const Field* key = first(fields, "passkey_key");
  if (format == nullptr || rp == nullptr || credential == nullptr || handle == nullptr) return false;
  if (plain(fields, "passkey_user_name") == nullptr || plain(fields, "passkey_user_display_name") == nullptr) return false;
  // The key is the one field that must be marked secret; the others must not be.
  if (key == nullptr || !key->secret) return false;
  std::string_view word = format->value.view();
  if (word != "es256-pkcs8-v1" && word != "es384-pkcs8-v1" && word != "ed25519-pkcs8-v1" && word != "rs256-pkcs8-v1") {
    return false;
  }
  auto credential_id = codec::base64url_decode(credential->value.view());
  auto user_handle = codec::base64url_decode(handle->value.view());
  // The limits apply to the decoded bytes, not to the longer base64url text.
  if (!credential_id || credential_id->empty() || credential_id->size() > 1023) return false;
  if (!user_handle || user_handle->empty() || user_handle->size() > 64) return false;
  if (!valid_rp_id(rp->value.view())) return false;
  return valid_key(word, key->value.view());
}

}  // namespace tovrel::vault::passkey
