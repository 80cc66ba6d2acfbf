// The family and team groups of hosted accounts under "/v1/account/group": the caller's
// view of its group, invites made by the owner or an admin, joining with an invite code,
// confirming a pending member, and removing a member or leaving. A departure takes the
// leaving account's devices out of the other members' vault stores and theirs out of its
// own, voids the shares between them and ends their tunnel grants.
//
// Thread-safety: runs on request threads; every write is one directory transaction that
// re-checks what it depends on, and the store removals are applied after the commit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "relay/account_service/accounts.hpp"
#include "relay/group/queries.hpp"
#include "relay/hub/maintenance.hpp"
#include "relay/records_api/groups.hpp"

namespace tovrel_relay::server::group {

// An invite lives a week; a group holds at most this many open ones.
inline constexpr std::uint64_t kInviteSeconds = 604'800;
inline constexpr std::uint64_t kOpenInvites = 20;

struct GroupEndpoint {
  enum Tag : std::uint8_t { view, invite, join, confirm, remove };
  Tag tag = view;
  std::string account_id;  // the member that confirm and remove name
  friend bool operator==(const GroupEndpoint&, const GroupEndpoint&) = default;
};

// The endpoint of a method and the path segments after "/v1/account/group"; not_found
// "No such path." or method_not_allowed for a known path and another method.
RelayResult<GroupEndpoint> route(std::string_view method, std::span<const std::string_view> rest);

// The answer of a group endpoint for the signed-in account, its body read strictly.
RelayResult<tovrel::json::Json> dispatch(account::Accounts& accounts, std::string_view caller,
                                         const GroupEndpoint& endpoint, std::string_view body, std::uint64_t now);

// A new invite code of the group, and the digest under which its invite is kept.
RelayResult<tovrel::SecretText> new_code(std::string_view group_id);
secret::TokenHash code_hash(std::string_view code);

// That account's view as a member of that group; not_found "No such member." otherwise.
RelayResult<api::GroupMemberView> member_view(Connection& conn, std::string_view group_id,
                                              std::string_view account_id);
// Every other member of the group, pending or active, in ascending account id.
RelayResult<std::vector<std::string>> other_accounts(Connection& conn, std::string_view group_id,
                                                     std::string_view account_id);

// The vault-store places that end when `departing` leaves the other members `others`:
// its devices in their stores (counted) and their devices in its stores, each queued for
// removal inside the caller's transaction.
struct GroupRemovals {
  std::vector<hub::PendingRemoval> removals;
  std::uint64_t counted = 0;
};
RelayResult<GroupRemovals> queue_group_store_removals(Connection& conn, std::string_view departing,
                                                      const std::vector<std::string>& others, std::uint64_t now);

tovrel::Error forbidden(std::string message);
tovrel::Error conflict(std::string message);

// Makes a group of `kind` ("family" or "team") owned by the account, which becomes its
// active owner: the operator's way to open a family or team. The new group's id.
RelayResult<std::string> create_group(store::Store& directory, const audit::Audit& audit,
                                      std::string_view owner_account, std::string_view kind, std::uint64_t now);
// Every group, oldest first, each with its members (account, role, state): what the
// operator lists.
RelayResult<tovrel::json::Json> list_groups(store::Store& directory);

}  // namespace tovrel_relay::server::group
