// A team's collections and their policies: creating a collection, replacing its policy and
// listing what the caller may see (members only the collections they hold a live grant
// for). Names and instructions pass the audit masker before they are stored.
//
// Thread-safety: runs on the request's thread; each change is one store transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/principal/principal.hpp"
#include "relay/records_api/collections.hpp"

namespace tovrel_relay::server::admin {

using error::RelayResult;
using tovrel::json::Json;
using tovrel::sql::Connection;

// The policy with its rule normalised and its instruction masked.
RelayResult<api::Policy> checked_policy(const Core& core, const api::Policy& policy);
// The compact text a collection row stores.
RelayResult<std::string> policy_json(const api::Policy& policy);
// One collection with its live item count; none when no row has the id.
RelayResult<std::optional<api::CollectionView>> collection_view(Connection& conn, std::uint64_t id);
// The columns id, name, policy text, created_at and live item count of a collection read.
api::CollectionView collection_from_row(const tovrel::sql::Statement& row);

// POST "/v1/collections".
RelayResult<Json> collection_create(Core& core, const auth::MemberAuth& caller, const api::CollectionCreate& body,
                                    std::uint64_t now);
// PUT "/v1/collections/{n}/policy".
RelayResult<Json> policy_put(Core& core, const auth::MemberAuth& caller, std::uint64_t collection,
                             const api::Policy& body, std::uint64_t now);
// GET "/v1/collections".
RelayResult<Json> collection_list(Core& core, const auth::MemberAuth& caller);

}  // namespace tovrel_relay::server::admin
