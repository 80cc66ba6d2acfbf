// How an update archive is signed: Ed25519 over a labelled text that names the archive's
// SHA-256, and the short key id that stands for the signer (the "team" of a build). The
// release side signs `archive_message`; the updater verifies it against the public key
// that its own build was made with. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrel::desktop::update::signing {

inline constexpr std::string_view kArchiveLabel = "tovrel-update-archive v1";
inline constexpr std::size_t kKeyIdLength = 10;

using PublicKey = std::array<std::uint8_t, 32>;

// The signed text: the label, a line feed, the archive's 64 lower-case hex digits, a line feed.
std::string archive_message(std::string_view sha256_hex);

// Ten characters 0-9 and A-F: the first of the upper-case SHA-256 of the key's lower-case hex.
std::string key_id(const PublicKey& key);

// The build's key, or none when the build has none (or a malformed one).
std::optional<PublicKey> build_public_key();

// `signature_base64` decodes to 64 bytes that verify over `archive_message(sha256_hex)`.
bool verify_archive(const PublicKey& key, std::string_view sha256_hex, std::string_view signature_base64);

}  // namespace tovrel::desktop::update::signing
