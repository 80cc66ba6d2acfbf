/*
 * Checks a team id by parsing it and discarding the parsed value.
 */
#include "sync/relay_crypto/team_id.hpp"

#include "relay/ids/ids.hpp"

namespace tovrel::sync::relay_crypto {

bool valid_team_id(std::string_view text) { return tovrel_relay::ids::TeamId::parse(text).has_value(); }

}  // namespace tovrel::sync::relay_crypto
