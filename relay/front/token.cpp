/*
 * Reads a bearer token's text back into its kind and, for the team-bound forms, its team. The
 * prefix picks the kind and the layout, and the rest must then fit that layout exactly, with
 * nothing before or after it. No store is consulted, so a parsed token is well formed but not
 * thereby valid.
 */
#include "relay/front/token.hpp"

namespace tovrel_relay::secret {
namespace {

constexpr std::size_t kHexDigits = 64;

bool is_lower_hex(std::string_view text) {
  if (text.size() != kHexDigits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Prefix, then nothing but the 64 hex digits.
std::optional<ParsedToken> team_less(std::string_view rest, TokenKind kind) {
  if (!is_lower_hex(rest)) return std::nullopt;
  return ParsedToken{kind, std::nullopt};
}

// Prefix, a team id, "_", then the 64 hex digits.
std::optional<ParsedToken> team_bound(std::string_view rest, TokenKind kind) {
  constexpr std::size_t kTeam = ids::TeamId::kLength;
  // The exact size is checked first, which keeps the index and both substr calls below in range.
  if (rest.size() != kTeam + 1 + kHexDigits || rest[kTeam] != '_') return std::nullopt;
  auto team = ids::TeamId::parse(rest.substr(0, kTeam));
  if (!team || !is_lower_hex(rest.substr(kTeam + 1))) return std::nullopt;
  return ParsedToken{kind, std::move(*team)};
}

}  // namespace

std::optional<ParsedToken> parse_token(std::string_view text) {
  // The shortest prefixes have 11 characters, so a text of 10 or fewer cannot match any.
  if (text.size() <= 10) return std::nullopt;
  const auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!text.starts_with(prefix)) return std::nullopt;
    return text.substr(prefix.size());
  };
  if (auto rest = after("tovrel_tcd_")) return team_less(*rest, TokenKind::TeamCode);
  if (auto rest = after("tovrel_agt_")) return team_less(*rest, TokenKind::Agent);
  if (auto rest = after("tovrel_mbr_")) {
    // Member tokens come in both layouts under one prefix, told apart by length: exactly 64
    // characters is the form without a team, and the team-bound form is always longer.
    return rest->size() == kHexDigits ? team_less(*rest, TokenKind::Member) : team_bound(*rest, TokenKind::Member);
  }
  if (auto rest = after("tovrel_tagt_")) return team_bound(*rest, TokenKind::Agent);
  constexpr std::pair<std::string_view, TokenKind> kTeamBound[] = {{"tovrel_inv_", TokenKind::Invite},
                                                                   {"tovrel_ses_", TokenKind::Session},
                                                                   {"tovrel_acc_", TokenKind::Access},
                                                                   {"tovrel_lnk_", TokenKind::Link}};
  for (const auto& [prefix, kind] : kTeamBound) {
    if (auto rest = after(prefix)) return team_bound(*rest, kind);
  }
  return std::nullopt;
}

}  // namespace tovrel_relay::secret
