/*
 * Compares the node's waiting requests with the map of posted ones in three passes. New requests
 * become cards and enter the map, entries that no longer wait leave it with an end, and reports
 * that matched no entry become ends of their own. No state is kept between calls, so the caller
 * must pass the same map each time and deliver the whole plan.
 */
#include "app/desktop_app/connect_cards.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tovrel::desktop::connect_cards {
namespace {

questions::connect::ConnectEnd worker_end(node::ConnectEnd end) {
  return end == node::ConnectEnd::approved ? questions::connect::kAllowedHere : questions::connect::kDeniedHere;
}

}  // namespace

std::string card_name(std::string_view name) {
  return std::string(text::trim_white_space(text::cut_to(name, kMaxCardName)));
}

Plan plan(std::map<std::string, std::uint64_t>& posted, std::span<const node::backend::PendingConnect> pending,
          const std::vector<std::pair<std::string, node::ConnectEnd>>& reported, std::string_view mac_name,
          std::uint64_t now) {
  Plan out;
  const std::string mac = card_name(mac_name);
  for (const auto& request : pending) {
    if (posted.contains(request.id)) continue;
    questions::connect::PendingConnectCard card;
    card.id = request.id;
    card.client_name = card_name(node::connect_name(request));
    card.mac_name = mac;
    card.code = request.match_code;
    // A redirect address without a host leaves the card's field unset rather than empty.
    if (auto host = node::redirect_host(request.redirect_uri); !host.empty()) card.redirect_host = std::move(host);
    card.expires_at = request.expires_at;
    posted.emplace(request.id, request.expires_at);
    out.post.push_back(std::move(card));
  }
  std::vector<bool> used(reported.size(), false);
  for (auto it = posted.begin(); it != posted.end();) {
    const bool waits = std::ranges::any_of(pending, [&](const auto& r) { return r.id == it->first; });
    if (waits) {
      ++it;
      continue;
    }
    // This is the reason by time alone: an expiry equal to now already counts as expired. A report
    // for the same request replaces it below.
    Ended ended{it->first, it->second <= now ? questions::connect::kExpired : questions::connect::kWithdrawn};
    for (std::size_t i = 0; i < reported.size(); ++i) {
      if (!used[i] && reported[i].first == it->first) {
        ended.how = worker_end(reported[i].second);
        // Marks the report as spent. With r1 posted and reported approved, the last loop then
        // skips it, and r1 ends once.
        used[i] = true;
        break;
      }
    }
    out.end.push_back(std::move(ended));
    // Erasing returns the next entry, so the loop goes on without touching the removed one.
    it = posted.erase(it);
  }
  for (std::size_t i = 0; i < reported.size(); ++i) {
    if (!used[i]) out.end.push_back({reported[i].first, worker_end(reported[i].second)});
  }
  return out;
}

bool any_expired(const std::map<std::string, std::uint64_t>& posted, std::uint64_t now) {
  return std::ranges::any_of(posted, [&](const auto& entry) { return entry.second <= now; });
}

}  // namespace tovrel::desktop::connect_cards
