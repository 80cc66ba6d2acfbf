// Which of the node's connect requests go to the questions worker as cards, and how the
// cards of requests that stopped waiting end. Pure: the window's thread keeps the map of
// posted requests and hands the plan to the worker.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/questions_worker/connect_lane.hpp"
#include "node/node.hpp"

namespace tovrel::desktop::connect_cards {

// A card's client and Mac names are at most this many bytes, or the card is not posted.
inline constexpr std::size_t kMaxCardName = 64;

// `name` cut to kMaxCardName bytes at a character boundary, then trimmed of white space.
std::string card_name(std::string_view name);

struct Ended {
  std::string id;
  questions::connect::ConnectEnd how = questions::connect::kWithdrawn;
  friend bool operator==(const Ended&, const Ended&) = default;
};

struct Plan {
  std::vector<questions::connect::PendingConnectCard> post;
  std::vector<Ended> end;
};

// The cards to post for the requests in `pending` that `posted` lacks, and the ends: of each
// posted request the node no longer lists (with the reason the node reported, or expired when
// its expiry is not later than `now`, withdrawn otherwise), then of every other reported end.
// `posted` (request id -> expiry) follows the plan.
Plan plan(std::map<std::string, std::uint64_t>& posted, std::span<const node::backend::PendingConnect> pending,
          const std::vector<std::pair<std::string, node::ConnectEnd>>& reported, std::string_view mac_name,
          std::uint64_t now);

// True when a posted request's expiry is not later than `now`: its card ends without a
// change of the node's list.
bool any_expired(const std::map<std::string, std::uint64_t>& posted, std::uint64_t now);

}  // namespace tovrel::desktop::connect_cards
