/*
 * Decodes and checks P-256 device keys, checks signatures made with them, and builds the exact
 * bytes that a connect or recovery signature covers. Signer and checker must build identical
 * bytes, so the labels, the order of parts and the trimming of the origin are all part of the
 * format.
 */
#include "relay/device/device_keys.hpp"

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"

namespace tovrel_relay::device {
namespace {

constexpr std::size_t kPointBytes = 65;
constexpr std::size_t kNonceBytes = 32;

std::string_view without_trailing_slashes(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

}  // namespace

std::optional<Bytes> decode_public_key(std::string_view text) {
  // The length is checked before decoding, so oversized text costs no work. A 65-byte point takes
  // 87 characters.
  if (text.size() > kMaxPublicKeyText) return std::nullopt;
  auto bytes = tovrel::codec::base64url_decode_strict(text);
  // The size test comes first, so reading byte 0 is valid even when the text decodes to nothing.
  if (!bytes || bytes->size() != kPointBytes || (*bytes)[0] != 0x04) return std::nullopt;
  if (!tovrel::crypto::p256_public_key_valid(*bytes)) return std::nullopt;
  return bytes;
}

bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  if (public_key.size() != kPointBytes || signature.size() > kMaxSignatureBytes) return false;
  return tovrel::crypto::p256_verify_der(public_key, message, signature);
}

Bytes joined(const std::vector<std::string_view>& parts) {
  Bytes out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // "a" and "b" become 61 00 62. The split is unique only while no part contains a zero byte
    // itself.
    if (i > 0) out.push_back(0);
    out.insert(out.end(), parts[i].begin(), parts[i].end());
  }
  return out;
}

Bytes connect_message(std::string_view origin, std::string_view public_key_text) {
  return joined({"tovrel-relay connect v1", without_trailing_slashes(origin), public_key_text});
}

// Shares its label with the plain connect statement; the two further parts keep a signature for
// one from fitting the other.
Bytes connect_recovery_message(std::string_view origin, std::string_view public_key_text, std::string_view nonce) {
  return joined({"tovrel-relay connect v1", without_trailing_slashes(origin), public_key_text, "recovery", nonce});
}

std::optional<std::string> new_nonce() {
  auto bytes = tovrel::random_bytes(kNonceBytes);
  if (!bytes) return std::nullopt;
  return tovrel::codec::base64url_encode(*bytes);
}

}  // namespace tovrel_relay::device
