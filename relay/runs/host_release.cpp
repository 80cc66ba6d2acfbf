/*
 * Shows pending runs to the owner's host and turns its release into a proxy session, or into a
 * denial when the release does not check. A remote host sends sealed keys that are opened with the
 * run's key, while an embedded host passes the values directly; both end in release_with, which
 * takes the run, checks access again, gets the values and starts the session in one transaction.
 * Run keys and sessions live in tables beside the store, so the order of steps and the cleanup
 * after a failure matter. The long poll repeats the upkeep and the listing until something waits
 * or its time is up.
 */
#include "relay/runs/host_release.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "common/codec.hpp"
#include "common/text.hpp"
#include "relay/runs/approvals.hpp"
#include "relay/runs/hostkeys.hpp"
#include "relay/runs/requests.hpp"
#include "relay/runs/run_tables.hpp"

namespace tovrel_relay::server::host {
namespace {

using error::RelayResult;
using error::RelayStatus;
using store::db;
using tovrel::json::Json;

// The two text limits are tested before any decoding, so oversized input costs no work; the byte
// limits apply to the decoded data.
constexpr std::size_t kMaxNonceText = 20;
constexpr std::size_t kMaxSealedText = 21849;
constexpr std::size_t kMinSealedBytes = 16;
constexpr std::size_t kMaxSealedBytes = 16384;
constexpr std::string_view kReleasedNote = "Released by the owner's host.";
constexpr std::string_view kInvalidNote = "The release from the owner's host did not check.";
constexpr std::string_view kUncheckedValuesNote = "The values from the owner's host did not check.";
constexpr std::string_view kEmbeddedActor = "host:embedded";

// A sealed column of exactly one zero byte marks an item whose value is not stored here.
// open_values refuses such items and release_values_at accepts no others, so the two ways of
// releasing never mix within a run.
bool is_marker(const std::vector<std::uint8_t>& sealed) { return sealed.size() == 1 && sealed[0] == 0; }

Json item_ids(const std::vector<ids::ItemId>& items) {
  Json out = Json::array();
  for (const auto id : items) out.push_back(id.value);
  return out;
}

// Takes the prepare result itself, so callers bind only when it succeeded and a failed prepare is
// reported here along with a failed run.
RelayStatus run_sql(tovrel::sql::DbResult<tovrel::sql::Statement>& stmt) {
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// Writes on the caller's connection, so the audit row is committed or rolled back together with
// the run change it describes.
RelayStatus audit_on(Core& core, Connection& conn, std::uint64_t now, std::string_view actor, std::string_view action,
                     ids::RunId run, const Json& detail) {
  auto row = core.audit().write_on(conn, now, actor, action, run, detail);
  if (!row) return std::unexpected(row.error());
  return {};
}

struct Taken {
  approvals::RunRow run;
  runkeys::PendingKey key;
};

// A settled pending run with its key record, which is taken out of the table.
RelayResult<Taken> take_pending(Core& core, Connection& conn, ids::RunId id, std::uint64_t now) {
  auto run = approvals::load_run(conn, id);
  if (!run) return std::unexpected(run.error());
  if (!*run) return tovrel::fail("not_found", "No such run.");
  // Settling comes before the status test, otherwise a run past its wait would still read as
  // pending and could be released.
  auto settled = approvals::settle(core, conn, std::move(**run), now);
  if (!settled) return std::unexpected(settled.error());
  if (settled->status != api::RunStatus::pending) return tovrel::fail(approvals::not_waiting(*settled));
  // The key is taken only once the run is known to be pending. Taking removes it, so a second
  // release of the same run finds none and is refused.
  auto key = core.run_keys().take(id);
  if (!key) return tovrel::fail("run_not_pending", "The run is not waiting for the host.");
  return Taken{std::move(*settled), std::move(*key)};
}

// The run's current item rows, or none after denying a run whose agent or access changed.
RelayResult<std::optional<std::vector<store::ItemRow>>> recheck(Core& core, Connection& conn, const HostCaller& caller,
                                                                const approvals::RunRow& run, std::string_view actor,
                                                                std::uint64_t now) {
  // A caller without an agent_live check, like the embedded host, counts the agent as live;
  // check_access below still runs for it.
  bool live = !caller.agent_live || caller.agent_live(conn, run.agent_id, now);
  std::optional<std::vector<store::ItemRow>> rows;
  if (live) {
    auto checked = decide::check_access(conn, run.agent_id, run.member_id, run.items);
    if (checked) {
      rows = std::move(*checked);
    } else if (checked.error().code == "relay_error" || checked.error().code == "team_limit") {
      // These two codes mean that the check itself could not be done, so the error goes up and the
      // run is not denied for it. Any other refusal leaves rows empty and falls through to the
      // denial.
      return std::unexpected(checked.error());
    }
  }
  if (rows) return rows;
  // The denial is stored as a revocation, not as the host's decision, because the host did agree
  // to the run.
  auto stmt = conn.prepare(
      "UPDATE run SET status = 'denied', code = 'approval_invalidated', decided_by = 'revocation', decided_at = ?2, "
      "note = ?3 WHERE id = ?1");
  if (stmt) stmt->bind(1, clamp_i64(run.id.value)).bind(2, clamp_i64(now)).bind(3, approvals::kInvalidatedNote);
  if (auto ok = run_sql(stmt); !ok) return std::unexpected(ok.error());
  if (auto ok = audit_on(core, conn, now, actor, "run_invalidated", run.id, Json{{"reason", "revocation"}}); !ok) {
    return std::unexpected(ok.error());
  }
  return std::optional<std::vector<store::ItemRow>>{};
}

// The values of the run's items, opened from the release; none when anything does not check.
std::optional<std::vector<tovrel::SecretText>> open_values(const std::vector<store::ItemRow>& rows, ids::RunId run,
                                                           runkeys::RunKey key, const api::ReleaseRequest& request) {
  // One marker item is enough to refuse the release, since there is nothing stored to open for it.
  if (std::any_of(rows.begin(), rows.end(), [](const store::ItemRow& row) { return is_marker(row.sealed); })) {
    return std::nullopt;
  }
  const auto host_key = hostkeys::decode_array(request.host_key);
  if (!host_key || request.nonce.size() > kMaxNonceText || request.sealed_keys.size() > kMaxSealedText) {
    return std::nullopt;
  }
  const auto nonce = tovrel::codec::base64url_decode_strict(request.nonce);
  const auto sealed = hostkeys::decode_b64(request.sealed_keys, kMaxSealedBytes);
  if (!nonce || nonce->size() != hostkeys::kNonceBytes || !sealed || sealed->size() < kMinSealedBytes) {
    return std::nullopt;
  }
  // The run's private key is moved in and so used up by this one attempt, whether or not it
  // succeeds.
  auto plain = hostkeys::open_release(std::move(key), run, *host_key, *nonce, *sealed);
  if (!plain) return std::nullopt;
  const auto release = hostkeys::read_release(*plain);
  // The opened text must name this same run, so a release sealed for another run is not accepted,
  // and must hold one key per item.
  if (!release || release->run != run || release->keys.size() != rows.size()) return std::nullopt;
  std::set<std::string> key_uids;
  for (const auto& entry : release->keys) key_uids.insert(entry.uid);
  std::set<std::string> item_uids;
  for (const auto& row : rows) item_uids.insert(row.uid);
  // The size test catches a uid given twice, and the set comparison a missing or foreign one. With
  // items A and B, keys A, A have the right count but give a set of one.
  if (key_uids.size() != rows.size() || key_uids != item_uids) return std::nullopt;

  std::vector<tovrel::SecretText> values;
  for (const auto& row : rows) {
    // The search cannot come up empty, as both uid sets were found equal above. Walking the rows
    // rather than the keys puts the values in row order.
    const auto entry = std::find_if(release->keys.begin(), release->keys.end(),
                                    [&](const hostkeys::ReleaseKey& k) { return k.uid == row.uid; });
    auto value = hostkeys::open_item(entry->key.bytes(), row.uid, row.sealed);
    // One value that does not open, is not UTF-8 or is not usable voids the whole release; a run
    // never starts with part of its items.
    if (!value || !tovrel::text::is_valid_utf8(value->view()) ||
        hostkeys::check_value(value->bytes()) != hostkeys::ValueCheck::Usable) {
      return std::nullopt;
    }
    values.emplace_back(std::move(*value));
  }
  return values;
}

// Returns an error even when it works: the code "release_invalid" means the denial was written,
// any other code that the write failed. release_with relies on this difference to decide between
// commit and rollback.
RelayResult<api::RunView> deny_invalid(Core& core, Connection& conn, ids::RunId run, std::string_view actor,
                                       std::string_view note, std::uint64_t now) {
  auto stmt = conn.prepare(
      "UPDATE run SET status = 'denied', code = 'release_invalid', decided_by = 'host', decided_at = ?2, note = ?3 "
      "WHERE id = ?1");
  if (stmt) stmt->bind(1, clamp_i64(run.value)).bind(2, clamp_i64(now)).bind(3, note);
  if (auto ok = run_sql(stmt); !ok) return std::unexpected(ok.error());
  if (auto ok = audit_on(core, conn, now, actor, "run_denied", run, Json{{"code", "release_invalid"}, {"by", "host"}});
      !ok) {
    return std::unexpected(ok.error());
  }
  return tovrel::fail("release_invalid", "The release did not open or did not match this run. The run is denied.");
}

// Reads the row again after an update, so the view shows the stored state and not the caller's
// older copy. The false asks for the view without its session.
RelayResult<api::RunView> reloaded_view(Core& core, Connection& conn, ids::RunId id, std::uint64_t now) {
  auto run = approvals::load_run(conn, id);
  if (!run) return std::unexpected(run.error());
  if (!*run) return tovrel::fail("not_found", "No such run.");
  return approvals::run_view(core, conn, **run, false, now);
}

// Carries a refusal inside a successful transaction result. An error returned directly would roll
// back the change that the refusal reports.
struct Started {
  RelayResult<api::RunView> answer;
};

RelayResult<api::RunView> start_session(Core& core, Connection& conn, const approvals::RunRow& run,
                                        const std::vector<store::ItemRow>& rows,
                                        std::vector<tovrel::SecretText> values, bool ask,
                                        const std::optional<std::string>& reason, std::string_view actor,
                                        std::string_view origin, std::uint64_t now,
                                        std::optional<sessions::TokenHash>& made) {
  auto items = decide::env_items(rows, std::move(values));
  if (!items) return std::unexpected(items.error());
  // The session's time starts at the release, not at the request: released at 2000 with a ttl of
  // 600 it lasts until 2600. The addition saturates, so a huge ttl cannot wrap round to a time in
  // the past.
  const std::uint64_t expires_at = saturating_add_u64(now, run.ttl_secs);
  std::vector<sessions::SessionItem> session_items;
  for (auto& item : *items) {
    session_items.push_back(
        sessions::SessionItem{item.name, std::move(item.value.bytes()), std::move(item.hosts), item.item});
  }
  auto created = approvals::tables(core).sessions.create(origin, run.id, run.agent_id, run.member_id, expires_at,
                                                         std::move(session_items));
  if (!created) return std::unexpected(created.error());
  // Recorded before the first statement that can fail, so that the caller can remove the session
  // if the rest does not commit.
  made = created->hash;
  // The host's reason passes through the audit's masking before it is stored, because the same
  // text goes into both the run row and the audit.
  const std::string note = reason ? core.audit().mask_text(*reason) : std::string(kReleasedNote);
  auto stmt = conn.prepare(
      "UPDATE run SET status = 'ready', decided_by = 'host', approver_id = NULL, decided_at = ?2, "
      "session_expires_at = ?3, note = ?4, code = NULL WHERE id = ?1");
  if (stmt) stmt->bind(1, clamp_i64(run.id.value)).bind(2, clamp_i64(now)).bind(3, clamp_i64(expires_at)).bind(4, note);
  if (auto ok = run_sql(stmt); !ok) return std::unexpected(ok.error());
  // The suggestion is what the relay's own judgement said, ask or allow, kept beside the host's
  // decision.
  if (auto ok = audit_on(core, conn, now, actor, "run_released", run.id,
                         Json{{"items", item_ids(run.items)}, {"suggestion", ask ? "ask" : "allow"}, {"reason", note}});
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = audit_on(core, conn, now, "relay", "session_started", run.id,
                         Json{{"expires_at", expires_at}, {"items", item_ids(run.items)}});
      !ok) {
    return std::unexpected(ok.error());
  }
  return reloaded_view(core, conn, run.id, now);
}

// One release in one transaction: the run taken while pending and checked again, its values
// from `open` (none denies the run with `invalid_note`), and its session started at `origin`.
// Refusals that changed the run (not pending after settling, release invalid) commit; a
// session made for a transaction that then fails is removed again.
using OpenedValues = std::optional<std::vector<tovrel::SecretText>>;

template <class Open>
RelayResult<api::RunView> release_with(Core& core, const HostCaller& caller, ids::RunId id, std::string_view actor,
                                       const std::optional<std::string>& reason, std::string_view origin,
                                       std::string_view invalid_note, std::uint64_t now, Open&& open) {
  std::optional<sessions::TokenHash> made;
  auto done = core.store()->tx([&](Connection& conn) -> RelayResult<Started> {
    // The caller is checked inside the transaction, before the key is taken, so a host that lost
    // its rights does not use up the run's key.
    if (caller.authorize) {
      if (auto ok = caller.authorize(conn); !ok) return std::unexpected(ok.error());
    }
    auto taken = take_pending(core, conn, id, now);
    if (!taken) {
      // Settling may just have timed the run out. Wrapping the refusal commits that change, while
      // a missing run or a store error rolls back.
      if (taken.error().code == "run_not_pending") return Started{std::unexpected(taken.error())};
      return std::unexpected(taken.error());
    }
    auto rows = recheck(core, conn, caller, taken->run, actor, now);
    if (!rows) return std::unexpected(rows.error());
    // The run was denied because its access changed. That is a normal answer, so the host gets the
    // denied run as a view and not as an error.
    if (!*rows) {
      auto view = reloaded_view(core, conn, id, now);
      if (!view) return std::unexpected(view.error());
      return Started{std::move(*view)};
    }
    OpenedValues values = open(**rows, *taken);
    if (!values) {
      auto denied = deny_invalid(core, conn, id, actor, invalid_note, now);
      // Only a denial that was really stored may commit; a failed write goes up as an error.
      if (denied.error().code != "release_invalid") return std::unexpected(denied.error());
      return Started{std::move(denied)};
    }
    auto view = start_session(core, conn, taken->run, **rows, std::move(*values), taken->key.flag, reason, actor,
                              origin, now, made);
    if (!view) return std::unexpected(view.error());
    return Started{std::move(*view)};
  });
  if (!done) {
    // A rollback does not reach the session table, so a session without a ready run would
    // otherwise stay open there.
    if (made) approvals::tables(core).sessions.remove_hash(*made);
    return std::unexpected(done.error());
  }
  // Reached only after the commit, and for refusals too, so waiting agents also wake for a timeout
  // or a denial.
  core.notifier().notify();
  return std::move(done->answer);
}

// A pending run that the host can release: it has its run key, and every item is there.
struct PendingRun {
  approvals::RunRow run;
  std::string agent;
  std::vector<api::HostItem> items;
  // Taken from the flag in the run's key record: true suggests that a person be asked.
  bool ask = false;
  std::array<std::uint8_t, 32> run_key{};
};

// Each pending run with a run key whose items all exist and are not archived, oldest first.
template <class F>
RelayStatus walk_pending(Core& core, Connection& conn, std::uint64_t now, F&& each) {
  auto runs = approvals::pending_runs(conn, now);
  if (!runs) return std::unexpected(runs.error());
  for (auto& run : *runs) {
    const auto offer = core.run_keys().offer(run.id);
    // Without a key record no release could be opened, so the run is not shown to the host.
    if (!offer) continue;
    std::vector<api::HostItem> items;
    bool usable = true;
    for (const auto id : run.items) {
      auto item = store::load_item(conn, id);
      if (!item) return std::unexpected(item.error());
      // A missing or archived item hides the whole run from the host, since a release has to cover
      // all its items. It changes nothing in the store.
      if (!*item || (*item)->archived) {
        usable = false;
        break;
      }
      items.push_back(api::HostItem{(*item)->uid, id, (*item)->name, (*item)->env_name});
    }
    if (!usable) continue;
    auto agent = approvals::agent_name(conn, run.agent_id);
    if (!agent) return std::unexpected(agent.error());
    // The run and its items are moved into the callback, which owns them; its first error ends the
    // walk.
    if (auto ok = each(PendingRun{std::move(run), std::move(*agent), std::move(items), offer->flag, offer->public_key});
        !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace

RelayResult<std::vector<api::HostRequestView>> pending_requests(Core& core, Connection& conn, std::uint64_t now) {
  std::vector<api::HostRequestView> out;
  auto walked = walk_pending(core, conn, now, [&](PendingRun found) -> RelayStatus {
    auto member = store::member_name(conn, found.run.member_id);
    if (!member) return std::unexpected(member.error());
    const auto& run = found.run;
    api::HostRequestView view;
    view.run_id = run.id;
    view.agent = std::move(found.agent);
    // A member that no longer has a row is shown with an empty name, so one such run does not fail
    // the list.
    view.member = member->value_or("");
    view.items = std::move(found.items);
    view.command = run.command;
    view.purpose = run.purpose;
    view.user_request = run.user_request;
    view.cwd = run.cwd;
    view.ttl_secs = run.ttl_secs;
    view.flags = run.flags;
    view.suggestion = found.ask ? api::Suggestion::ask : api::Suggestion::allow;
    view.note = run.note;
    // The public half of the run's key, to which the host seals its release.
    view.run_key = tovrel::codec::base64url_encode(found.run_key);
    view.expires_at = run.expires_at.value_or(0);
    out.push_back(std::move(view));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

RelayResult<std::vector<EmbeddedRequest>> embedded_requests(Core& core, std::uint64_t now) {
  return core.store()->with([&](Connection& conn) -> RelayResult<std::vector<EmbeddedRequest>> {
    std::vector<EmbeddedRequest> out;
    auto walked = walk_pending(core, conn, now, [&](PendingRun found) -> RelayStatus {
      out.push_back(EmbeddedRequest{std::move(found.run), std::move(found.agent), std::move(found.items), found.ask});
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
  });
}

RelayResult<approvals::RunRow> embedded_run(Core& core, ids::RunId id, std::uint64_t now) {
  // A write transaction although it looks like a read, because settling can time the run out or
  // end it.
  return core.store()->tx([&](Connection& conn) -> RelayResult<approvals::RunRow> {
    auto run = approvals::load_run(conn, id);
    if (!run) return std::unexpected(run.error());
    if (!*run) return tovrel::fail("not_found", "No such run.");
    return approvals::settle(core, conn, std::move(**run), now);
  });
}

RelayResult<api::RunView> release_values_at(Core& core, ids::RunId id, std::vector<tovrel::SecretText> values,
                                            const std::optional<std::string>& reason, std::string_view origin,
                                            std::uint64_t now) {
  auto checked = approvals::checked_reason(reason);
  if (!checked) return std::unexpected(checked.error());
  // There is no remote caller to check, so both callbacks are empty and the member id is 0; the
  // audit names the embedded host as actor instead.
  const HostCaller in_process{ids::MemberId(0), nullptr, nullptr};
  // The values arrive without uids, so they must be in the order of the run's item rows. Their
  // count, the markers and each value's form are checked before they are moved into the session; a
  // failure denies the run.
  return release_with(core, in_process, id, kEmbeddedActor, *checked, origin, kUncheckedValuesNote, now,
                      [&](const std::vector<store::ItemRow>& rows, Taken&) -> OpenedValues {
                        const bool usable =
                            values.size() == rows.size() &&
                            std::all_of(rows.begin(), rows.end(),
                                        [](const store::ItemRow& row) { return is_marker(row.sealed); }) &&
                            std::all_of(values.begin(), values.end(), [](const tovrel::SecretText& value) {
                              return tovrel::text::is_valid_utf8(value.view()) &&
                                     hostkeys::check_value(tovrel::crypto::view(value.view())) ==
                                         hostkeys::ValueCheck::Usable;
                            });
                        if (!usable) return std::nullopt;
                        return std::move(values);
                      });
}

RelayResult<std::vector<api::HostRequestView>> list(Core& core, const HostCaller& caller, std::uint64_t wait,
                                                    std::uint64_t now) {
  // A team whose limit allows no agents can get no new runs, so its host is answered at once
  // instead of holding a seat.
  const bool agents_allowed = core.limits().agents > 0;
  const approvals::PollHold hold(core, approvals::tables(core).host_polls, caller.member.value,
                                 agents_allowed ? wait : 0);
  // A steady clock measures the wait, so changes of the system time neither cut it short nor
  // stretch it. The wait is capped at kMaxWaitSeconds, and is zero when the hold got no seat.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(hold.waits() ? std::min(wait, approvals::kMaxWaitSeconds) : 0);
  std::uint64_t clock = now;
  for (;;) {
    // Repeated in every round, so a host whose rights end during the poll is refused at its next
    // round.
    if (caller.authorize) {
      if (auto ok = core.store()->with([&](Connection& conn) { return caller.authorize(conn); }); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (auto ok = approvals::maintenance(core, clock); !ok) return std::unexpected(ok.error());
    // The version is read before the listing. A run that arrives between the two then makes the
    // version differ from `seen`, and the wait below does not sleep through it.
    const std::uint64_t seen = core.notifier().version();
    auto found = core.store()->with([&](Connection& conn) { return pending_requests(core, conn, clock); });
    if (!found) return found;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (!found->empty() || left <= std::chrono::steady_clock::duration::zero() || core.stopping() || core.closed() ||
        hold.client_gone()) {
      return found;
    }
    // Waits in rounds of at most kWaitRound, so that a closed client or a shutdown is noticed
    // before the full wait is over.
    hold.wait_round(core, seen,
                    std::chrono::steady_clock::now() +
                        std::min<std::chrono::steady_clock::duration>(left, approvals::kWaitRound));
    // The clock moves on so that runs expire during the poll, and max keeps it from going back if
    // system time does.
    clock = std::max(clock, now_unix());
  }
}

RelayResult<api::RunView> release(Core& core, const HostCaller& caller, ids::RunId id,
                                  const api::ReleaseRequest& request, std::uint64_t now) {
  // An early check that refuses a stranger before the request is looked at. release_with checks
  // again inside its transaction, as rights may change in between.
  if (caller.authorize) {
    if (auto ok = core.store()->with([&](Connection& conn) { return caller.authorize(conn); }); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // A bad reason is refused before the run's key is taken, so the host can correct it and release
  // again.
  auto reason = approvals::checked_reason(request.reason);
  if (!reason) return std::unexpected(reason.error());
  const std::string actor = "member:" + caller.member.str();
  const auto origins = core.config().public_origins();
  // The session is bound to the first public origin, or to the configured public URL when the list
  // is empty.
  const std::string origin = origins.empty() ? core.config().public_url : origins.front();

  return release_with(core, caller, id, actor, *reason, origin, kInvalidNote, now,
                      [&](const std::vector<store::ItemRow>& rows, Taken& taken) {
                        return open_values(rows, id, std::move(taken.key.key), request);
                      });
}

}  // namespace tovrel_relay::server::host
