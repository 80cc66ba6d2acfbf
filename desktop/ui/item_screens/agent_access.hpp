// A credential's agent access on its page: the "Agent Access" disclosure with its summary
// of how agents may use the credential, the agent settings group inside it ("Always ask
// me", the environment, the hosts the bouncer knows, and the rows that open the access
// sheets), the recent uses by agents, the rules from the owner's answers, the environment
// question of a guessed key and the stored bouncer scopes. Loosening a setting goes to the
// owner check; tightening happens at once. Every value is read again each frame.
//
// GUI thread only; every owner-session call runs within the frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/ui/app_host.hpp"
#include "owner/store_session/item_views.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/learning_store/owner_answers.hpp"
#include "vault/records_usage/usage.hpp"

namespace tovrel::desktop::ui::items {

// What the summary rests on; worked out afresh by `of`, kept by nobody.
struct AccessFacts {
  bool archived = false;
  bool needs_review = false;
  bool always_ask = false;
  bool brain_off = false;
  bool declared = false;
  bool production = false;
  bool read_only = false;
  bool has_codes = false;
  bool has_exceptions = false;
  bool has_answers = false;

  // Each read that fails counts as false.
  static AccessFacts of(AppHost& app, const owner::owner_store::OwnerDetails& details);
};
std::string_view base_sentence(const AccessFacts& facts);
std::string access_summary(const AccessFacts& facts);

// The one entry of the detail body: the "Agent Access" disclosure with its summary and,
// while it is open, the agent settings group.
void agent_access(AppHost& app, const owner::owner_store::OwnerDetails& details);

// ---- uses and rules ----
struct UseOutcome {
  int tone = 0;  // 0 green, 1 blue, 2 red, 3 orange
  std::string words;
};
UseOutcome use_outcome(const vault::usage::ItemUse& use);

struct ExceptionRule {
  std::string agent_name;
  vault::exceptions::AgentException exception;
};
struct Rule {
  std::variant<vault::answers::OwnerAnswer, ExceptionRule> value;
  std::string title() const;
};
// The answers newest first, then the "never" and "always ask" exceptions.
std::vector<Rule> rules_of(AppHost& app, std::uint64_t item);
std::string answer_line(const vault::answers::OwnerAnswer& answer, std::uint64_t now);
std::string_view action_words(vault::ActionKind kind);

void agent_use_group(AppHost& app, std::uint64_t item);
void rules_group(AppHost& app, std::uint64_t item);

// ---- settings ----
// The text with its first character upper-cased.
std::string title_case(std::string_view text);
// Known hosts of the declared provider, placeholder hosts and the host field, normalised,
// sorted, once each.
std::vector<std::string> bouncer_hosts(AppHost& app, std::uint64_t item);
// Sets the credential's environment: at once for production, through the owner check
// otherwise; without a declaration it opens the declaration sheet with that environment.
void set_environment(AppHost& app, const owner::owner_store::OwnerDetails& details, vault::agents::Environment env);
void agent_settings_group(AppHost& app, const owner::owner_store::OwnerDetails& details);

// ---- environment question and stored scopes ----
void environment_question(AppHost& app, const owner::owner_store::OwnerDetails& details);
void evaluation_scopes_group(AppHost& app, std::uint64_t item);

}  // namespace tovrel::desktop::ui::items
