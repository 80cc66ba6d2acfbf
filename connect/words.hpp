// The form of the ids of Tovrel Connect: accounts ("acc_"), devices ("dev_") and groups
// ("grp_"). Pure; thread-safe.
#pragma once

#include <string_view>

namespace tovrel::connect::words {

// Exactly 14 bytes: the four-character prefix, then ten of "a" to "z" and "2" to "7".
bool valid_id(std::string_view id, std::string_view prefix);

}  // namespace tovrel::connect::words
