// The relay's bearer tokens in their text form: which kind and team a token names, and
// where a token of a known shape starts and ends inside free text, so that audit details
// and log lines never show one. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "relay/ids/ids.hpp"

namespace tovrel_relay::secret {

enum class TokenKind : std::uint8_t { member, agent, invite, session, team_code, account, link };

struct ParsedToken {
  TokenKind kind = TokenKind::member;
  std::optional<ids::TeamId> team;
};

// 64 lower-case hexadecimal digits of 32 random bytes end every token.
inline constexpr std::size_t kTokenHexDigits = 64;

// The kind and team of a token text; none for text of no known form (upper-case hex, a
// digit more or less, a team-bound form of a kind that has none).
std::optional<ParsedToken> parse_token(std::string_view text);

// The length of the token or id that begins at the first character of `text` (which starts
// with "tovrel_"), or none. Both the team-bound and the team-less shape are recognised for
// every prefix, also those that `parse_token` refuses, so masking catches them all.
std::optional<std::size_t> token_len_at(std::string_view text);

// The SHA-256 of the token text exactly as the client sent it: the only form stored.
using TokenHash = std::array<std::uint8_t, 32>;
TokenHash token_hash(std::string_view text);

}  // namespace tovrel_relay::secret
