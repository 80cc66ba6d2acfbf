// Labelled training examples from the vault's decision-log export: only decisions the
// owner made when asked, with a user request, become examples; approvals are balanced
// against denials, the questions the owner's answers leave open are marked for the
// teacher, and everything is split by command into training and validation sets. The
// state text of each example is the text the model reads at run time.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovrel::broker::finetune {

inline constexpr std::string_view kExportSchema = "tovrel-decision-v1";
inline constexpr std::size_t kSameExampleCap = 3;
inline constexpr unsigned kValidationPercent = 20;

struct Example {
  std::string state;
  std::string question;
  std::string instructions;
  std::string command;  // for the split only
  int answer = 0;
  bool teacher = false;
  std::string kind;  // "approval", "denial", "flagged_denial" or "keep"
  friend bool operator==(const Example&, const Example&) = default;
};

struct ExampleStats {
  std::uint64_t lines = 0, owner_decisions = 0, owner_approvals = 0, owner_denials = 0, without_user_request = 0,
                flagged_denials = 0, conflicts = 0, task_match_yes = 0, task_match_no = 0, destroy_yes = 0, keep = 0,
                denial_weight = 0, train = 0, val = 0;
  json::OrderedJson to_json() const;
};

struct Examples {
  std::vector<Example> train;
  std::vector<Example> val;
  ExampleStats stats;
};

// The examples of an export, or the sentence of its first fault.
Expected<Examples, std::string> examples_from_export(std::string_view text);
// One compact JSON object per example, each followed by a line feed.
std::string jsonl(const std::vector<Example>& examples);

}  // namespace tovrel::broker::finetune
