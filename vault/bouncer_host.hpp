// Where the bouncer model runs, per role (hosting, training): on this Mac, on the owner's
// own HTTPS server with a bearer token, or on the hosted service. This header holds the
// requested change and the rules applied to it before the vault stores it; the stored
// setting itself is read and written by the Vault operations. Pure functions apart from
// generate_bearer, which reads the system's random source; all thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/secret.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::bouncer_host {

inline constexpr std::size_t kMaxUrlBytes = 200;
inline constexpr std::size_t kMinBearerBytes = 16;
inline constexpr std::size_t kMaxBearerBytes = 512;
inline constexpr std::size_t kMaxReasonBytes = 700;
inline constexpr std::uint32_t kConsentVersion = 1;

enum class BouncerHostRole : std::uint8_t { Hosting, Training };
enum class BouncerHostKind : std::uint8_t { ThisMac, OwnServer, Connect };

// "hosting" or "training".
std::string_view role_text(BouncerHostRole role);
// "own_server" or "connect"; this Mac is stored as no row and has no text.
std::optional<std::string_view> kind_text(BouncerHostKind kind);

// The trimmed address without its final slashes.
std::string normalize_url(std::string_view url);

struct BouncerHostChange {
  std::string url;
  std::optional<SecretText> bearer;  // only for an own server
  std::uint32_t consent_version = 0;
  BouncerHostKind kind = BouncerHostKind::ThisMac;

  std::string normalized_url() const { return normalize_url(url); }
};

// An "https://" address of printable ASCII, at most 200 bytes, with a host and no path,
// query, fragment, user part or backslash (one final "/" is allowed).
bool valid_host_url(std::string_view url);
// InvalidInput unless the change fits its kind (see the table of kinds in the .cpp).
Status check_change(const BouncerHostChange& change);
// (operation, reason) of the owner activity that records the change.
std::pair<std::string, std::string> activity_text(BouncerHostRole role, const BouncerHostChange& change);
// 32 random bytes as 64 lower-case hex characters; Io when the random source fails.
Result<SecretText> generate_bearer();

}  // namespace tovrel::vault::bouncer_host
