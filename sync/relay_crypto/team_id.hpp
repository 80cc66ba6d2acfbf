// The form of a relay team id, as the relay client checks it in paths and routes.
// Pure; thread-safe.
#pragma once

#include <string_view>

namespace tovrel::sync::relay_crypto {

// "t_" followed by ten characters of "a" to "z" and "2" to "7".
bool valid_team_id(std::string_view text);

}  // namespace tovrel::sync::relay_crypto
