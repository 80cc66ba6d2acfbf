// The passphrase of the vaults that the tests create, where nothing depends on its words.
#pragma once

#include <string_view>

namespace tovrel::testing {

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

}  // namespace tovrel::testing
