// The relay's bearer tokens read back from their text: the kind, by its fixed prefix, and
// the team that a team-bound form names. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/ids/ids.hpp"

namespace tovrel_relay::secret {

enum class TokenKind : std::uint8_t { Member = 0, Agent = 1, Invite = 2, Session = 3, TeamCode = 4, Access = 5, Link = 6 };

struct ParsedToken {
  TokenKind kind = TokenKind::Member;
  std::optional<ids::TeamId> team;
};

// None for text that is no token of the relay's forms (upper-case hex included).
std::optional<ParsedToken> parse_token(std::string_view text);

}  // namespace tovrel_relay::secret
