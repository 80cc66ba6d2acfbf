// The family and team groups of hosted accounts under "/v1/account/group": making an
// invite, joining with its code, and the answers that show a group, one member, a join
// and a removal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// POST "/v1/account/group/invites".
struct GroupInviteRequest {
  std::string role;  // "member" or "admin"

  static constexpr std::string_view kName = "InviteRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() { return std::tuple{field("role", &GroupInviteRequest::role)}; }
};

// POST "/v1/account/group/join". The code is a bearer secret until the join uses it.
struct GroupJoinRequest {
  SecretText code;

  static constexpr std::string_view kName = "JoinRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() { return std::tuple{field("code", &GroupJoinRequest::code)}; }
};

// The invite link holds the code, so the answer is written only as wiped text.
struct GroupInviteAnswer {
  std::uint64_t invite_id = 0;
  SecretText url;
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "InviteAnswer";
  static constexpr auto fields() {
    using M = GroupInviteAnswer;
    return std::tuple{field("invite_id", &M::invite_id), field("url", &M::url), field("expires_at", &M::expires_at)};
  }
};

struct GroupJoinAnswer {
  std::string group_id;
  std::string kind;
  std::string state;
  std::string owner_name;

  static constexpr std::string_view kName = "JoinAnswer";
  static constexpr auto fields() {
    using M = GroupJoinAnswer;
    return std::tuple{field("group_id", &M::group_id), field("kind", &M::kind), field("state", &M::state),
                      field("owner_name", &M::owner_name)};
  }
};

struct GroupMemberView {
  std::string account_id;
  std::string name;
  std::string role;
  std::string state;
  std::optional<std::uint64_t> joined_at;  // null while pending; may be left out when read

  static constexpr std::string_view kName = "MemberView";
  static constexpr auto fields() {
    using M = GroupMemberView;
    return std::tuple{field("account_id", &M::account_id), field("name", &M::name), field("role", &M::role),
                      field("state", &M::state), field("joined_at", &M::joined_at, Need::defaulted, Emit::null_none)};
  }
};

// GET "/v1/account/group": `role` is the caller's own.
struct GroupView {
  std::string group_id;
  std::string kind;
  std::string role;
  std::string owner_account;
  std::vector<GroupMemberView> members;

  static constexpr std::string_view kName = "GroupView";
  static constexpr auto fields() {
    using M = GroupView;
    return std::tuple{field("group_id", &M::group_id), field("kind", &M::kind), field("role", &M::role),
                      field("owner_account", &M::owner_account), field("members", &M::members)};
  }
};

// DELETE "/v1/account/group/members/{account}".
struct GroupMemberRemoved {
  std::string account_id;
  std::uint64_t removed_from_stores = 0;

  static constexpr std::string_view kName = "RemovedAnswer";
  static constexpr auto fields() {
    return std::tuple{field("account_id", &GroupMemberRemoved::account_id),
                      field("removed_from_stores", &GroupMemberRemoved::removed_from_stores)};
  }
};

}  // namespace tovrel_relay::api
