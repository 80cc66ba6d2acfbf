// Device keys as the relay reads them: a device's P-256 public key in its base64url text
// form, ECDSA signatures over the relay's statements, the connect statements that a device
// signs to create or recover a Connect team, and the nonces of their challenges.
// The account service's other statements join this group when it lands. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel_relay::device {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxPublicKeyText = 90;
inline constexpr std::size_t kMaxSignatureBytes = 72;

// The 65-byte uncompressed point of a base64url text, checked to be on the curve; none
// for anything else.
std::optional<Bytes> decode_public_key(std::string_view text);
// An ECDSA P-256 SHA-256 signature (DER) by the 65-byte key over the message.
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);
// The parts joined with one zero byte between each two.
Bytes joined(const std::vector<std::string_view>& parts);
// "tovrel-relay connect v1", the origin (trailing "/" removed) and the key text.
Bytes connect_message(std::string_view origin, std::string_view public_key_text);
// The connect statement, then "recovery" and the challenge's nonce.
Bytes connect_recovery_message(std::string_view origin, std::string_view public_key_text, std::string_view nonce);
// 32 random bytes as base64url; none without a random source.
std::optional<std::string> new_nonce();

}  // namespace tovrel_relay::device
