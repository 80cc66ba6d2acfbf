// Remembered owner answers (table owner_answer) and the one normalisation of destination
// host names that the whole system uses to compare hosts.
// Pure functions apart from forget_all, which takes the open connection under the vault
// slot's mutex like every store operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {

// A project as the owner saw it: the key identifies it, the label is shown.
struct ProjectRef {
  std::string key;
  std::string label;
  friend bool operator==(const ProjectRef&, const ProjectRef&) = default;
};

namespace answers {

// Host lists are capped here after normalisation.
inline constexpr std::size_t kMaxHosts = 64;
inline constexpr std::size_t kMaxHostBytes = 253;

// The column list, in order, of every query that reads owner answers.
inline constexpr std::string_view kAnswerColumns =
    "id, item_id, project_key, project_label, action_kind, scope, created_at, answered_on, hosts, "
    "includes_codes, includes_values";

// One owner_answer row as read, before any check.
struct RawAnswer {
  std::int64_t id = 0;
  std::int64_t item_id = 0;
  std::string project_key;
  std::string project_label;
  std::string action_kind;
  std::string scope;
  std::int64_t created_at = 0;
  std::string answered_on;
  std::string hosts;
  bool includes_codes = false;
  bool includes_values = true;
};

struct OwnerAnswer {
  ProjectRef project;
  std::string answered_on;
  std::vector<std::string> hosts;
  std::uint64_t id = 0;
  std::uint64_t item_id = 0;
  std::uint64_t created_at = 0;
  bool production = false;  // scope "production"; false for "project"
  bool includes_codes = false;
  bool includes_values = true;
  ActionKind action_kind = ActionKind::Read;
};

// Reads the eleven columns of `kAnswerColumns` from the current row; a column of the wrong
// type is Storage.
Result<RawAnswer> answer_row(const sql::Statement& row);
Result<OwnerAnswer> parse_answer(const RawAnswer& raw);
// A JSON array of strings; anything else is Storage.
Result<std::vector<std::string>> parse_hosts(std::string_view text);

// The normalised host: trimmed, ASCII lower case, brackets and a single ":port" removed,
// trailing dots removed; absent when empty, over 253 bytes, or holding a character other
// than letters, digits, "*", "-", ".", ":" and "_".
std::optional<std::string> normal_host(std::string_view text);
// Each entry normalised, unusable ones dropped, sorted by bytes, duplicates removed, the
// first 64 kept.
std::vector<std::string> normal_hosts(const std::vector<std::string>& hosts);

// Trimmed text of 1 to `max_bytes` bytes without control characters, or InvalidInput.
Result<std::string> checked(std::string_view text, std::size_t max_bytes);

// Deletes every remembered answer, so that answers from before a restore are not reused.
Status forget_all(sql::Connection& conn);

}  // namespace answers
}  // namespace tovrel::vault
