// The window's current place: the credential list (optionally inside a folder), a shared
// vault, or one of the pages. Plain value; thread-safe as any value.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace tovrel::desktop {

struct CredentialList {
  std::optional<std::string> folder;  // the folder path, none for all credentials
  friend bool operator==(const CredentialList&, const CredentialList&) = default;
};
struct SharedVaultPlace {
  std::string id;
  friend bool operator==(const SharedVaultPlace&, const SharedVaultPlace&) = default;
};
struct Overview { friend bool operator==(const Overview&, const Overview&) = default; };
struct Decisions { friend bool operator==(const Decisions&, const Decisions&) = default; };
struct Agents { friend bool operator==(const Agents&, const Agents&) = default; };
struct Logs { friend bool operator==(const Logs&, const Logs&) = default; };
struct Settings { friend bool operator==(const Settings&, const Settings&) = default; };

using Place = std::variant<CredentialList, SharedVaultPlace, Overview, Decisions, Agents, Logs, Settings>;

inline bool is_credential_list(const Place& place) { return std::holds_alternative<CredentialList>(place); }

}  // namespace tovrel::desktop
