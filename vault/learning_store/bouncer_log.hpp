// The owner's page-by-page view of the bouncer's recorded decisions, and the small pieces
// of decision records that other code shares: the decision word and the model version
// tag inside a decision's policy text. Read-only; Vault operations are declared in
// vault/vault.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/learning_store/learning.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::bouncer_log {

inline constexpr std::size_t kMaxPage = 200;
inline constexpr std::string_view kModelTag = "; model ";

struct LogRow {
  std::uint64_t id = 0;
  std::uint64_t at = 0;
  std::uint64_t agent_id = 0;
  std::string agent_name;
  std::vector<std::uint64_t> items;
  std::string title;
  std::string request;
  std::vector<std::string> command;  // as stored: secret values masked
  std::string note;                  // why it was decided so, when the decision said
  bool asked = false;
  bool allowed = false;
  std::string decided_by;
  std::optional<std::uint64_t> wait_ms;
  std::optional<std::uint64_t> relay_run_id;
  std::string project_label;
  std::string answered_on;
  bool production = false;
};

using learning::LoggedDecision;
Result<LoggedDecision> parse_logged_decision(std::string_view text);

// True when the text is a JSON array holding an object whose "environment" is "production".
bool declares_production(std::string_view declarations);

// The policy text with "; model <version>" appended when the version is valid.
std::string with_model_version(std::string policy, std::optional<std::string_view> version);
// The version after the last "; model " tag, when it is valid.
std::optional<std::string_view> model_version(std::string_view policy);

}  // namespace tovrel::vault::bouncer_log
