// Test support of the owner store's tests: the passphrase of their vaults (exactly the
// shortest one taken) and one one-time code setup link.
#pragma once

#include <string_view>

namespace tovrel::owner::owner_store {

inline constexpr std::string_view kPass = "twelve bytes";
inline constexpr std::string_view kSetup = "otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=Example";

}  // namespace tovrel::owner::owner_store
