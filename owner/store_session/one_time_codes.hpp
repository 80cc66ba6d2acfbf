// What counts as a one-time-code field of an item, and reading its seed. A custom field
// whose label names a one-time code is a code field without its value being read; any
// other custom field is one when its value is a TOTP setup URI. The setup-key rule is wider:
// a field without a label holding such a URI counts too. Every value read is wiped.
//
// All functions run with the vault slot held on the open vault (see owner_session.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "owner/store_session/owner_session.hpp"
#include "vault/types.hpp"

namespace tovrel::owner::owner_store {

inline constexpr std::string_view kNotACodeField = "This field is not a one-time password. Tovrel did nothing.";
inline constexpr std::string_view kNoCode = "This item has no one-time password detail.";

[[nodiscard]] ModelResult<bool> is_code_field(Vault& vault, std::uint64_t item, const vault::FieldSummary& field);
// Never an error: a field that cannot be read holds no setup key.
bool holds_setup_key(Vault& vault, std::uint64_t item, std::string_view field);
[[nodiscard]] ModelResult<SecretText> otp_seed(Vault& vault, std::uint64_t item, std::string_view field);
// The name of the item's code field for the command line, on an unlocked vault.
[[nodiscard]] ModelResult<std::string> cli_code_field(const SharedVaultSlot& slot, std::uint64_t item);

}  // namespace tovrel::owner::owner_store
