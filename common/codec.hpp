// Text encodings of bytes: hex, base64 (standard and URL-safe), lower-case base32.
// Decoders refuse malformed input rather than guess; they return nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::codec {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lower-case hex.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; refuses odd lengths and other characters.
std::optional<Bytes> hex_decode(std::string_view text);

// RFC 4648 base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Requires canonical padding; no white space.
std::optional<Bytes> base64_decode(std::string_view text);

// RFC 4648 base64url without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Accepts unpadded input (and padded input with correct padding).
std::optional<Bytes> base64url_decode(std::string_view text);
// Unpadded input only: no "=", no length of 4n + 1, unused low bits of the last group zero.
std::optional<Bytes> base64url_decode_strict(std::string_view text);

// RFC 4648 base32 alphabet in lower case, without padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);

}  // namespace tovrel::codec
