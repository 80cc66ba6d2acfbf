/*
 * Accepts a team id by its form alone, so a parsed id need not belong to an existing team.
 */
#include "relay/records/ids.hpp"

namespace tovrel_relay::ids {

std::optional<TeamId> TeamId::parse(std::string_view text) {
  if (text.size() != 2 + kBodyLength || !text.starts_with("t_")) return std::nullopt;
  for (const char c : text.substr(2)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return std::nullopt;
  }
  return TeamId(text);
}

}  // namespace tovrel_relay::ids
