// The audit log of one store (a team store or the directory): the writer of its
// append-only `audit` table, the reader that lists it, the throttled row of a refusal, and
// the masker that keeps secrets out of every detail. The masker knows the placeholders a
// run's proxy hands out and the real values released to a run's proxy session; relay
// tokens (a proxy session's key among them) are masked by their shape. A text an agent chose
// (a run's command, purpose and request) is masked only where it holds one of those values
// itself or a token the relay confirms it issued, byte for byte, so that what is stored and
// shown is what runs.
//
// Masking is by tokens (runs of letters, digits, "_", "-" and non-ASCII bytes): wherever a
// registered secret appears, the whole tokens it touches become its mask, so that a value
// glued to other text neither stays in part nor leaves a hole of its own size. A secret
// below kWordBytes is masked only where it is a token of its own, so that a short value
// does not garble every detail. Two keys of an object that mask alike keep both details:
// the masked key holds the list of them, in the order of the keys.
//
// Thread-safety: one Audit is shared (shared_ptr) by every user of its store. Masking
// takes the masker's read lock, registering and forgetting its write lock; the refusal
// clock has a mutex of its own, released before the store is touched. Callers of
// `write_on` hold the store's connection, so the masker's lock is always taken last; a queued
// row is masked before it is queued, without the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/ids/ids.hpp"
#include "relay/records_api/audit_access.hpp"

namespace tovrel_relay::server::store {
class Store;
}

namespace tovrel_relay::server::audit {

using tovrel::json::Json;

// Secrets of at least this many bytes mask every token they touch; shorter ones only a
// token they are whole.
inline constexpr std::size_t kWordBytes = 4;
// Refusal rows of one key are written at most once in this many seconds.
inline constexpr std::uint64_t kRefusalSeconds = 10;

inline constexpr std::string_view kTokenMask = "[tovrel:token]";

// Whether a text of a token's shape is a token the relay issued and still honours.
using IssuedToken = std::function<bool(std::string_view token)>;

class Audit;
using AuditHandle = std::shared_ptr<Audit>;

class Audit {
 public:
  // Audit::new: an empty refusal clock and an empty masker.
  static AuditHandle create();

  Audit() = default;
  Audit(const Audit&) = delete;
  Audit& operator=(const Audit&) = delete;

  // The swap proxy's session table registers and forgets a run's secrets once the run
  // service lands.
  // A placeholder text under a secret's name; the same placeholder twice keeps its first name.
  void add_placeholder(std::string_view name, std::string_view placeholder);
  // A real value of a run's proxy session; never merged, so two runs may register one value.
  void add_session_value(ids::RunId run, std::string_view name, std::string_view value);
  // Drops (and wipes) every session value of the run; placeholders stay.
  void forget_run(ids::RunId run);

  // A text masked as an audit detail's strings are; for the texts other services store or show.
  std::string mask_text(std::string_view text) const;
  Json mask_json(const Json& value) const;
  // A text an agent chose, masked only where it holds a registered value (its own bytes, no
  // more) or a token that `issued` confirms; every other byte stays.
  std::string mask_held(std::string_view text, const IssuedToken& issued) const;

  // One row on a connection the caller holds (inside its transaction or not); the new id.
  error::RelayResult<ids::AuditId> write_on(tovrel::sql::Connection& conn, std::uint64_t at, std::string_view actor,
                                            std::string_view action, std::optional<ids::RunId> run,
                                            const Json& detail) const;
  // The same for a detail of texts an agent chose, masked as `mask_held` masks.
  error::RelayResult<ids::AuditId> write_held_on(tovrel::sql::Connection& conn, std::uint64_t at,
                                                 std::string_view actor, std::string_view action,
                                                 std::optional<ids::RunId> run, const Json& detail,
                                                 const IssuedToken& issued) const;
  // The same through the store's connection lock, for one insert.
  error::RelayResult<ids::AuditId> write(store::Store& store, std::uint64_t at, std::string_view actor,
                                         std::string_view action, std::optional<ids::RunId> run,
                                         const Json& detail) const;
  // The same, for writers that must not wait for the store: the detail is masked now, with
  // the values registered now, and the row is queued on the store's writer (`Store::queue`),
  // which commits it soon after together with the rows queued beside it. Every later `tx` or
  // `with` of the store sees it. When it cannot be written, `failed_line` goes through
  // `report`. The caller must not hold the store; it waits only while the queue is full.
  void write_queued(store::Store& store, std::uint64_t at, std::string_view actor, std::string_view action,
                    std::optional<ids::RunId> run, const Json& detail, std::string failed_line) const;
  // A row by actor "edge", at most one per key every 10 seconds; never fails (a failed
  // write is dropped, and the clock keeps the attempt's time).
  void refusal(store::Store& store, std::uint64_t now, std::string_view key, std::string_view action,
               const Json& detail);

 private:
  struct Needle {
    std::optional<ids::RunId> run;  // none for a placeholder
    tovrel::SecretText secret;
    std::string replacement;
  };
  void add(std::string_view name, std::string_view secret, std::optional<ids::RunId> run);
  // `issued` none masks every token shape and whole tokens around a value; else as `mask_held`.
  std::string mask_locked(std::string_view text, const IssuedToken* issued) const;
  Json mask_json_locked(const Json& value, const IssuedToken* issued) const;
  // The detail as the row's text: masked, compact JSON.
  error::RelayResult<std::string> masked_detail(const Json& detail, const IssuedToken* issued) const;

  mutable std::shared_mutex masker_mutex_;
  std::vector<Needle> needles_;  // longest secret first; equal lengths in the order added
  std::mutex refusal_mutex_;
  std::unordered_map<std::string, std::uint64_t> refusal_clock_;
};

// Relay tokens of every known shape replaced by their mask; all other text unchanged. Also
// for log lines and stderr.
std::string mask_tokens(std::string_view text);
// Only the token shapes that `issued` confirms replaced by their mask.
std::string mask_issued_tokens(std::string_view text, const IssuedToken& issued);

// "tovrel-relay: " and the line, masked as above, on standard error: every line the relay
// writes there goes through it.
void report(std::string_view line);

// Rows with an id above `after`, oldest first, at most `limit`; a detail that is no JSON
// lists as null.
error::RelayResult<std::vector<api::AuditEntry>> list(tovrel::sql::Connection& conn, std::uint64_t after,
                                                      std::uint64_t limit);

}  // namespace tovrel_relay::server::audit
