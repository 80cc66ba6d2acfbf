/*
 * Maps labels to "x_" hex field names and back, and uses the decoding to recognise one-time-code
 * seeds by label before trying the value.
 */
#include "vault/access/custom_label.hpp"

#include "common/codec.hpp"
#include "common/text.hpp"
#include "vault/items_store/otp.hpp"

namespace tovrel::vault::access {
namespace {

bool valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const tovrel::text::Decoded d = tovrel::text::decode_utf8(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> custom_detail_label(std::string_view field_name) {
  if (!field_name.starts_with("x_")) return std::nullopt;
  const std::string_view hex = field_name.substr(2);
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string label;
  label.reserve(hex.size() / 2);
  // The even length checked above keeps hex[i + 1] in range. The pair "4f" gives 4 * 16 + 15 = 79,
  // the byte for "O".
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    // Older writers' readers took each pair as a signed number, so "+f" reads as 0x0f.
    if (low < 0 || (high < 0 && hex[i] != '+')) return std::nullopt;
    label.push_back(static_cast<char>(high < 0 ? low : high * 16 + low));
  }
  if (!valid_utf8(label)) return std::nullopt;
  return label;
}

// A decoded name need not come back unchanged: "x_4F" and "x_4f" both decode to "O", which encodes
// as "x_4f". An empty label gives "x_", which custom_detail_label rejects.
std::string custom_field_name(std::string_view label) { return "x_" + codec::hex_encode(codec::as_bytes(label)); }

bool is_setup_key_field(std::string_view field_name, std::string_view value) {
  if (auto label = custom_detail_label(field_name); label && otp::is_otp_label(*label)) return true;
  return otp::is_totp_uri(value);
}

}  // namespace tovrel::vault::access
