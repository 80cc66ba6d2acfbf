/*
 * Decodes two base64url header values into a head and a signature, and keeps the head text as
 * received so that it can be verified and hashed later. SignedHead::from_headers checks sizes
 * around each decoding and passes the bytes to SyncHead::parse, which splits them into lines and
 * fields and hands most fields to is_uuid, positive or parse_hex. Those helpers accept one
 * spelling per value. Parsing says nothing about who signed, so a caller must still call verifies
 * with the device's key.
 */
#include "relay/sync_routes/head_grammar.hpp"

#include <algorithm>
#include <limits>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "relay/device/keys.hpp"

namespace tovrel_relay::sync_head {
namespace {

// Keeps empty parts: "a  b" split at a space gives "a", "" and "b", so doubled or trailing
// separators change the count that parse checks. The parts are views into text and must not
// outlive its buffer.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto next = text.find(at, start);
    if (next == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, next - start));
    start = next + 1;
  }
}

bool lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) { return tovrel::codec::hex_encode(bytes); }

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !lower_hex_digit(text[i])) return false;
  }
  return true;
}

std::optional<std::uint64_t> positive(std::string_view text) {
  // Refuses zero itself as well as leading zeros, so a caller that allows zero must handle it
  // first.
  if (text.empty() || text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 still fits, but digit 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Hash> parse_hex(std::string_view text) {
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), lower_hex_digit)) return std::nullopt;
  auto bytes = tovrel::codec::hex_decode(text);
  // The copy below is unbounded on its side, so the length must match the 32-byte array.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Hash out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<SyncHead> SyncHead::parse(std::span<const std::uint8_t> bytes) {
  // Pure ASCII is also valid UTF-8, so one check covers both.
  if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; })) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto lines = split(text, '\n');
  // A final line feed makes a fourth, empty line and is refused here.
  if (lines.size() != 3 || lines[0] != kMagic) return std::nullopt;
  const auto first = split(lines[1], ' ');
  const auto second = split(lines[2], ' ');
  if (first.size() != 4 || second.size() != 3) return std::nullopt;

  if (!is_uuid(first[0])) return std::nullopt;
  if (second[2].size() > kMaxHeadTimeText) return std::nullopt;
  // Cuts at the first slash; a second one stays in the device part, where positive refuses it.
  const auto slash = second[1].find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto team = ids::TeamId::parse(second[1].substr(0, slash));
  if (!team) return std::nullopt;
  const auto version = positive(first[1]);
  const auto size = positive(first[3]);
  const auto device = positive(second[1].substr(slash + 1));
  if (!version || !size || !device || *size > kMaxSnapshotBytes) return std::nullopt;
  // Zero is allowed only as the single character "0"; "00" goes to positive and fails.
  std::optional<std::uint64_t> head_time = second[2] == "0" ? std::optional<std::uint64_t>(0) : positive(second[2]);
  if (!head_time) return std::nullopt;
  const auto snapshot = parse_hex(first[2]);
  const auto previous = parse_hex(second[0]);
  if (!snapshot || !previous) return std::nullopt;
  return SyncHead{std::string(first[0]), *version, *snapshot, *size, *previous, std::move(*team), *device, *head_time};
}

std::optional<SignedHead> SignedHead::from_headers(std::string_view head_value, std::string_view signature_value) {
  // The caps agree: 512 base64url characters carry 384 bytes, and 96 carry 72.
  if (head_value.empty() || head_value.size() > kMaxHeadText) return std::nullopt;
  if (signature_value.empty() || signature_value.size() > kMaxSignatureText) return std::nullopt;
  auto text = tovrel::codec::base64url_decode_strict(head_value);
  if (!text || text->size() > kMaxHeadBytes) return std::nullopt;
  auto signature = tovrel::codec::base64url_decode_strict(signature_value);
  if (!signature || signature->empty() || signature->size() > kMaxSignatureBytes) return std::nullopt;
  auto head = SyncHead::parse(*text);
  if (!head) return std::nullopt;
  // Stores the decoded bytes instead of rebuilding them from the fields, because the signature and
  // hash cover exactly these bytes.
  return SignedHead{std::move(*head), std::string(text->begin(), text->end()), std::move(*signature)};
}

bool SignedHead::verifies(std::span<const std::uint8_t> public_key) const {
  if (public_key.size() != device::kPublicKeyBytes || signature.size() > kMaxSignatureBytes) return false;
  return device::verify(public_key, tovrel::codec::as_bytes(text), signature);
}

// Leaves the signature out, so signing the same text again does not change the hash.
Hash SignedHead::hash() const { return tovrel::crypto::sha256(tovrel::codec::as_bytes(text)); }

}  // namespace tovrel_relay::sync_head
