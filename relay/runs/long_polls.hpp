// The seats of a team's waiting long polls: each kind of poll has a table that lets at most
// a fixed number of polls of one key (an agent, a member) wait at once, and the polls of
// hosted teams also take a unit of the relay-wide budget of waiting polls. A poll without a
// seat or a unit answers at once with what it has instead of waiting. The seat of a poll
// whose client has gone away is free for the key's next poll, so a client that cut its
// poll and asks again waits as it should.
//
// Thread-safety: a table's mutex is held only to change one count; seats and units give
// themselves back from any thread when dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "relay/plainhttp/peer.hpp"

namespace tovrel_relay::server::approvals {

class LongPolls;

// A taken seat; dropping it gives it back.
class PollSeat {
 public:
  PollSeat(PollSeat&& other) noexcept : table_(other.table_), key_(other.key_), ticket_(other.ticket_) {
    other.table_ = nullptr;
  }
  PollSeat& operator=(PollSeat&&) = delete;
  PollSeat(const PollSeat&) = delete;
  ~PollSeat();

 private:
  friend class LongPolls;
  PollSeat(LongPolls* table, std::uint64_t key, std::uint64_t ticket) : table_(table), key_(key), ticket_(ticket) {}
  LongPolls* table_;
  std::uint64_t key_;
  std::uint64_t ticket_;
};

class LongPolls {
 public:
  explicit LongPolls(std::uint64_t per_key) : per_key_(per_key) {}
  LongPolls(const LongPolls&) = delete;
  LongPolls& operator=(const LongPolls&) = delete;

  // A seat while fewer than the per-key limit of `key`'s polls wait, or while one of them
  // has lost its client (that one's seat is taken over); otherwise none.
  std::optional<PollSeat> enter(std::uint64_t key, plainhttp::PeerRef peer = nullptr);
  // The keys with a poll waiting now.
  std::size_t waiting_keys() const;

 private:
  friend class PollSeat;
  void leave(std::uint64_t key, std::uint64_t ticket);

  struct Holder {
    std::uint64_t ticket = 0;
    plainhttp::PeerRef peer;
  };
  const std::uint64_t per_key_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::vector<Holder>> waiting_;
  std::uint64_t tickets_ = 0;
};

// One unit of the relay-wide budget of waiting polls; dropping it gives it back.
class BudgetUnit {
 public:
  // A unit while `counter` is below `cap`; otherwise none.
  static std::optional<BudgetUnit> take(const std::shared_ptr<std::atomic<std::uint64_t>>& counter,
                                        std::uint64_t cap);
  BudgetUnit(BudgetUnit&& other) noexcept : counter_(std::move(other.counter_)) {}
  BudgetUnit& operator=(BudgetUnit&&) = delete;
  BudgetUnit(const BudgetUnit&) = delete;
  ~BudgetUnit();

 private:
  explicit BudgetUnit(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {}
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace tovrel_relay::server::approvals
