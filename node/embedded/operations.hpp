// What the in-process node does inside its teams in the name of each team's owner: the
// owner lookups, the catalogue collection "cloud" that holds the vault's cloud items, and
// the reads behind the node's device list and audit tail. `EmbeddedNode`'s operations
// (operations.cpp) are built from these.
//
// Thread-safety: each function takes the team store's lock for its own reads and writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/backend.hpp"
#include "relay/hub/core.hpp"
#include "relay/principal/principal.hpp"

namespace tovrel_relay::embedded {

// The collection of the vault's cloud catalogue in every team of the node.
inline constexpr std::string_view kCatalogCollection = "cloud";
inline constexpr std::uint32_t kMaxAuditRows = 500;
inline constexpr std::uint32_t kMaxNodeCodeMinutes = 10;

// A relay error as the node reports it: the same code and message.
tovrel::node::NodeError node_error(const error::RelayError& error);

// The first live owner member, as a member without a device; "No such owner." otherwise.
error::RelayResult<server::auth::MemberAuth> owner(server::Core& core);
// The owner's live device (the key holder first, then the lowest id) signed in as itself;
// "No such owner device." otherwise.
error::RelayResult<server::auth::MemberAuth> owner_device(server::Core& core);
// The catalogue collection's id; made with the policy "ask" and granted to the owner when
// the team has none yet.
error::RelayResult<std::uint64_t> ensure_catalog(server::Core& core, const server::auth::MemberAuth& owner,
                                                 std::uint64_t now);
// The ids of the catalogue's live items of those uids, in their order.
error::RelayResult<std::vector<std::uint64_t>> live_ids(server::Core& core, const std::vector<std::string>& uids,
                                                        std::uint64_t catalog);
error::RelayResult<std::vector<tovrel::node::backend::NodeDevice>> team_devices(server::Core& core);
error::RelayResult<std::vector<tovrel::node::backend::AuditRow>> audit_tail(server::Core& core,
                                                                            std::optional<std::uint64_t> run,
                                                                            std::uint32_t limit);

}  // namespace tovrel_relay::embedded
