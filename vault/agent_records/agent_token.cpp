/*
 * Converts agent tokens between bytes and text and compares them. parse_token reverses
 * format_token, and constant_time_eq compares parsed bytes with stored ones.
 */
#include "vault/agent_records/agent_token.hpp"

#include "common/text.hpp"

namespace tovrel::vault::agents {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns -1 for anything but a lower-case hex digit, so each token has one accepted spelling.
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

SecretText format_token(std::span<const std::uint8_t, kTokenBytes> bytes) {
  SecretBytes text = SecretBytes::with_capacity(kTokenTextLength);
  text.append(kTokenPrefix);
  for (const std::uint8_t b : bytes) {
    // High half first: 0xa7 becomes "a7".
    text.push_back(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
    text.push_back(static_cast<std::uint8_t>(kHexDigits[b & 0x0F]));
  }
  return SecretText(std::move(text));
}

std::optional<SecretBytes> parse_token(std::string_view presented) {
  const std::string_view text = tovrel::text::trim_white_space(presented);
  // The exact length keeps the loop below in range: 75 minus the 11 prefix characters leaves 64
  // digits, and the last index read is 2 × 31 + 1 = 63.
  if (text.size() != kTokenTextLength || !text.starts_with(kTokenPrefix)) return std::nullopt;
  const std::string_view hex = text.substr(kTokenPrefix.size());
  SecretBytes bytes = SecretBytes::zeroed(kTokenBytes);
  for (std::size_t i = 0; i < kTokenBytes; ++i) {
    const int high = lower_hex_value(hex[2 * i]);
    const int low = lower_hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.data()[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return bytes;
}

bool constant_time_eq(std::span<const std::uint8_t> stored, std::span<const std::uint8_t, kTokenBytes> presented) {
  if (stored.size() != kTokenBytes) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kTokenBytes; ++i) {
    // XOR is zero only for equal bytes, and OR keeps any difference found.
    diff = static_cast<std::uint8_t>(diff | (stored[i] ^ presented[i]));
  }
  // Keep the fold from being turned into an early-exit comparison.
  volatile std::uint8_t folded = diff;
  return folded == 0;
}

}  // namespace tovrel::vault::agents
