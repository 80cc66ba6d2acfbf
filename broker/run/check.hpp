// The checks of a run's items against what the owner set up (grants and exceptions,
// review and archive state, one-time code fields, process bindings, temporary
// credentials, declarations, the project of the folder), giving the `Checked` record that
// every later step of the run uses, or one refusal. Also the item-use records of a run.
//
// Runs on the request's thread with the vault slot's lock held by the caller; nothing
// here asks the owner or the model, and `check_inner` writes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "broker/access_once/requests.hpp"
#include "broker/run/run.hpp"
#include "broker/shell_risk/segment.hpp"
#include "questions/approval_records/project.hpp"
#include "vault/access/access_once.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/agent_records/run_bindings.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/learning_store/owner_answers.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::run {

struct Refusal {
  std::string code;
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct ItemAuthorization {
  vault::agents::EnvBinding binding;
  std::optional<std::string> code_field;
  bool includes_value = false;
  std::uint64_t revision = 0;
  std::optional<vault::agents::Declaration> declaration;
  vault::policy::DeclarationSources sources;
  std::optional<std::string> provider;
  vault::exceptions::Standing standing = vault::exceptions::Standing::Normal;
  bool always_ask = false;
  std::optional<std::string> host_field;
};

struct ItemFacts {
  std::string title;
  std::vector<std::string> hosts;
  std::optional<std::string> project_mismatch;
  bool includes_code = false;
  bool always_ask = false;
  bool needs_certain_kind = false;
  bool production = false;
  bool default_production = false;
  vault::exceptions::Standing standing = vault::exceptions::Standing::Normal;
};

struct Checked {
  vault::agents::AgentSummary agent;
  vault::Epoch vault_epoch{};
  std::filesystem::path vault_path;
  std::filesystem::path cwd;
  std::optional<project::Project> project;
  std::string cwd_rel = ".";
  std::vector<std::uint64_t> items;
  std::vector<ItemAuthorization> authorizations;
  std::vector<ItemFacts> facts;
  std::vector<std::optional<vault::agents::Declaration>> model_declarations;
  std::vector<std::string> env_names;
  std::vector<std::string> placeholder_env_names;
  std::vector<shell_risk::ProviderHosts> provider_hosts;
  // The extra bindings of each item (for example a key id beside its secret key).
  std::vector<std::vector<vault::agents::EnvBinding>> extra_bindings;
};

// What a browser fill adds to the checks: its site check, giving a refusal message.
struct FillSite {
  std::function<std::optional<std::string>(vault::Vault&)> validate_site;
};

struct CheckInputs {
  const RunRequest* request = nullptr;
  const vault::agents::AgentSummary* agent = nullptr;
  const FillSite* fill = nullptr;
  // The project of a folder; none when the broker has no project finder.
  access_once::ProjectOf project_of;
};

[[nodiscard]] std::expected<Checked, Refusal> check_inner(vault::Vault& vault, const CheckInputs& inputs);

// The canonical form of an existing directory, else none.
std::optional<std::filesystem::path> canonical_dir(const std::filesystem::path& path);
// canonical_dir of HOME when it is set and not empty.
std::optional<std::filesystem::path> home_dir();

// The code variable of an item: "TOVREL_ITEM_{}_OTP".
std::string code_variable(std::uint64_t item_id);

// Whether a declared project names the run's project (by path or by reduced name).
bool project_matches(std::string_view declared, const project::Project& project);

struct UseRecord {
  const Checked* checked = nullptr;
  const RunRequest* request = nullptr;
  vault::ActionKind action = vault::ActionKind::Read;
  vault::usage::UseOutcome outcome = vault::usage::UseOutcome::Allowed;
  vault::usage::UseDecider decided_by = vault::usage::UseDecider::Rule;
  std::string answered_on;
  std::optional<std::int64_t> decision_log_id;
};

// One item-use row per item of the run that still exists; failures are skipped.
void store_uses(vault::Vault& vault, const UseRecord& use);

}  // namespace tovrel::broker::run
