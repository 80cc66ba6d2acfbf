/*
 * Settles one pending cloud run: it is left waiting, denied, or released with its secret values.
 * Control passes from `decide` to `resolve`, which maps the run's agent and items to vault ids,
 * then to the broker's evaluation, and then to `collect`, which reads the values. The evaluation
 * runs outside the vault guard, so the vault may lock or change meanwhile; `collect` therefore
 * checks everything again before it reads a value. The outcome is then carried out by `act_deny`
 * or `act_release`, which tell the node first and write the vault's records after.
 */
#include "node/host/decide.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "broker/run/run.hpp"
#include "common/text.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/device_records/cloud_device_records.hpp"
#include "vault/records_usage/usage_text.hpp"

namespace tovrel::node::host {
namespace {

using vault::agents::ActivityDecision;
using vault::agents::NewActivity;

std::string agent_name_of(const backend::PendingRun& run) {
  return std::string(text::cut_to(run.agent, kMaxAgentNameBytes));
}

Deny refused(const backend::PendingRun& run, std::optional<std::int64_t> agent, std::string reason,
             std::vector<std::int64_t> items) {
  // The row is built from `reason`, and the first item is read, before both are moved into the
  // `Deny`.
  auto row = refused_row(run, agent, reason);
  if (!items.empty()) row.item_id = items.front();
  return Deny{std::move(reason), std::move(items), std::move(row), std::nullopt};
}

// With no row and no road, `act_deny` tells the node and writes nothing. It serves the locked
// vault, where no record could be written.
Deny quiet(std::string reason) { return Deny{std::move(reason), {}, std::nullopt, std::nullopt}; }

std::string summary_of(vault::Vault& vault, const backend::PendingRun& run, const std::vector<std::int64_t>& items) {
  auto values = vault.secret_values(items);
  // Without the secret values the command cannot be masked, so the summary leaves it out
  // altogether.
  if (!values) return "cloud run";
  std::string command = "cloud run";
  for (const auto& word : run.command) command += " " + word;
  // The words are joined first and masked after, so `curl -s` is masked as "cloud run curl -s".
  // The summary ends up in activity rows, which must not hold a secret given on the command line.
  return vault::usage::CommandMask(std::move(*values)).summary(command, kSummaryBytes);
}

std::string lease_refusal(std::int64_t item) {
  return fmt::format(
      "Item {} gives temporary credentials, and this version of Tovrel does not make them in runs yet. The run did "
      "not start; the long-lived key is not given instead. The owner can stop temporary credentials for the item in "
      "Tovrel.",
      item);
}

// `items` keeps the order of the run's items. `collect` pairs it by index with the bindings of the
// approval, so it must not be sorted or thinned out.
struct Resolved {
  std::int64_t agent = 0;
  std::vector<std::int64_t> items;
};

// Stage 1 up to the evaluation: the vault's agent and items, or the refusal.
std::variant<Resolved, Deny> resolve(Shared& shared, const backend::PendingRun& run) {
  // Each way out of the callback fills this, so it may be read once `with_vault` reports that the
  // callback ran.
  std::optional<std::variant<Resolved, Deny>> out;
  const bool ran = shared.with_vault([&](vault::Vault& vault) {
    auto agent = vault.cloud_agent_for_relay(static_cast<std::int64_t>(run.agent_id));
    // A failed lookup and an unknown agent get the same refusal.
    if (!agent || !*agent) {
      out = refused(run, std::nullopt, "This agent is not a cloud agent of the vault that is open now.", {});
      return;
    }
    Resolved resolved{**agent, {}};
    for (const auto& item : run.items) {
      auto id = vault.cloud_item_for_uid(item.uid);
      if (!id || !*id) {
        // The refusal carries the items found so far: if the third of three is unknown, the first
        // two go along and the row names the first.
        out = refused(run, resolved.agent, "An item of this run is not in the vault that is open now.",
                      std::move(resolved.items));
        return;
      }
      resolved.items.push_back(**id);
    }
    out = std::move(resolved);
  });
  if (!ran) return quiet("The vault is locked.");
  if (auto* deny = std::get_if<Deny>(&*out)) return std::move(*deny);
  auto resolved = std::get<Resolved>(std::move(*out));
  // Compares vault ids, not the uids of the run. Items 7, 9, 7 make a set of two against a list of
  // three, so the run is refused.
  if (std::set<std::int64_t>(resolved.items.begin(), resolved.items.end()).size() != resolved.items.size()) {
    return refused(run, resolved.agent, "This run names an item twice.", resolved.items);
  }
  std::optional<Deny> leased;
  shared.with_vault([&](vault::Vault& vault) {
    for (const auto id : resolved.items) {
      auto lease = vault.run_needs_lease(id);
      // A lookup that fails counts as needing a lease, so doubt refuses the run. If the vault
      // locks before this second guard, the check is skipped here, but `collect` makes it again
      // before it reads a value.
      if (!lease || *lease) {
        leased = refused(run, resolved.agent, lease_refusal(id), resolved.items);
        return;
      }
    }
  });
  if (leased) return std::move(*leased);
  return resolved;
}

// The values of an approved run, read again under the vault guard with the bindings the
// owner saw; the cloud-run record goes in under the same guard, so a lock between the
// release and its row still leaves the run on record.
Outcome collect(Shared& shared, const backend::PendingRun& run, const Resolved& resolved,
                const broker::run::CloudApproval& approval, std::uint64_t t0) {
  std::optional<Outcome> out;
  const bool ran = shared.with_vault([&](vault::Vault& vault) {
    // A different epoch means that this is no longer the vault session the approval was given in.
    // The sizes must agree before the loop reads `bindings[i]` for each item.
    if (approval.epoch != vault.epoch() || approval.bindings.size() != resolved.items.size()) {
      out = refused(run, resolved.agent, "The vault was locked after the approval.", resolved.items);
      return;
    }
    auto conn = vault.connection();
    std::vector<backend::NodeSecret> values;
    for (std::size_t i = 0; i < resolved.items.size(); ++i) {
      const auto id = resolved.items[i];
      const auto& seen = approval.bindings[i];
      std::optional<std::string> refusal;
      std::optional<vault::agents::EnvBinding> now;
      if (conn) {
        // `now` stays empty without a connection or a current binding, and the next check treats
        // that as a change.
        if (auto current = vault::agents::process_binding_in(**conn, id); current && *current) now = std::move(**current);
      }
      // Name, field and delivery must all equal what was approved; otherwise a value could go out
      // under terms the owner never saw.
      if (seen.item_id != id || id <= 0 || !now || now->env_name != seen.env_name || now->field != seen.field ||
          now->delivery != seen.delivery) {
        refusal = "The credential changed after the approval.";
      } else if (!seen.delivery.hosts()) {
        refusal = "A credential of this run is not in placeholder mode.";
      } else if (auto lease = vault.run_needs_lease(id); !lease || *lease) {
        refusal = "A credential of this run now gives temporary credentials (lease_failed). The long-lived key is not "
                  "given instead.";
      } else if (auto value = vault.reveal(id, seen.field); !value || value->empty()) {
        refusal = "A credential of this run has no value.";
      } else {
        values.push_back({value->into_zeroizing()});
      }
      // One bad item refuses the whole run; a partial set of values is never released.
      if (refusal) {
        out = refused(run, resolved.agent, std::move(*refusal), resolved.items);
        return;  // the values kept so far are wiped as they go
      }
    }
    out = Release{std::move(values), summary_of(vault, run, resolved.items), resolved.items, resolved.agent, t0};
  });
  if (!ran) return quiet("The vault was locked after the approval.");
  return std::move(*out);
}

Outcome decide_outcome(const std::shared_ptr<Shared>& shared, const backend::PendingRun& run) {
  auto resolved = resolve(*shared, run);
  if (auto* deny = std::get_if<Deny>(&resolved)) return std::move(*deny);
  const auto& r = std::get<Resolved>(resolved);
  // Held until the evaluation returns, so one agent has at most one run being evaluated. It is
  // given back before `collect`, which needs no slot.
  auto slot = shared->claim_agent(r.agent);
  if (!slot) return Wait{};  // another run of this agent waits for its decision
  // Taken before the evaluation, because `record_run` uses it as the starting time when it looks
  // for the decision made for this run.
  const auto t0 = unix_now();
  broker::run::CloudRun request;
  request.items.assign(r.items.begin(), r.items.end());
  request.command = run.command;
  request.purpose = run.purpose;
  request.user_request = run.user_request;
  auto approval = broker::run::evaluate_cloud(shared->broker(), r.agent, request,
                                              broker::run::CloudContext{std::to_string(run.run_id), shared->stop_flag()});
  slot.reset();
  if (!approval) {
    // A waiting question is not a refusal: the run stays pending and is tried again after the
    // hold-off.
    if (approval.error().code == "question_waiting") return Wait{};
    // Carries no row of its own but sets the road, from which `act_deny` writes a cloud-run record
    // that points at the broker's decision.
    return Deny{approval.error().message, r.items, std::nullopt, std::make_pair(r.agent, t0)};
  }
  return collect(*shared, run, r, *approval, t0);
}

// The run's cloud-run record, written once the node has settled the run.
void record_run(vault::Vault& vault, const backend::PendingRun& run, std::int64_t agent, std::uint64_t t0) {
  vault::cloud::NewCloudRun record;
  record.relay_run_id = static_cast<std::int64_t>(run.run_id);
  // A failed lookup does not stop the record; it is then written without the link to a decision.
  if (auto decision = vault.newest_decision_id(agent, t0)) record.decision_log_id = *decision;
  record.agent_id = agent;
  record.at = run.created_at;
  (void)vault.record_cloud_run(record);
}

NewActivity row_for(const backend::PendingRun& run, const Release& release, std::string operation,
                    ActivityDecision decision, std::string reason) {
  NewActivity row;
  row.agent_id = release.agent;
  // Names only the first item; the full list goes separately to `record_activity_for_items`.
  if (!release.items.empty()) row.item_id = release.items.front();
  row.agent_name = agent_name_of(run);
  row.operation = std::move(operation);
  row.decision = decision;
  row.reason = std::move(reason);
  return row;
}

void act_deny(Shared& shared, const backend::PendingRun& run, Deny deny) {
  shared.clear_hold_off(run.run_id);
  // Only the node gets the shortened reason; the activity row was built from the full one.
  const std::string reason(text::cut_to(deny.reason, kMaxDenyReasonBytes));
  shared.with_node([&](backend::RunningNode& node, const std::string& team) { (void)node.deny(team, run.run_id, reason); });
  if (!deny.row && !deny.road) return;
  shared.with_vault([&](vault::Vault& vault) {
    if (deny.row) (void)vault.record_activity_for_items(*deny.row, deny.items);
    if (deny.road) record_run(vault, run, deny.road->first, deny.road->second);
  });
}

void act_release(Shared& shared, const backend::PendingRun& run, Release release) {
  shared.clear_hold_off(run.run_id);
  // Has three states: empty when no node was there to ask, an error when the node refused, and
  // otherwise the state of the run.
  std::optional<backend::NodeResult<backend::RunState>> answer;
  shared.with_node([&](backend::RunningNode& node, const std::string& team) {
    answer = node.release(team, run.run_id, std::move(release.values), std::string(kReleaseNote));
  });
  if (!answer) return;  // no node: the values are wiped with the outcome
  // Only `ready` counts as a started session. Any other status is recorded as an error, although
  // the call itself succeeded.
  const bool open = *answer && (*answer)->status == backend::RunStatus::ready;
  NewActivity row;
  if (!*answer) {
    row = row_for(run, release, release.summary, ActivityDecision::Error,
                  fmt::format("{}, but the node refused the release of cloud run {} ({}).", release.summary, run.run_id,
                              answer->error().code));
  } else if (!open) {
    row = row_for(run, release, release.summary, ActivityDecision::Error,
                  fmt::format("{}, but the node did not start the session of cloud run {} ({}).", release.summary,
                              run.run_id, backend::status_word((*answer)->status)));
  } else {
    // The node may give no expiry, and the row then says "until its end".
    const auto until = (*answer)->session_expires_at;
    const auto purpose = text::cut_to(text::trim_white_space(run.purpose), kMaxPurposeBytes);
    row = row_for(run, release, release.summary, ActivityDecision::Allow,
                  fmt::format("{}. Cloud run {} of the node: the values went to the proxy of the node, for a session "
                              "until {}. Purpose: {}",
                              release.summary, run.run_id, until ? vault::agents::format_utc(*until) : "its end",
                              purpose));
  }
  shared.with_vault([&](vault::Vault& vault) {
    (void)vault.record_activity_for_items(row, release.items);
    // Only a release the node answered is on record; a run without a session ends here.
    record_run(vault, run, release.agent, release.t0);
    // Must follow `record_run`, since it closes the record just written under the same run id.
    if (!open) (void)vault.end_cloud_run(static_cast<std::int64_t>(run.run_id), unix_now(), 0, 0, 0);
  });
  if (open) {
    // Added even if the vault has locked since and the rows were not written, because the node
    // already holds the values and the session is live.
    shared.add_session(LiveSession{(*answer)->session_expires_at, agent_name_of(run), release.items, release.summary,
                                   run.run_id, release.agent});
  }
}

}  // namespace

NewActivity refused_row(const backend::PendingRun& run, std::optional<std::int64_t> agent, std::string_view message) {
  NewActivity row;
  row.agent_id = agent;
  row.agent_name = agent_name_of(run);
  row.operation = "cloud run";
  row.decision = ActivityDecision::Deny;
  // The message must be a full sentence with its full stop, as another follows: for run 7, "This
  // run names an item twice. Run 7 of the node."
  row.reason = fmt::format("{} Run {} of the node.", message, run.run_id);
  return row;
}

void decide(const std::shared_ptr<Shared>& shared, const backend::PendingRun& run) {
  auto outcome = decide_outcome(shared, run);
  if (std::holds_alternative<Wait>(outcome)) {
    // The node is told nothing, so the run stays pending. The steady clock keeps the pause the
    // same length when the system time is changed.
    shared->hold_off(run.run_id, std::chrono::steady_clock::now() + kHoldOff);
  } else if (auto* deny = std::get_if<Deny>(&outcome)) {
    act_deny(*shared, run, std::move(*deny));
  } else {
    act_release(*shared, run, std::get<Release>(std::move(outcome)));
  }
}

}  // namespace tovrel::node::host
