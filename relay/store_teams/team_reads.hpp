// Shared reads over one team's store file: items with their collection, an agent's item
// list, grants and names. Each takes a connection that the caller holds (inside the
// store's `tx` or `with`) and never fails on malformed JSON in a column: it falls back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/ids/ids.hpp"
#include "relay/records_api/collections.hpp"

namespace tovrel_relay::server::store {

using Policy = tovrel_relay::api::Policy;
using PolicyMode = tovrel_relay::api::PolicyMode;

struct ItemRow {
  std::uint64_t id = 0;
  std::uint64_t collection_id = 0;
  std::string collection;
  Policy policy;
  std::string name;
  std::string env_name;
  std::string uid;
  std::vector<std::uint8_t> sealed;
  std::optional<std::string> provider;
  std::vector<std::string> hosts;
  std::string environment;
  std::string risk;
  std::string scope;
  std::string reversibility;
  std::uint64_t created_at = 0;
  bool archived = false;
};

// The 16 item columns every item read selects, item `i` joined with collection `c`.
inline constexpr std::string_view kItemColumns =
    "i.id, i.collection_id, c.name, c.policy, i.name, i.env_name, i.uid, i.sealed, i.provider, i.hosts, "
    "i.environment, i.risk, i.scope, i.reversibility, i.created_at, i.archived_at";

error::RelayResult<ItemRow> item_from_row(tovrel::sql::Statement& row);
error::RelayResult<std::optional<ItemRow>> load_item(tovrel::sql::Connection& conn, ids::ItemId item);
error::RelayResult<std::vector<ItemRow>> load_live_items(tovrel::sql::Connection& conn,
                                                         std::optional<ids::CollectionId> collection);
// None when the agent is not limited to a list; an empty list for no such agent.
error::RelayResult<std::optional<std::vector<ids::ItemId>>> agent_items(tovrel::sql::Connection& conn,
                                                                        ids::AgentId agent);
// The compact JSON array of the ids, in order; "[]" for none.
std::string items_text(const std::vector<ids::ItemId>& items);
error::RelayResult<bool> has_grant(tovrel::sql::Connection& conn, ids::MemberId member, ids::CollectionId collection);
error::RelayResult<std::optional<std::string>> member_name(tovrel::sql::Connection& conn, ids::MemberId member);
error::RelayResult<std::string> team_name(tovrel::sql::Connection& conn);

}  // namespace tovrel_relay::server::store
