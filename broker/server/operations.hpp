// The operation table: every mutating agent action runs inside an operation that the
// broker remembers for a while (who started it in which vault session, a keyed digest of
// its arguments, how far it got and a short outcome), so that a retried, lost or cancelled
// request never makes the same change twice. `Operations::handle` is the broker's entry
// for every decoded request line.
//
// Thread-safety: one table per broker, shared by the connection threads. Lock order: the
// vault slot, then the record map, then an operation's state; the session epoch is taken
// after the record map or alone, never before it. No table lock is held while a handler
// runs. Nothing here is written to disk; the digest key lives in memory only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/wire.hpp"
#include "broker/decide/decide.hpp"
#include "broker/decide/wire_checks.hpp"
#include "broker/operations/marks.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"

namespace tovrel::broker::operations {

using agent::wire::WireResponse;
using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxRecords = 256;
inline constexpr std::size_t kMaxUnfinished = 8;
inline constexpr std::size_t kMaxAgentRecords = 64;
inline constexpr std::size_t kMaxAgentUnfinished = 3;
inline constexpr std::chrono::seconds kRetention{900};
// How long a cancel lets a waiting operation withdraw its question, and how often it looks.
inline constexpr auto kCancelWait = std::chrono::seconds(2);
inline constexpr auto kCancelPoll = std::chrono::milliseconds(20);

struct Record {
  SharedControl control;
  vault::Epoch epoch{};
  std::uint64_t agent_id = 0;
  Digest args_digest{};  // all zeros while a record made by an early cancel is unclaimed
  bool key_given = false;
  Digest key_digest{};
};

struct RecordMap {
  std::mutex mutex;
  std::map<std::string, Record> records;
};

class Operations {
 public:
  using Now = std::function<Clock::time_point()>;

  // A new, empty table with a fresh random key; fails when the random source does.
  static Result<std::shared_ptr<Operations>> create(Now now = Clock::now);

  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // The answer to one decoded request line.
  WireResponse handle(const decide::BrokerContext& context, const agent::wire::WireRequest& request);
  // HMAC-SHA-256 of `bytes` with the table's key.
  Digest digest(std::span<const std::uint8_t> bytes) const;
  // The retained operations, for the table's users that count them.
  std::size_t retained() const;

 private:
  struct SessionEpoch {
    std::mutex mutex;
    std::optional<vault::Epoch> epoch;
  };

  Operations(SecretBytes key, Now now);

  WireResponse without_envelope(const decide::BrokerContext& context, const agent::wire::WireRequest& request);
  WireResponse enveloped(const decide::BrokerContext& context, const agent::wire::WireRequest& request);
  // With the vault slot held: clears the records when the vault session changed.
  void follow_session(vault::Vault& vault);
  WireResponse track(const decide::BrokerContext& context, const agent::wire::WireRequest& request,
                     std::unique_lock<std::mutex> map_lock, const vault::Epoch& epoch, std::uint64_t agent_id);
  WireResponse status_or_cancel(const decide::BrokerContext& context, const agent::wire::WireRequest& request,
                                std::unique_lock<std::mutex> map_lock, const vault::Epoch& epoch,
                                std::uint64_t agent_id);
  WireResponse run_new(const decide::BrokerContext& context, const agent::wire::WireRequest& request,
                       const std::string& id, const SharedControl& control);

  SecretBytes key_;
  Now now_;
  std::shared_ptr<RecordMap> records_;
  std::shared_ptr<SessionEpoch> epoch_;
};

// Closes and forgets every record: no effect of theirs may start any more.
void clear_records(RecordMap& map);

// The status answer of one operation.
WireResponse receipt(std::string_view id, const ControlState& state);
// The outcome kept of a final answer: its code, ok, and the scalar results only.
json::Json summary(const WireResponse& response);

}  // namespace tovrel::broker::operations
