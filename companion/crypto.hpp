// The texts a paired iPhone signs and the checks of its signatures. Each signed text is a
// versioned label line followed by its fields, joined by single line feeds with none at
// the end; a field with a control character gives no text, so no field can smuggle in a
// line of another. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrel::companion::crypto {

inline constexpr std::string_view kPairLabel = "tovrel-companion-pair-v1";
inline constexpr std::string_view kRequestLabel = "tovrel-companion-request-v1";
inline constexpr std::string_view kApproveLabel = "tovrel-companion-approve-v1";

inline constexpr std::size_t kPublicKeyLength = 65;
inline constexpr std::size_t kMaxSignatureLength = 72;
inline constexpr std::size_t kNonceLength = 16;
inline constexpr std::size_t kTagLength = 32;

// What both iPhone keys sign at pairing.
std::optional<std::string> pair_string(std::string_view device_id, std::string_view device_name,
                                       std::span<const std::uint8_t> request_key,
                                       std::span<const std::uint8_t> approval_key);

// What the request key signs for every request after pairing; the method and the target
// exactly as received, the body by its SHA-256.
std::optional<std::string> request_string(std::string_view method, std::string_view target, std::string_view device_id,
                                          std::uint64_t time, std::span<const std::uint8_t, kNonceLength> nonce,
                                          std::span<const std::uint8_t> body);

// What the approval key signs to approve a waiting run (once, or with its pattern
// remembered).
std::optional<std::string> approve_string(std::string_view device_id, bool remember, std::uint64_t run_id,
                                          std::string_view run_digest_hex, std::uint64_t time);

// HMAC-SHA256 of `message` under `key`, compared with `tag` in constant time.
bool verify_hmac(std::span<const std::uint8_t> key, std::string_view message,
                 std::span<const std::uint8_t> tag);

// False at once for a key that is not 65 bytes starting 0x04 or a signature over 72
// bytes; otherwise the ECDSA P-256 SHA-256 check of the DER signature over `message`.
bool verify_ecdsa(std::span<const std::uint8_t> public_key, std::string_view message,
                  std::span<const std::uint8_t> signature);

}  // namespace tovrel::companion::crypto
