// The learning folder holds what the broker learns from the owner: remembered request
// patterns and answers, the command patterns under them, and declaration corrections.
//
// What the run road remembers of the owner's answers: the request pattern under which
// owner approvals of one exact kind of run are counted, the lookup of a remembered
// pattern (it applies after three approvals, while used within 30 days, never while
// blocked), the offer to remember shown with an owner question, and the decision entries
// of decided and refused runs.
//
// Pure apart from `lookup` and `remember`, which take the open vault under the caller's
// hold of the vault slot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "broker/approval_queue/queue.hpp"
#include "broker/bouncer_model/client.hpp"
#include "broker/bouncer_model/model_step.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/learning_store/learning.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::broker::learning {

inline constexpr std::uint32_t kNeededApprovals = 3;
inline constexpr std::string_view kModelLabel = "tovrel-bouncer-v9";

struct RequestPattern {
  std::string project_dir;
  std::vector<std::uint64_t> items;  // sorted, each once
  std::string policy;
  std::string cwd_rel;
  std::string template_text;
  std::uint64_t agent_id = 0;
  std::string display;

  vault::learning::PatternKey key() const;
};

struct PatternInput {
  std::filesystem::path project_dir;
  std::filesystem::path cwd;
  std::string cwd_rel;
  std::vector<std::uint64_t> items;  // request order
  std::vector<std::optional<vault::agents::Declaration>> declarations;  // one per item
  std::string extra;
  std::uint64_t agent_id = 0;
};

// Nothing when the command cannot be generalised.
std::optional<RequestPattern> request_pattern(std::span<const std::string> argv, const PatternInput& input);
// "id=project/environment/risk/scope/reversibility" (or "id=none") per item, sorted,
// joined with ";", then "|" and the trimmed extra text.
std::string policy(std::span<const std::uint64_t> items,
                   std::span<const std::optional<vault::agents::Declaration>> declarations, std::string_view extra);

struct LearningState {
  bool matched = false;
  std::int64_t pattern_id = 0;
  std::optional<std::string> display;
  double task_match = bouncer::kDefaultTaskMatch;
  std::uint32_t approvals = 0;
  bool blocked = false;

  // The offer to remember this run's pattern, unless the run goes to the owner whatever
  // the model says, is excluded, or its pattern is blocked.
  std::optional<approvals::RememberOffer> offer(const std::optional<RequestPattern>& pattern,
                                                const bouncer::ModelStepInput& facts, bool excluded) const;
};

// The calibrated task-match level and what the vault remembers for the pattern.
LearningState lookup(vault::Vault& vault, const std::optional<RequestPattern>& pattern, std::uint64_t now);
// Counts one owner approval of the pattern; failures change nothing the run answers.
void remember(vault::Vault& vault, const RequestPattern& pattern, std::uint64_t now);
// Unix seconds; 0 before 1970.
std::uint64_t now();

// "tovrel-bouncer-v9; task_match 0.75" with the level held to 0.50 .. 0.80.
std::string policy_label(double task_match);

struct RuleDenial {
  std::string agent_name;
  std::vector<std::uint64_t> items;
  std::string user_request;
  std::vector<std::string> command;
  std::string purpose;
  std::string message;
  std::uint64_t at = 0;
  std::uint64_t agent_id = 0;
  vault::learning::UserRequestSource source = vault::learning::UserRequestSource::None;

  vault::learning::DecisionEntry entry() const;
};

// How a decided run ended, as its decision entry records it.
enum class RunOutcome : std::uint8_t {
  Model, Pattern, Answer, Approved, ApprovedRemembered, ApprovedGranted, Denied, NoAnswer
};

struct LoggedRequest {
  std::string agent_name;
  std::string user_request;
  std::vector<std::string> command;
  std::string purpose;
  std::vector<std::string> env_names;
  std::uint64_t at = 0;
  std::uint64_t agent_id = 0;
  std::optional<RequestPattern> pattern;
  double task_match = bouncer::kDefaultTaskMatch;
  std::filesystem::path project_dir;
  std::string cwd_rel;
  std::vector<std::uint64_t> items;
  std::vector<std::optional<vault::agents::Declaration>> declarations;
  std::string instruction;
  std::vector<std::string> rule_flags;
  bool known_safe = false;
  std::optional<bouncer::BouncerVerdict> reply;
  vault::learning::UserRequestSource source = vault::learning::UserRequestSource::None;
  bool grant_asks = false;

  vault::learning::DecisionEntry entry(RunOutcome outcome, std::string_view note) const;
};

}  // namespace tovrel::broker::learning
