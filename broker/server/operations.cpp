/*
 * Keeps a table of operations, so that an agent can ask how a request stands, cancel it, or send
 * it again and get a receipt instead of a second run. Mutating requests without an envelope are
 * given a temporary one and take the same path. That path authenticates, ties the table to the
 * vault session, drops expired records and passes the held table lock on to the lookup. Handlers
 * run after that lock is released. Where locks nest, the table's lock comes before the epoch's or
 * a record's, and the end of the session closes and empties the table.
 */
#include "broker/server/operations.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agent/tool_results.hpp"
#include "agent/wire_errors.hpp"
#include "broker/server/dispatch.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"

namespace tovrel::broker::operations {
namespace {

namespace wire = agent::wire;
namespace vocab = agent::wire::vocabulary;

// Marks a record that a cancel made before its request arrived; track replaces it with the real
// digest when the request comes.
constexpr Digest kUnclaimed{};

enum class Group { Envelope, Unenveloped, Mutating };

Group group_of(wire::Kind kind) {
  switch (kind) {
    case wire::Kind::Tracked:
    case wire::Kind::OperationStatus:
    case wire::Kind::CancelOperation: return Group::Envelope;
    // A kind added later lands here, so is_mutating decides whether it gets an operation record.
    default: return is_mutating(kind) ? Group::Mutating : Group::Unenveloped;
  }
}

// For these kinds the envelope, not the handler, marks the effect as started.
bool effect_marked_by_envelope(wire::Kind kind) {
  return kind == wire::Kind::RequestAccess || kind == wire::Kind::GenerateCredential ||
         kind == wire::Kind::SaveCredential || kind == wire::Kind::DescribeCredential;
}

// Two lowercase digits per byte, with a leading zero: the bytes 10 and 255 give "0aff".
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Only for the three envelope kinds: the last line dereferences without a check. The returned
// reference lives as long as the action.
const std::string& operation_id_of(const wire::Action& action) {
  if (const auto* t = action.get_if<wire::Tracked>()) return t->operation_id;
  if (const auto* s = action.get_if<wire::OperationStatus>()) return s->operation_id;
  return action.get_if<wire::CancelOperation>()->operation_id;
}

WireResponse with_id(WireResponse response, std::string id) {
  response.operation_id = std::move(id);
  return response;
}

// Both must match, so a record from an earlier vault session does not belong even to the same
// agent.
bool owned_by(const Record& record, const vault::Epoch& epoch, std::uint64_t agent_id) {
  return record.epoch == epoch && record.agent_id == agent_id;
}

// Takes the control's lock itself, so the caller may hold the table lock but not this one.
bool unfinished(const Record& record) {
  std::lock_guard lock(record.control->mutex);
  return !record.control->state.finished_at.has_value();
}

WireResponse receipt_of(const std::string& id, const Control& control) {
  std::lock_guard lock(control.mutex);
  return receipt(id, control.state);
}

}  // namespace

// The records and the epoch are shared objects so that the session-end callback can hold weak
// references to them.
Operations::Operations(SecretBytes key, Now now)
    : key_(std::move(key)),
      now_(std::move(now)),
      records_(std::make_shared<RecordMap>()),
      epoch_(std::make_shared<SessionEpoch>()) {}

Result<std::shared_ptr<Operations>> Operations::create(Now now) {
  // The key is drawn once per table, so digests can be compared only within the same Operations
  // object.
  auto key = random_secret(32);
  if (!key) return fail("io", "The system random source failed; the broker cannot start.");
  return std::shared_ptr<Operations>(new Operations(std::move(*key), std::move(now)));
}

// The table stores these keyed digests instead of the arguments and idempotency keys themselves.
Digest Operations::digest(std::span<const std::uint8_t> bytes) const { return crypto::hmac_sha256(key_.bytes(), bytes); }

// Expired records still count until the next enveloped request sweeps them out.
std::size_t Operations::retained() const {
  std::lock_guard lock(records_->mutex);
  return records_->records.size();
}

WireResponse Operations::handle(const decide::BrokerContext& context, const wire::WireRequest& request) {
  // decide::handle begins with the version check, so a wrong version is handed over before
  // anything is authenticated or recorded here.
  if (request.v != wire::required_version(request.action)) return decide::handle(context, request);
  switch (group_of(request.action.kind())) {
    case Group::Unenveloped: return decide::handle(context, request);
    case Group::Mutating: return without_envelope(context, request);
    case Group::Envelope: return enveloped(context, request);
  }
  return decide::handle(context, request);
}

// Gives a plain mutating request a random id for the time of the call, so that limits,
// cancellation marks and session end apply to it too. There is no idempotency key, so the same
// request sent twice runs twice.
WireResponse Operations::without_envelope(const decide::BrokerContext& context, const wire::WireRequest& request) {
  auto bytes = random_bytes(16);
  if (!bytes) return vocab::refuse(vocab::kNoOperationStarted);
  const std::string id = hex(*bytes);
  wire::WireRequest wrapped;
  wrapped.v = request.v;
  wrapped.token = request.token.clone();
  wrapped.host_session = request.host_session;
  wrapped.action = wire::tracked(id, std::nullopt, request.action.clone());
  WireResponse response = enveloped(context, wrapped);
  {
    std::lock_guard lock(records_->mutex);
    // The agent never learns this id, so keeping the record would only fill the table until it
    // expired. If the session ended meanwhile, the record is already gone and the erase does
    // nothing.
    records_->records.erase(id);
  }
  response.operation_id.reset();
  return response;
}

// Called with the vault guard held. The early return for a known epoch means that the callback is
// registered once for a session and not on each request.
void Operations::follow_session(vault::Vault& vault) {
  const vault::Epoch epoch = vault.epoch();
  {
    std::lock_guard lock(epoch_->mutex);
    if (epoch_->epoch == epoch) return;
  }
  // The epoch lock must not be held here. enveloped takes the table lock first and then the epoch
  // lock, so the opposite order could deadlock.
  clear_records(*records_);
  {
    std::lock_guard lock(epoch_->mutex);
    epoch_->epoch = epoch;
  }
  // The vault may outlive the table: the callback holds weak references only.
  vault.on_session_end([weak_epoch = std::weak_ptr<SessionEpoch>(epoch_),
                        weak_records = std::weak_ptr<RecordMap>(records_)] {
    // The epoch is reset before the records are cleared. A request that gets the table lock after
    // the clearing then sees the mismatch and adds nothing, while one that added its record
    // earlier has it closed by the clearing.
    if (auto session = weak_epoch.lock()) {
      std::lock_guard lock(session->mutex);
      session->epoch.reset();
    }
    if (auto map = weak_records.lock()) clear_records(*map);
  });
}

WireResponse Operations::enveloped(const decide::BrokerContext& context, const wire::WireRequest& request) {
  const wire::Action& action = request.action;
  vault::Epoch epoch{};
  std::uint64_t agent_id = 0;
  {
    // The guard ends with this block, so the vault is not held while the request waits for the
    // table or runs its handler.
    decide::VaultGuard guard = decide::lock(context.vault);
    vault::Vault* vault = context.vault->usable();
    if (vault == nullptr) return decide::vault_locked();
    auto agent = decide::authenticate(*vault, request.token.view(), wire::kind_name(action.kind()));
    if (!agent) return std::move(agent.error());
    agent_id = agent->id;
    epoch = vault->epoch();
    follow_session(*vault);
  }
  if (auto refusal = envelope_refusal(action)) return std::move(*refusal);

  std::unique_lock map_lock(records_->mutex);
  {
    std::lock_guard lock(epoch_->mutex);
    // The vault may have been locked since the guard was released. Checking again under the table
    // lock keeps a record of an ended session out of the table.
    if (epoch_->epoch != epoch) return decide::vault_locked();
  }
  const Clock::time_point now = now_();
  // Unfinished records stay however old they are. A finished one goes once its age reaches
  // kRetention, and because the sweep comes before the lookup, its id then counts as new.
  std::erase_if(records_->records, [&](const auto& entry) {
    std::lock_guard lock(entry.second.control->mutex);
    const auto& finished = entry.second.control->state.finished_at;
    return finished && now - *finished >= kRetention;
  });
  // The lock moves along with the call, so the lookup and the insert are one step and two sends
  // with the same id cannot both start the work.
  if (action.kind() == wire::Kind::Tracked) return track(context, request, std::move(map_lock), epoch, agent_id);
  return status_or_cancel(context, request, std::move(map_lock), epoch, agent_id);
}

WireResponse Operations::track(const decide::BrokerContext& context, const wire::WireRequest& request,
                               std::unique_lock<std::mutex> map_lock, const vault::Epoch& epoch,
                               std::uint64_t agent_id) {
  const auto& tracked = *request.action.get_if<wire::Tracked>();
  const wire::Action& inner = *tracked.action;
  const Digest args = digest(fingerprint_bytes(inner).bytes());
  std::optional<Digest> key;
  if (tracked.idempotency_key) key = digest(crypto::view(*tracked.idempotency_key));

  auto& records = records_->records;
  auto existing = records.end();
  if (key) {
    // The idempotency key is tried before the operation id. If a request was sent as A with key K
    // and comes again as B with K, the record of A is found and the answer carries the id A.
    existing = std::find_if(records.begin(), records.end(), [&](const auto& entry) {
      const Record& r = entry.second;
      return owned_by(r, epoch, agent_id) && r.key_given && r.key_digest == *key;
    });
  }
  if (existing == records.end()) existing = records.find(tracked.operation_id);

  if (existing != records.end()) {
    Record& record = existing->second;
    const std::string& id = existing->first;
    // The id is taken by another agent or session; the refusal says nothing about that operation.
    if (!owned_by(record, epoch, agent_id)) return vocab::refuse(vocab::kOperationIdUsed);
    // A repeated run that names an access request is refused instead of getting a receipt, whether
    // or not its arguments match.
    if (const auto* run = inner.get_if<wire::Run>(); run != nullptr && run->access_request_id) {
      return with_id(vocab::refuse(vocab::kUseAlreadySubmitted), id);
    }
    if (record.args_digest != kUnclaimed && record.args_digest != args) {
      return with_id(vocab::refuse(vocab::kIdempotencyConflict), id);
    }
    // The request arrived after its own cancel. It claims the record and gets the receipt with the
    // cancelled outcome, so its handler is never called.
    if (record.args_digest == kUnclaimed) {
      record.args_digest = args;
      record.key_given = key.has_value();
      record.key_digest = key.value_or(Digest{});
    }
    return receipt_of(id, *record.control);
  }

  // Four limits apply, to all records and to this agent's, each counted in total and for the
  // unfinished ones. Reaching any one of them refuses the new operation before a record is made.
  std::size_t unfinished_all = 0;
  std::size_t of_owner = 0;
  std::size_t unfinished_of_owner = 0;
  for (const auto& [id, record] : records) {
    const bool open = unfinished(record);
    unfinished_all += open ? 1 : 0;
    if (owned_by(record, epoch, agent_id)) {
      ++of_owner;
      unfinished_of_owner += open ? 1 : 0;
    }
  }
  if (records.size() >= kMaxRecords || unfinished_all >= kMaxUnfinished || of_owner >= kMaxAgentRecords ||
      unfinished_of_owner >= kMaxAgentUnfinished) {
    return vocab::refuse(vocab::kOperationTableFull);
  }
  auto control = std::make_shared<Control>(epoch);
  records.emplace(tracked.operation_id,
                  Record{control, epoch, agent_id, args, key.has_value(), key.value_or(Digest{})});
  // The record is already in the table, so a repeat finds it. The lock must go before the handler
  // runs, since a handler can wait minutes for the owner and status or cancel requests need the
  // table.
  map_lock.unlock();
  return run_new(context, request, tracked.operation_id, control);
}

// Works on the shared control and not on the record, because the record can be erased by the end
// of the session while the handler still runs.
WireResponse Operations::run_new(const decide::BrokerContext& context, const wire::WireRequest& request,
                                 const std::string& id, const SharedControl& control) {
  const auto& tracked = *request.action.get_if<wire::Tracked>();
  wire::WireRequest inner;
  inner.v = request.v;
  inner.token = request.token.clone();
  inner.host_session = request.host_session;
  inner.action = tracked.action->clone();

  WireResponse answer;
  {
    ScopedOperation current_operation(*control);
    // For these kinds the effect is marked before the handler is called; if that fails, the answer
    // is a cancellation and the handler is skipped.
    if (effect_marked_by_envelope(inner.action.kind()) && !start_effect()) {
      answer = vocab::refuse(vocab::kCancelledBeforeExecution);
    } else {
      try {
        answer = decide::handle(context, inner);
      } catch (...) {
        // A handler that stopped on an internal failure: the agent must check before retrying.
        answer = vocab::refuse(vocab::kUnknownOutcome);
      }
    }
  }
  {
    std::lock_guard lock(control->mutex);
    ControlState& state = control->state;
    // A cancel that came before any effect wins over whatever the handler answered. Closed
    // operations are left out because clear_records sets cancel_requested on them itself.
    if (state.cancel_requested && !state.closed && !state.effect_started) {
      answer = vocab::refuse(vocab::kCancelledBeforeExecution);
    }
    // Only the summary is kept for later receipts, and nothing is kept once the session has ended.
    // The caller still gets the full answer below.
    if (!state.closed) state.outcome = summary(answer);
    state.finished_at = now_();
    state.awaiting_owner = false;
  }
  control->changed.notify_all();
  return with_id(std::move(answer), id);
}

WireResponse Operations::status_or_cancel(const decide::BrokerContext& context, const wire::WireRequest& request,
                                          std::unique_lock<std::mutex> map_lock, const vault::Epoch& epoch,
                                          std::uint64_t agent_id) {
  const bool cancel = request.action.kind() == wire::Kind::CancelOperation;
  const std::string& id = operation_id_of(request.action);
  auto& records = records_->records;
  const auto found = records.find(id);
  if (found == records.end() || !owned_by(found->second, epoch, agent_id)) {
    // An unknown id and another agent's id get the same answer, so the reply does not reveal that
    // the id exists.
    if (!cancel || records.size() >= kMaxRecords || found != records.end()) {
      return vocab::refuse(vocab::kOperationNotFound);
    }
    const auto of_owner = std::count_if(records.begin(), records.end(),
                                        [&](const auto& entry) { return owned_by(entry.second, epoch, agent_id); });
    if (static_cast<std::size_t>(of_owner) >= kMaxAgentRecords) return vocab::refuse(vocab::kOperationNotFound);
    auto control = std::make_shared<Control>(epoch);
    // Records a cancel that overtook its request, so that the request will not run when it
    // arrives. The record is finished from the start: it counts as no unfinished work and expires
    // after kRetention. No lock is needed yet, as no other thread can reach this control.
    control->request_cancel();
    control->state.finished_at = now_();
    control->state.outcome = summary(vocab::refuse(vocab::kCancelledBeforeExecution));
    records.emplace(id, Record{control, epoch, agent_id, kUnclaimed, false, Digest{}});
    return receipt_of(id, *control);
  }
  // The copy keeps the control alive after the table lock is released, even if the record is
  // erased meanwhile.
  const SharedControl control = found->second.control;
  map_lock.unlock();
  if (!cancel) return receipt_of(id, *control);

  std::optional<std::uint64_t> bound;
  {
    std::unique_lock lock(control->mutex);
    ControlState& state = control->state;
    bound = state.access_request;
    // Cancelling a completed operation changes nothing, and the receipt just shows its outcome.
    // One bound to an access request is the exception, because that request can still be withdrawn
    // after the operation has answered.
    if (!state.outcome || bound) {
      state.cancel_requested = true;
      const auto until = Clock::now() + kCancelWait;
      // Waits only while the operation is waiting for the owner, to let the receipt show the final
      // outcome. After kCancelWait the receipt is sent as things stand. The deadline uses the real
      // clock and not now_, since the waiting is real too.
      while (state.awaiting_owner && !state.outcome && Clock::now() < until) {
        control->changed.wait_for(lock, kCancelPoll);
      }
    }
  }
  // The control's lock is released by now, so it is never held while taking the vault guard. The
  // epoch is compared again because the wait may have outlasted the session.
  if (bound) {
    decide::VaultGuard guard = decide::lock(context.vault);
    vault::Vault* vault = context.vault->usable();
    if (vault == nullptr || vault->epoch() != epoch) return decide::vault_locked();
    if (!vault->cancel_scoped_access_request(agent_id, *bound)) return vocab::refuse(vocab::kWithdrawCheckStatus);
  }
  return receipt_of(id, *control);
}

void clear_records(RecordMap& map) {
  std::lock_guard lock(map.mutex);
  for (auto& [id, record] : map.records) {
    {
      std::lock_guard state_lock(record.control->mutex);
      // closed keeps run_new from storing an outcome afterwards, and cancel_requested tells work
      // still under way to stop. Such work holds its own reference to the control, so clearing the
      // map below does not destroy it.
      record.control->state.closed = true;
      record.control->state.cancel_requested = true;
      record.control->state.outcome.reset();
    }
    record.control->changed.notify_all();
  }
  map.records.clear();
}

// The caller holds the control's lock. The order of the tests matters: an outcome beats
// everything, and waiting for the owner beats a started effect. A cancelled operation therefore
// reads "completed", with the cancellation in its outcome.
WireResponse receipt(std::string_view id, const ControlState& state) {
  std::string status = "checking";
  if (state.outcome) {
    status = "completed";
  } else if (state.awaiting_owner) {
    status = "waiting_for_owner";
  } else if (state.effect_started) {
    status = "executing";
  }
  json::Json result = json::Json::object();
  result["cancellation_requested"] = state.cancel_requested;
  result["may_have_run"] = state.effect_started;
  result["operation_id"] = std::string(id);
  result["outcome"] = state.outcome ? *state.outcome : json::Json(nullptr);
  result["retention_seconds"] = kRetention.count();
  result["status"] = status;
  WireResponse response = WireResponse::success(std::move(result));
  response.operation_id = std::string(id);
  return response;
}

json::Json summary(const WireResponse& response) {
  json::Json out = json::Json::object();
  if (response.error) {
    // Codes without advice are replaced by the general broker_error, so a receipt carries only
    // codes that the agent can be advised on.
    out["code"] = agent::mcp::has_advice(response.error->code) ? response.error->code : std::string("broker_error");
  } else {
    out["code"] = nullptr;
  }
  out["ok"] = response.ok;
  out["output_retained"] = false;
  json::Json kept = json::Json::object();
  if (response.result && response.result->is_object()) {
    for (const char* key : {"exit_code", "timed_out", "truncated", "item_id", "created", "request_id"}) {
      const auto found = response.result->find(key);
      if (found == response.result->end()) continue;
      // Only null, boolean and number values under these names are kept, so text never enters the
      // table. A result with exit_code 0 and some stdout is reduced to exit_code 0, and an item_id
      // given as a string would be dropped.
      if (found->is_null() || found->is_boolean() || found->is_number()) kept[key] = *found;
    }
  }
  out["result"] = std::move(kept);
  return out;
}

}  // namespace tovrel::broker::operations
