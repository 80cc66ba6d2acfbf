// What a team route requires of its caller. The route table names one per endpoint; the
// principal checks of the front door judge a caller against it. Plain value; thread-safe.
#pragma once

#include <cstdint>

namespace tovrel_relay::server::auth {

enum class Need : std::uint8_t {
  Public = 0,         // anyone; a token sent along is not looked at
  Member = 1,         // any member of the team
  Manager = 2,        // a member whose role is owner or manager
  Owner = 3,          // the owner
  Agent = 4,          // an agent of the team
  MemberOrAgent = 5,  // either
  AccountDevice = 6,  // nobody with a team principal: the account service's routes
};

}  // namespace tovrel_relay::server::auth
