// The access folder holds agents' access requests: plain requests and the catalogue,
// scoped one-time access with its cards, and custom labels.
//
// What an agent may know about the owner's credentials: its plain access requests, its
// catalogue of credentials (never a secret value, passkey data or one-time-code seed) and
// the cleaning of the short texts that agents and users send.
//
// The Vault operations are declared in vault/vault.hpp (block "access") and run under the
// vault slot's mutex; the text functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/access/custom_label.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {
class Vault;
}

namespace tovrel::vault::access {

inline constexpr std::size_t kMaxReasonBytes = 500;
inline constexpr std::size_t kMaxCwdBytes = 1024;
inline constexpr std::int64_t kMaxOpenRequestsPerAgent = 20;
inline constexpr std::int64_t kCatalogLimit = 1000;
// Characters (Unicode scalar values), not bytes.
inline constexpr std::size_t kDetailValueChars = 200;

enum class AccessRequestState : std::uint8_t { Open, Granted, Denied, AllowedOnce, Expired, Invalidated };

std::string_view state_text(AccessRequestState state);
std::optional<AccessRequestState> parse_state(std::string_view text);

struct AccessRequest {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::string agent_name;
  std::int64_t item_id = 0;
  std::string item_title;
  std::string reason;
  std::string cwd;
  std::int64_t created_at = 0;
  AccessRequestState state = AccessRequestState::Open;
  friend bool operator==(const AccessRequest&, const AccessRequest&) = default;
};

struct CatalogEntry {
  std::int64_t id = 0;
  std::string title;
  CredentialKind kind = CredentialKind::Custom;
  // Non-secret fields as (label, value), in field order.
  std::vector<std::pair<std::string, std::string>> details;
  // Folder names from the top folder down; empty for no folder.
  std::vector<std::string> folder;
  bool has_binding = false;
  // The variable of its process binding, when it has one.
  std::optional<std::string> env_name;
  // Exactly one of its fields holds a one-time-password setting (as `Vault::code_field`).
  bool has_code = false;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The open plain requests among the newest `limit` open ones that have no scoped record,
// newest first, in one read (the Decisions list shows these as notes).
Result<std::vector<AccessRequest>> open_notes(Vault& vault, std::int64_t limit);

// Control characters become spaces, white space is trimmed at both ends, and the result
// is cut to `max_bytes` at a character boundary (the cut is not trimmed again).
std::string clean(std::string_view text, std::size_t max_bytes);

}  // namespace tovrel::vault::access
