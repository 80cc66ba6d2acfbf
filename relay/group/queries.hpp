// The account service's questions about family and team groups, answered from the
// directory's group tables: an account's group, whether two accounts are active members of
// one group, whether a group holds its owner's account back from deletion, and the
// removal of a deleted account from every group.
//
// Every function reads a directory connection or store the caller hands over; none keeps
// state. Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/account_service/accounts.hpp"

namespace tovrel_relay::server::group {

using error::RelayResult;
using error::RelayStatus;
using tovrel::sql::Connection;

// An account's membership joined with its group.
struct Member {
  std::string group_id;
  std::string kind;
  std::string owner_account;
  std::string role;
  std::string state;
};

RelayResult<std::optional<Member>> membership(Connection& conn, std::string_view account_id);
// True only when both accounts are active members of one group.
RelayResult<bool> same_active_group(Connection& conn, std::string_view a, std::string_view b);
// The group's members in state "active".
RelayResult<std::uint64_t> active_count(Connection& conn, std::string_view group_id);
// Clears the groups the account owns (their members' group, invites, memberships and the
// groups themselves) and its own membership; the first failure ends it.
RelayStatus forget_account(Connection& conn, std::string_view account_id);

class DirectoryGroups final : public account::Groups {
 public:
  RelayResult<std::optional<api::AccountGroup>> group_of(store::Store& directory,
                                                         std::string_view account_id) const override;
  RelayResult<bool> share_group(store::Store& directory, std::string_view a, std::string_view b) const override;
  RelayResult<bool> share_group_on(Connection& conn, std::string_view a, std::string_view b) const override;
  RelayResult<bool> blocks_deletion(store::Store& directory, std::string_view account_id) const override;
  RelayStatus forget_account(Connection& conn, std::string_view account_id) const override;
};

}  // namespace tovrel_relay::server::group
