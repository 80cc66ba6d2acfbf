/*
 * Writes what a run leaves behind: activity entries, use rows of refused runs, the owner's
 * remembered answers and the decision log line. Functions that take a vault work on one the caller
 * has already opened and locked; those that take the slot lock it themselves and first check that
 * a vault is usable. Request ids are unsigned and the vault's are signed, so ids are cast on the
 * way in.
 */
#include "broker/run/records.hpp"

#include <fmt/format.h>

#include "broker/action_kind/classify.hpp"
#include "broker/decide/decide.hpp"
#include "broker/packs/rule_set.hpp"
#include "broker/run/reason.hpp"
#include "broker/run/request.hpp"
#include "broker/shell_risk/analysis.hpp"
#include "common/text.hpp"
#include "questions/approval_records/project.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/agent_records/run_bindings.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/records_usage/usage.hpp"

namespace tovrel::broker::run {

namespace {

constexpr std::size_t kWhyBytes = 1000;

std::vector<std::int64_t> signed_items(const RunRequest& request) {
  std::vector<std::int64_t> out;
  for (const auto id : all_items(request)) out.push_back(static_cast<std::int64_t>(id));
  return out;
}

}  // namespace

void record(vault::Vault& vault, const vault::agents::AgentSummary& agent, const RunRequest& request,
            std::string_view label, vault::agents::ActivityDecision decision, std::string_view message) {
  const auto items = signed_items(request);
  vault::agents::NewActivity activity;
  activity.agent_id = static_cast<std::int64_t>(agent.id);
  // The first item sits on the entry itself, the others go along as `further`: items 7, 9, 12 give
  // item_id 7 and further 9, 12.
  if (!items.empty()) activity.item_id = items.front();
  activity.agent_name = agent.name;
  activity.operation = std::string(label);
  activity.decision = decision;
  activity.reason = fmt::format("{} Purpose: {}", message, text::trim_white_space(request.run.purpose));
  // With no items, begin() + 1 would step past the end, so the range is then end to end, which is
  // empty.
  const std::vector<std::int64_t> further(items.size() > 1 ? items.begin() + 1 : items.end(), items.end());
  // The trace is not part of the answer; a failed write is dropped.
  (void)vault.record_activity_for_items(activity, further);
}

void record_locked(const vault::SharedVaultSlot& slot, const Checked& checked, const RunRequest& request,
                   std::string_view label, vault::agents::ActivityDecision decision, std::string_view message) {
  auto guard = decide::lock(slot);
  auto* vault = slot->usable();
  // The agent and item ids mean something only in the vault that was checked. If the slot now
  // holds none or one at another path, the entry is dropped.
  if (vault == nullptr || !project::same_root(vault->path(), checked.vault_path)) return;
  record(*vault, checked.agent, request, label, decision, message);
}

void record_refused(vault::Vault& vault, const vault::agents::AgentSummary& agent, const RunRequest& request,
                    std::string_view code) {
  // `validate` returns a message for a broken limit, so a set result means a malformed request.
  // After this line the command has a program name and at least one item is listed.
  if (code == "invalid_request" || validate(request)) return;
  Checked checked;
  checked.agent = agent;
  checked.items = all_items(request);
  // A directory that does not resolve leaves `cwd` at its default; the uses are still stored.
  if (auto cwd = canonical_dir(request.run.cwd)) checked.cwd = *cwd;
  const auto rules = packs::active();
  const auto analysis = shell_risk::analyze_with_providers(*rules, request.run.command, request.run.purpose, {}, {});
  // Holds pointers to the local `checked` and to the request, so it must not outlive this call.
  UseRecord use{&checked, &request, stored_kind(action_kind::classify(request.run.command, analysis)),
                vault::usage::UseOutcome::Refused, vault::usage::UseDecider::Rule, "", std::nullopt};
  store_uses(vault, use);
}

Expected<std::size_t, std::string> save_answer(vault::Vault& vault, const Checked& checked,
                                               const approvals::ProjectChoice& choice, std::string_view answered_on,
                                               const std::vector<std::string>& run_hosts) {
  // Tested before the first write, so a changed project stores nothing at all.
  if (!checked.project || checked.project->key != choice.project.key) {
    return std::unexpected(
        std::string("The project changed while Tovrel checked this run. Nothing was saved. The command did not run."));
  }
  std::size_t stored = 0;
  const vault::ProjectRef project{checked.project->key, checked.project->label};
  for (std::size_t i = 0; i < std::min(checked.items.size(), checked.facts.size()); ++i) {
    const auto& facts = checked.facts[i];
    // Without the production choice, production items are passed over: one production and one
    // other item store one answer. With it both are stored, and only the production item's answer
    // is marked as production.
    if (!choice.production && facts.production) continue;
    std::vector<std::string> hosts = run_hosts;
    hosts.insert(hosts.end(), facts.hosts.begin(), facts.hosts.end());
    // An item without a code always covers the value. One with a code covers it only if this run
    // was authorized for the value; otherwise `known_item` later turns the answer down for a run
    // that needs the stored secret.
    const bool includes_value = checked.authorizations[i].includes_value || !facts.includes_code;
    auto id = vault.store_answer(static_cast<std::int64_t>(checked.items[i]), project, choice.action,
                                 choice.production && facts.production, answered_on.empty() ? "this computer" : answered_on,
                                 hosts, facts.includes_code, includes_value);
    // A failed store is skipped without an error, so the count can be lower than the number of
    // items, even 0.
    if (id) ++stored;
  }
  return stored;
}

// A device name wins over the channel. The empty result means neither is known, and `save_answer`
// stores that as "this computer".
std::string answered_on_of(std::uint8_t channel, const std::optional<std::string>& device) {
  if (device && *device == "iPhone") return "iPhone";
  if (device && !device->empty()) return *device;
  if (channel != approvals::kNoChannel) return "this computer";
  return "";
}

void log_decision(const vault::SharedVaultSlot& slot, std::span<const std::uint64_t> items, decision_log::Line line) {
  const auto target = decision_log::target();
  if (!target) return;
  // The explanation is taken out here and put back only once masked. If the vault is not usable or
  // the values cannot be read, the line is logged without it.
  std::string why = std::exchange(line.why, std::string());
  if (!why.empty()) {
    // Held only while masking; the append below runs after the lock is released.
    auto guard = decide::lock(slot);
    if (auto* vault = slot->usable()) {
      std::vector<std::int64_t> ids;
      for (const auto id : items) ids.push_back(static_cast<std::int64_t>(id));
      if (auto values = vault->secret_values(ids)) {
        const vault::usage::CommandMask mask(std::move(*values));
        line.why = mask.summary(why, kWhyBytes);
      }
    }
  }
  (void)decision_log::append_to(*target, line);
}

}  // namespace tovrel::broker::run
