// Summaries of the item use log for the owner's views (in which projects an agent used
// credentials, which kinds of action it ran and how they ended), and the test for a
// well-formed item uuid named from outside. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/records_usage/usage.hpp"

namespace tovrel::vault::overview {

// One line of the action summary: uses of one kind, how many were allowed and how many
// were not, and their project labels as projects_by_use orders them.
struct ActionUse {
  ActionKind action_kind = ActionKind::Read;
  std::uint64_t allowed = 0;
  std::uint64_t not_allowed = 0;
  std::vector<std::string> projects;
  friend bool operator==(const ActionUse&, const ActionUse&) = default;
};

// One line per action kind among the uses at or after `since`; most allowed first, then
// most not allowed, then the later kind first (delete before read).
std::vector<ActionUse> actions_by_use(std::span<const usage::ItemUse> uses, std::int64_t since);

// The distinct non-empty labels, most frequent first; ties in ascending byte order.
std::vector<std::string> projects_by_use(std::span<const std::string_view> labels);
std::vector<std::string> projects_by_use(std::span<const std::string> labels);

// Exactly 32 characters of "0"-"9" and "a"-"f".
bool valid_item_uuid(std::string_view text);

}  // namespace tovrel::vault::overview
