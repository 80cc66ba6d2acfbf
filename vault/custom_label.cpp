/*
 * Recovers the readable label carried in a hex-encoded field name and uses it to tell whether a
 * field holds a one-time-password setup key.
 */
#include "vault/custom_label.hpp"

#include "common/codec.hpp"
#include "common/text.hpp"
#include "vault/otp.hpp"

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

}  // namespace
std::optional<std::string> custom_detail_label(std::string_view field_name) {
  if (!field_name.starts_with("x_")) return std::nullopt;
  const std::string_view hex = field_name.substr(2);
  // Two hex digits make one byte: x_50494e gives PIN, while x_504 and a bare x_ have no label.
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  auto bytes = codec::hex_decode(hex);
  if (!bytes) return std::nullopt;
  std::string label(bytes->begin(), bytes->end());
  if (!valid_utf8(label)) return std::nullopt;
  return label;
}

bool is_setup_key_field(std::string_view field_name, std::string_view value) {
  // A missing label is no final answer; the value can still qualify as a URI.
  if (auto label = custom_detail_label(field_name); label && otp::is_otp_label(*label)) return true;
  return otp::is_totp_uri(value);
}

}  // namespace tovrel::vault::access
