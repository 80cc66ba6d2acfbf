// Forgetting remembered command patterns when the agents or items they name go away,
// or when a restored copy must not reuse approvals given before the restore. Runs inside
// the caller's transaction.
#pragma once

#include <cstdint>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::learning {

Status forget_agent(sql::Connection& conn, std::int64_t agent_id);
Status forget_all_patterns(sql::Connection& conn);
// Deletes every pattern whose item list (a JSON array of ids) names the item; an item
// list that does not parse is Storage and nothing is deleted.
Status forget_item(sql::Connection& conn, std::int64_t item_id);

}  // namespace tovrel::vault::learning

namespace tovrel::vault::suggestions {
// Deletes the item's suggestion outcomes. Runs inside the caller's transaction.
Status forget_item(sql::Connection& conn, std::int64_t item_id);
}  // namespace tovrel::vault::suggestions
