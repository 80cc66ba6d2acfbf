#include "relay/runs/long_polls.hpp"

#include <algorithm>

namespace tovrel_relay::server::approvals {

PollSeat::~PollSeat() {
  if (table_) table_->leave(key_, ticket_);
}

std::optional<PollSeat> LongPolls::enter(std::uint64_t key, plainhttp::PeerRef peer) {
  std::lock_guard lock(mutex_);
  auto& holders = waiting_[key];
  if (holders.size() >= per_key_) {
    const auto left = std::find_if(holders.begin(), holders.end(),
                                   [](const Holder& h) { return plainhttp::peer_gone(h.peer); });
    if (left == holders.end()) {
      if (holders.empty()) waiting_.erase(key);
      return std::nullopt;
    }
    holders.erase(left);
  }
  holders.push_back({++tickets_, std::move(peer)});
  return PollSeat(this, key, tickets_);
}

std::size_t LongPolls::waiting_keys() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void LongPolls::leave(std::uint64_t key, std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  const auto found = waiting_.find(key);
  if (found == waiting_.end()) return;
  std::erase_if(found->second, [&](const Holder& h) { return h.ticket == ticket; });
  if (found->second.empty()) waiting_.erase(found);
}

std::optional<BudgetUnit> BudgetUnit::take(const std::shared_ptr<std::atomic<std::uint64_t>>& counter,
                                           std::uint64_t cap) {
  if (!counter) return std::nullopt;
  std::uint64_t seen = counter->load();
  do {
    if (seen >= cap) return std::nullopt;
  } while (!counter->compare_exchange_weak(seen, seen + 1));
  return BudgetUnit(counter);
}

BudgetUnit::~BudgetUnit() {
  if (counter_) counter_->fetch_sub(1);
}

}  // namespace tovrel_relay::server::approvals
