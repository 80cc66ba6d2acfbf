#include "relay/runs/long_polls.hpp"

namespace tovrel_relay::server::approvals {

PollSeat::~PollSeat() {
  if (table_) table_->leave(key_);
}

std::optional<PollSeat> LongPolls::enter(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  auto& count = waiting_[key];
  if (count >= per_key_) {
    if (count == 0) waiting_.erase(key);
    return std::nullopt;
  }
  ++count;
  return PollSeat(this, key);
}

std::size_t LongPolls::waiting_keys() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void LongPolls::leave(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  const auto found = waiting_.find(key);
  if (found == waiting_.end()) return;
  if (--found->second == 0) waiting_.erase(found);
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
