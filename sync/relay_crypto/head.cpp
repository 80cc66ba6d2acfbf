/*
 * Turns head fields into one text and back, signs and checks that text, and judges the written
 * form of link and team codes. Sending goes from checked fields to text to signature. Receiving
 * goes from two header values through the relay's grammar to `HeadFields::parse`. The functions
 * here return a `SignedHead` only when its text is exactly the text of its fields, and `hash`,
 * `head_b64` and `verifies` rely on that by working from the stored text. Reading a head does not
 * verify it: the caller must also call `verifies` with a key.
 */
#include "sync/relay_crypto/head.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "relay/device/safety_words.hpp"
#include "relay/sync_routes/head_grammar.hpp"
#include "sync/relay_crypto/team_id.hpp"

namespace tovrel::sync::relay_crypto {
namespace {

using vault::VaultErrorKind;
namespace grammar = tovrel_relay::sync_head;

constexpr std::string_view kLinkPrefix = "tovrel_lnk_";
constexpr std::string_view kTeamCodePrefix = "tovrel_tcd_";

bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Key errors all take this one form; the key library's own reason is dropped.
SyncError key_failure() { return SyncError::vault(VaultErrorKind::Storage); }

}  // namespace

// No line feed follows the third line, which for device 3 ends "t_abcde23456/3 1700000000".
// Changing one byte here changes every signature and hash.
std::string HeadFields::text() const {
  return fmt::format("{}\n{} {} {} {}\n{} {}/{} {}", kHeadLabel, vault_id, version, content_sha256, size,
                     previous_head_sha256, team_id, device_id, signed_at);
}

// Size runs from 1 to 67108864 and `signed_at` from 0 to 999999999999; zero is refused for the
// version and the device.
bool HeadFields::is_valid() const {
  return grammar::is_uuid(vault_id) && version != 0 && lower_hex(content_sha256, 64) && size >= 1 &&
         size <= kMaxCopyBytes && lower_hex(previous_head_sha256, 64) && valid_team_id(team_id) && device_id != 0 &&
         signed_at < kSignedAtLimit;
}

// The digests are read into bytes and written again in lower-case hex, then the whole text is
// rebuilt and compared. Were a version "07" read as 7, the rebuilt text would hold "7" and differ.
std::optional<HeadFields> HeadFields::parse(std::string_view text) {
  auto read = grammar::SyncHead::parse(codec::as_bytes(text));
  if (!read) return std::nullopt;
  HeadFields fields{read->vault_id,
                    read->version,
                    codec::hex_encode(read->snapshot_sha256),
                    read->size,
                    codec::hex_encode(read->previous_sha256),
                    std::string(read->team_id.str()),
                    read->device_id,
                    read->head_time};
  // Only the one text of these fields is a head; any other spelling would give two texts
  // (and two hashes) for one head.
  if (!fields.is_valid() || fields.text() != text) return std::nullopt;
  return fields;
}

SyncResult<DeviceKey> DeviceKey::generate() {
  auto key = tovrel_relay::device::DeviceKey::generate();
  if (!key) return fail(key_failure());
  return DeviceKey(std::move(*key));
}

SyncResult<DeviceKey> DeviceKey::from_pkcs8(SecretBytes pkcs8) {
  auto key = tovrel_relay::device::DeviceKey::from_pkcs8(pkcs8.bytes());
  // `pkcs8` is wiped when it goes out of scope, on either path.
  if (!key) return fail(key_failure());
  return DeviceKey(std::move(*key));
}

SyncResult<std::vector<std::uint8_t>> DeviceKey::sign(std::span<const std::uint8_t> message) const {
  auto signature = key_.sign(message);
  if (!signature) return fail(key_failure());
  return std::move(*signature);
}

// The fields are checked first because `text` writes whatever they hold. The signed string itself
// is kept, so `verifies` later sees the same bytes.
SyncResult<SignedHead> SignedHead::sign(HeadFields fields, const DeviceKey& key) {
  if (!fields.is_valid()) return fail(SyncErrorKind::Damaged);
  std::string text = fields.text();
  auto signature = key.sign(codec::as_bytes(text));
  if (!signature) return fail(signature.error());
  return SignedHead{std::move(fields), std::move(text), std::move(*signature)};
}

// Only the signature's length is checked, so a result says nothing about who signed.
std::optional<SignedHead> SignedHead::with_signature(HeadFields fields, std::vector<std::uint8_t> signature) {
  if (!fields.is_valid() || signature.empty() || signature.size() > grammar::kMaxSignatureBytes) return std::nullopt;
  std::string text = fields.text();
  return SignedHead{std::move(fields), std::move(text), std::move(signature)};
}

std::optional<SignedHead> SignedHead::from_wire(std::string_view head_b64, std::string_view signature_b64) {
  auto read = grammar::SignedHead::from_headers(head_b64, signature_b64);
  if (!read) return std::nullopt;
  // `parse` succeeds only if the received text equals the rebuilt one, so keeping the received
  // text below keeps the sender's hash.
  auto fields = HeadFields::parse(read->text);
  if (!fields) return std::nullopt;
  return SignedHead{std::move(*fields), std::move(read->text), std::move(read->signature)};
}

std::string SignedHead::hash() const { return sha256_hex(codec::as_bytes(text)); }
std::string SignedHead::head_b64() const { return codec::base64url_encode(codec::as_bytes(text)); }
std::string SignedHead::signature_b64() const { return codec::base64url_encode(signature); }

bool SignedHead::verifies(std::span<const std::uint8_t> public_key) const {
  // The size is compared before `front`, which is undefined on an empty span. 0x04 marks an
  // uncompressed point.
  if (public_key.size() != tovrel_relay::device::kPublicKeyBytes || public_key.front() != 0x04) return false;
  if (signature.empty() || signature.size() > grammar::kMaxSignatureBytes) return false;
  return tovrel_relay::device::verify(public_key, codec::as_bytes(text), signature);
}

std::string safety_words(std::string_view team_id, std::span<const std::uint8_t> code,
                         std::span<const std::uint8_t> public_key) {
  return tovrel_relay::device::safety_words(team_id, code, public_key);
}

bool same_words(std::string_view a, std::string_view b) { return tovrel_relay::device::same_safety(a, b); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return codec::hex_encode(crypto::sha256(bytes)); }

std::optional<std::uint64_t> parse_decimal(std::string_view text, bool allow_zero, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  // A lone zero is settled before the next line, which would refuse it as a leading zero.
  if (text == "0") return allow_zero ? std::optional<std::uint64_t>(0) : std::nullopt;
  if (text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value never wraps. After 1844674407370955161 a digit 5
    // gives exactly the 64-bit maximum and passes; for a digit 6 the bound is 1844674407370955160,
    // so it is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> link_code_team(std::string_view code) {
  constexpr std::size_t kTeamLength = 12;
  // The length must be 11 + 12 + 1 + 64 = 88. Checking it first keeps the reads below in range:
  // team id at 11, "_" at 23, hex from 24.
  if (code.size() != kLinkPrefix.size() + kTeamLength + 1 + 64 || !code.starts_with(kLinkPrefix)) return std::nullopt;
  const auto team = code.substr(kLinkPrefix.size(), kTeamLength);
  if (!valid_team_id(team) || code[kLinkPrefix.size() + kTeamLength] != '_') return std::nullopt;
  if (!lower_hex(code.substr(kLinkPrefix.size() + kTeamLength + 1), 64)) return std::nullopt;
  return std::string(team);
}

bool valid_team_code(std::string_view code) {
  // The total is 11 + 64 = 75 characters; `substr` runs only once the length and prefix hold.
  return code.size() == kTeamCodePrefix.size() + 64 && code.starts_with(kTeamCodePrefix) &&
         lower_hex(code.substr(kTeamCodePrefix.size()), 64);
}

}  // namespace tovrel::sync::relay_crypto
