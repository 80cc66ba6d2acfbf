// Storing detected credentials: each becomes an ordinary item with a distinct title,
// and with its environment binding, declaration and the source of each declared value,
// its short-lived setting, its folder and, for agent-made items, its origin. A batch is
// one transaction: all or nothing. Not thread-safe (the connection is not).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/detect/detected.hpp"
#include "vault/items_store/items.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::add {

enum class OriginTool : std::uint8_t { Capture, Generate, Save, AskOwner };
// "capture", "generate", "save" or "ask_owner".
std::string_view tool_text(OriginTool tool);

// Who made an agent-made item.
struct ItemOrigin {
  std::string agent_name;
  std::string project_key;
  std::string project_label;  // may be empty
  std::int64_t agent_id = 0;  // 1 or more
  OriginTool tool = OriginTool::Capture;

  // The detail of the item's "created" event, e.g. "Added by claude in Shop (capture).".
  std::string history_detail() const;
};

inline constexpr std::size_t kMaxDetectedHosts = 16;

// The trimmed title, or the first "title 2", "title 3", ... that no item has in any
// letter case; `taken` holds the lower-cased titles of every item.
std::string free_title(std::string_view title, const std::set<std::string>& taken);

// Whether a placeholder of the value's shape carries enough randomness to be minted.
bool placeholder_possible(std::string_view value);

// Adds one credential with everything that belongs to it (inside the caller's transaction).
Result<ItemSummary> add_one(sql::Connection& conn, const detect::Detected& detected, const std::optional<Place>& place,
                            const std::optional<ItemOrigin>& origin);
// add_one for each credential in order; the first error stops the loop.
Result<std::vector<ItemSummary>> add_all_in(sql::Connection& conn, std::span<const detect::Detected> detected,
                                            const std::optional<Place>& place, const std::optional<ItemOrigin>& origin);
// The environment binding step: binding row and "variable" event, or nothing.
Result<void> bind_variable(sql::Connection& conn, std::int64_t item_id, const detect::Detected& detected);
// The item's short-lived setting, switched off.
Result<void> add_short_lived(sql::Connection& conn, std::int64_t item_id, short_lived::ShortLivedKind kind,
                             std::span<const Field> fields);

}  // namespace tovrel::vault::add
