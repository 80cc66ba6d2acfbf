/*
 * Reads PRF secrets and a compressed blob out of stored passkey fields and computes PRF outputs as
 * HMAC-SHA-256 over a salt. The parsers look fields up by name, check the secret flag and then
 * decode, and a mismatch gives none instead of an error. prf_output takes its salts from salt_of
 * and feeds them to hmac_of. Parsing does not inflate the blob, so a corrupt stream comes to light
 * in inflate, which needs the parsed size.
 */
#include "vault/items_store/passkey_extensions.hpp"

#include <charconv>
#include <string>

#include "common/crypto.hpp"
#include "common/deflate.hpp"

namespace tovrel::vault::passkey {
namespace {

constexpr int kDeflateLevel = 6;
// The explicit length keeps the zero byte: built from the bare literal, the view would end after
// 12 characters and every unsalted input would hash to a different salt.
constexpr std::string_view kPrfLabel{"WebAuthn PRF\0", 13};  // the label with its zero byte

std::optional<SecretBytes> prf_secret(std::span<const Field> fields, std::string_view name) {
  const Field* f = first_field(fields, name);
  if (f == nullptr || !f->secret) return std::nullopt;
  auto bytes = b64url_decode_secret(f->value.view());
  if (!bytes || bytes->size() != kPrfSecretBytes) return std::nullopt;  // a wrong length is wiped on return
  return bytes;
}

// The salt of one PRF value: itself when salted (exactly 32 bytes), else SHA-256 of the
// label and the value.
Result<SecretBytes> salt_of(const Bytes& value, bool salted) {
  if (salted) {
    if (value.size() != 32) return fail(VaultErrorKind::InvalidInput);
    return SecretBytes(value);
  }
  crypto::Sha256 hash;
  hash.update(crypto::view(kPrfLabel));
  hash.update(value);
  auto digest = hash.finish();
  SecretBytes out(digest);
  wipe(digest.data(), digest.size());
  return out;
}

SecretBytes hmac_of(const SecretBytes& key, const SecretBytes& salt) {
  auto mac = crypto::hmac_sha256(key.bytes(), salt.bytes());
  SecretBytes out(mac);
  wipe(mac.data(), mac.size());
  return out;
}

std::optional<std::uint64_t> blob_size(std::string_view text) {
  // One spelling per number: "0" passes, "0100" does not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A digit string too long for 64 bits sets ec here, so it is refused just as 65537 is.
  if (ec != std::errc() || end != text.data() + text.size() || value > kMaxLargeBlobBytes) return std::nullopt;
  return value;
}

}  // namespace

std::optional<PasskeyPrfSecrets> parse_prf(std::span<const Field> fields) {
  auto uv = prf_secret(fields, kPrfUvField);
  auto no_uv = prf_secret(fields, kPrfNoUvField);
  if (!uv || !no_uv) return std::nullopt;
  return PasskeyPrfSecrets{std::move(*uv), std::move(*no_uv)};
}

Result<std::optional<PasskeyPrfOutput>> prf_output(const PasskeyPrfInput& input, const SecretBytes* secret) {
  // Both salts are worked out before the secret is looked at: a bad salted value fails
  // even for a passkey without PRF secrets.
  auto first = salt_of(input.first, input.salted);
  if (!first) return std::unexpected(first.error());
  std::optional<SecretBytes> second;
  if (input.second) {
    auto s = salt_of(*input.second, input.salted);
    if (!s) return std::unexpected(s.error());
    second = std::move(*s);
  }
  // No secret is a success holding an empty optional, which callers can tell from the InvalidInput
  // error above.
  if (secret == nullptr) return std::optional<PasskeyPrfOutput>();
  PasskeyPrfOutput out{hmac_of(*secret, *first), std::nullopt};
  if (second) out.second = hmac_of(*secret, *second);
  return std::optional<PasskeyPrfOutput>(std::move(out));
}

std::optional<PasskeyLargeBlob> parse_large_blob(std::span<const Field> fields) {
  const Field* blob = first_field(fields, kLargeBlobField);
  const Field* size = first_field(fields, kLargeBlobSizeField);
  if (blob == nullptr || !blob->secret || size == nullptr || size->secret) return std::nullopt;
  const auto length = blob_size(size->value.view());
  // The text is capped before decoding, so at most 65536 * 3 / 4 = 49152 bytes come out of it.
  if (!length || blob->value.size() > kMaxLargeBlobTextBytes) return std::nullopt;
  auto data = b64url_decode_secret(blob->value.view());
  if (!data || data->empty()) return std::nullopt;
  return PasskeyLargeBlob{std::move(*data), *length};
}

std::vector<Field> large_blob_fields(const PasskeyLargeBlob& blob) {
  std::string text = b64url_encode(blob.data.bytes());
  std::vector<Field> out;
  out.push_back(Field{std::string(kLargeBlobField), SecretValue(text), true});
  // The base64url text reveals the whole blob, so the plain string is wiped once the field has its
  // value.
  wipe(text.data(), text.size());
  out.push_back(Field{std::string(kLargeBlobSizeField), SecretValue(std::to_string(blob.size)), false});
  return out;
}

std::optional<SecretBytes> deflate(ByteView data) { return tovrel::deflate::raw_deflate(data, kDeflateLevel); }

std::optional<SecretBytes> inflate(ByteView data, std::uint64_t size) {
  // Checked before the cast and before inflating, so a caller's size cannot ask for more than 64
  // KiB of output.
  if (size > kMaxLargeBlobBytes) return std::nullopt;
  return tovrel::deflate::raw_inflate_exact(data, static_cast<std::size_t>(size));
}

}  // namespace tovrel::vault::passkey
