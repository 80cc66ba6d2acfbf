/*
 * Queues a stream's read-ahead bytes and keeps its loan from the shared budget in step with them.
 * push raises the loan, settle lowers it as messages leave, and clear returns the rest.
 */
#include "relay/tunnel_broker/read_ahead.hpp"

#include <algorithm>

namespace tovrel_relay::server::tunnel {

bool AheadBudget::take(std::size_t bytes) {
  auto used = used_.load();
  do {
    // Subtracting from the limit avoids an overflow in used + bytes. A failed exchange reloads
    // used, so the check is repeated on the new value.
    if (bytes > limit_ - std::min(used, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

bool ReadAhead::push(tovrel::SecretBytes& message, std::uint64_t window) {
  const std::size_t after = bytes_ + message.size();
  if (!queue_.empty() && after > window) {
    // Past the own window only with what the budget lends for it.
    if (after > kAheadWindows * window) return false;
    const std::size_t excess = after - window;
    // Borrows only the difference: with a window of 65,536, reaching 70,000 bytes borrows 4,464,
    // and reaching 80,000 takes 10,000 more. Without a budget nothing beyond the current loan
    // fits.
    if (excess > borrowed_ && !(budget_ && budget_->take(excess - borrowed_))) return false;
    borrowed_ = std::max(borrowed_, excess);
  }
  bytes_ = after;
  queue_.push_back(std::move(message));
  message = tovrel::SecretBytes();
  return true;
}

tovrel::SecretBytes ReadAhead::take_front(std::uint64_t window) {
  auto front = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= front.size();
  settle(window);
  return front;
}

void ReadAhead::sent(std::size_t n, std::uint64_t window) {
  sent_ += n;
  // A partly sent message still counts in full until its last byte goes.
  if (sent_ < queue_.front().size()) return;
  bytes_ -= queue_.front().size();
  queue_.pop_front();
  sent_ = 0;
  settle(window);
}

void ReadAhead::clear() {
  queue_.clear();  // each buffer wipes itself
  bytes_ = sent_ = 0;
  if (budget_ && borrowed_ > 0) budget_->give(borrowed_);
  borrowed_ = 0;
}

// Gives back what the bytes still waiting no longer need.
void ReadAhead::settle(std::uint64_t window) {
  const std::size_t excess = bytes_ > window ? bytes_ - window : 0;
  if (borrowed_ <= excess) return;
  if (budget_) budget_->give(borrowed_ - excess);
  borrowed_ = excess;
}

}  // namespace tovrel_relay::server::tunnel
