// The owner's logins as the system's AutoFill provider sees them: the list it may offer,
// one login before an owner check, and after the check the password or the current
// one-time code of the login the user picked. AutoFill names no page; its actions differ
// from the browser's of the same title, so a browser proof does not pass here.
//
// The free function runs with the vault slot held on the open vault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "owner/store_session/owner_session.hpp"
#include "vault/items_store/passkey_fields.hpp"

namespace tovrel::owner::owner_store::browser {

inline constexpr std::string_view kNotAutoFillable =
    "This login is not in Tovrel any more, or it has no password. Nothing was filled.";

struct SystemLogin {
  std::string title;
  std::string username;               // "" when the login has none
  std::vector<std::string> websites;  // trimmed stored texts of its website fields, in field order
  std::optional<std::string> code_field;
  std::int64_t id = 0;
  std::int64_t revision = 0;
  bool has_password = false;
  bool has_passkey = false;
  friend bool operator==(const SystemLogin&, const SystemLogin&) = default;
};

// The item when it is an active login.
[[nodiscard]] ModelResult<std::optional<SystemLogin>> system_login(Vault& vault, std::int64_t item);

// The owner's sentence for a failure of the vault's passkey work.
ModelError passkey_err(const vault::passkey::PasskeyError& error);

}  // namespace tovrel::owner::owner_store::browser
