// Where the bouncer model runs (role "hosting") and where it is trained (role "training"):
// this computer (no row), the owner's own server, or the hosted service. The bearer for the
// owner's server is a secret: stored encrypted in the vault, never shown, and held in
// memory only in wiped buffers. Vault operations are declared in vault/vault.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::bouncer_host {

inline constexpr std::size_t kMaxUrl = 200;
inline constexpr std::size_t kMinBearer = 16;
inline constexpr std::size_t kMaxBearer = 512;
inline constexpr std::size_t kMaxReason = 700;

enum class HostKind { ThisMac, OwnServer, Connect };

struct BouncerHostChange {
  std::string url;
  std::optional<SecretText> bearer;
  std::uint32_t consent_version = 0;
  HostKind kind = HostKind::ThisMac;

  BouncerHostChange clone() const;
  // The url trimmed of white space and of every trailing "/".
  std::string normalized_url() const;
};

struct BouncerHost {
  bool training = false;
  HostKind kind = HostKind::OwnServer;
  std::string url;
  bool has_bearer = false;
  std::uint32_t consent_version = 0;
  std::uint64_t consented_at = 0;
  std::uint64_t updated_at = 0;
};

// "https://", at most 200 bytes of visible ASCII, a host before any port colon, and no
// path, query, fragment or user part (one trailing "/" allowed).
bool valid_host_url(std::string_view url);
// InvalidInput unless the change fits its kind.
Status check_change(const BouncerHostChange& change);
// (operation, reason) of the activity row written for a change.
std::pair<std::string, std::string> activity_text(bool training, const BouncerHostChange& change);
// 32 random bytes as 64 lower-case hex characters, proposed to the owner for a new server.
Result<SecretText> generate_bearer();

}  // namespace tovrel::vault::bouncer_host
