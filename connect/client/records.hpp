// The answer records of the account service as the client reads them: the account and its
// sign-in, devices, joins and links, the family or team group, vault stores and tunnel
// nodes. Each is read from its field table by the rules of every answer record: an object
// (keys case-sensitive, a key given twice refused, other keys skipped) or an array of the
// fields in their declared order; an absent optional field takes its default; null only
// where a field is optional. The readers check shapes and types, never ids or keys: the
// hosted-account code tests the content after reading.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_fields.hpp"
#include "common/secret.hpp"
#include "relay/records/list_entries.hpp"

namespace tovrel::connect::trust {
// One signed entry of an account's list, in the relay's own record.
using ListEntry = tovrel_relay::api::ListEntry;
}  // namespace tovrel::connect::trust

namespace tovrel::connect::client {

using json::fields::field;
using json::fields::Need;

// ---- devices, joins and links ----

struct DeviceView {
  std::string device_id;
  std::string name;
  std::string platform;  // "mac", "iphone", "linux" or any other word
  std::string public_key;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_seen_at;
  // Filled by the hosted-account code after reading; no JSON carries them.
  std::string fingerprint;
  std::optional<std::string> listed_name;
  bool verified = false;

  static constexpr std::string_view kName = "DeviceView";
  static constexpr auto fields() {
    using M = DeviceView;
    return std::tuple{field("device_id", &M::device_id),   field("name", &M::name),
                      field("platform", &M::platform),     field("public_key", &M::public_key),
                      field("created_at", &M::created_at), field("last_seen_at", &M::last_seen_at, Need::defaulted)};
  }
};

struct Confirmer {
  std::string device_id;
  std::string name;
  std::string public_key;

  static constexpr std::string_view kName = "Confirmer";
  static constexpr auto fields() {
    return std::tuple{field("device_id", &Confirmer::device_id), field("name", &Confirmer::name),
                      field("public_key", &Confirmer::public_key)};
  }
};

struct JoinAnswer {
  std::uint64_t join_id = 0;
  std::string account_id;
  Confirmer confirmer;
  std::uint64_t expires_at = 0;
  std::vector<trust::ListEntry> device_list;

  static constexpr std::string_view kName = "JoinAnswer";
  static constexpr auto fields() {
    using M = JoinAnswer;
    return std::tuple{field("join_id", &M::join_id), field("account_id", &M::account_id),
                      field("confirmer", &M::confirmer), field("expires_at", &M::expires_at),
                      field("device_list", &M::device_list, Need::defaulted)};
  }
};

struct JoinId {
  std::uint64_t join_id = 0;

  static constexpr std::string_view kName = "JoinId";
  static constexpr auto fields() { return std::tuple{field("join_id", &JoinId::join_id)}; }
};

struct LinkAnswer {
  std::uint64_t link_id = 0;
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "LinkAnswer";
  static constexpr auto fields() {
    return std::tuple{field("link_id", &LinkAnswer::link_id), field("expires_at", &LinkAnswer::expires_at)};
  }
};

struct RevokeAnswer {
  std::string device_id;
  std::uint64_t removed_from_stores = 0;

  static constexpr std::string_view kName = "RevokeAnswer";
  static constexpr auto fields() {
    return std::tuple{field("device_id", &RevokeAnswer::device_id),
                      field("removed_from_stores", &RevokeAnswer::removed_from_stores)};
  }
};

struct PendingView {
  std::uint64_t join_id = 0;
  std::uint64_t link_id = 0;
  std::string device_name;
  std::string platform;
  std::string public_key;
  std::string signature;  // empty when absent
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "PendingView";
  static constexpr auto fields() {
    using M = PendingView;
    return std::tuple{field("join_id", &M::join_id),         field("link_id", &M::link_id),
                      field("device_name", &M::device_name), field("platform", &M::platform),
                      field("public_key", &M::public_key),   field("signature", &M::signature, Need::defaulted),
                      field("created_at", &M::created_at),   field("expires_at", &M::expires_at)};
  }
};

// ---- the group ----

struct GroupView {
  std::string group_id;
  std::string kind;   // "family" or "team"
  std::string role;   // "owner", "admin" or "member"
  std::string state;  // "pending" or "active"

  static constexpr std::string_view kName = "GroupView";
  static constexpr auto fields() {
    return std::tuple{field("group_id", &GroupView::group_id), field("kind", &GroupView::kind),
                      field("role", &GroupView::role), field("state", &GroupView::state)};
  }
};

struct GroupMember {
  std::string account_id;
  std::string name;
  std::string role;
  std::string state;
  std::optional<std::uint64_t> joined_at;  // none while pending

  static constexpr std::string_view kName = "GroupMember";
  static constexpr auto fields() {
    using M = GroupMember;
    return std::tuple{field("account_id", &M::account_id), field("name", &M::name), field("role", &M::role),
                      field("state", &M::state), field("joined_at", &M::joined_at, Need::defaulted)};
  }
};

struct GroupDetail {
  std::string group_id;
  std::string kind;
  std::string role;
  std::string owner_account;
  std::vector<GroupMember> members;

  static constexpr std::string_view kName = "GroupDetail";
  static constexpr auto fields() {
    using M = GroupDetail;
    return std::tuple{field("group_id", &M::group_id), field("kind", &M::kind), field("role", &M::role),
                      field("owner_account", &M::owner_account), field("members", &M::members)};
  }
};

struct GroupJoined {
  std::string group_id;
  std::string kind;
  std::string state;
  std::string owner_name;

  static constexpr std::string_view kName = "GroupJoined";
  static constexpr auto fields() {
    return std::tuple{field("group_id", &GroupJoined::group_id), field("kind", &GroupJoined::kind),
                      field("state", &GroupJoined::state), field("owner_name", &GroupJoined::owner_name)};
  }
};

struct MemberRemoved {
  std::string account_id;
  std::uint64_t removed_from_stores = 0;

  static constexpr std::string_view kName = "MemberRemoved";
  static constexpr auto fields() {
    return std::tuple{field("account_id", &MemberRemoved::account_id),
                      field("removed_from_stores", &MemberRemoved::removed_from_stores)};
  }
};

struct InviteAnswer {
  std::uint64_t invite_id = 0;
  std::string url;
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "InviteAnswer";
  static constexpr auto fields() {
    return std::tuple{field("invite_id", &InviteAnswer::invite_id), field("url", &InviteAnswer::url),
                      field("expires_at", &InviteAnswer::expires_at)};
  }
};

// ---- the account and its sign-in ----

struct AccountView {
  std::string account_id;
  std::string name;
  std::optional<std::string> email;
  std::uint64_t created_at = 0;
  std::vector<DeviceView> devices;
  std::optional<GroupView> group;
  std::vector<trust::ListEntry> device_list;
  std::optional<std::string> recovery_key;
  std::optional<std::uint64_t> recovery_rotated_at;
  std::optional<std::string> recovery_rotated_by;
  // Filled by the hosted-account code: whether the device list verified.
  bool verified = false;

  static constexpr std::string_view kName = "AccountView";
  static constexpr auto fields() {
    using M = AccountView;
    return std::tuple{field("account_id", &M::account_id),
                      field("name", &M::name),
                      field("email", &M::email, Need::defaulted),
                      field("created_at", &M::created_at),
                      field("devices", &M::devices),
                      field("group", &M::group, Need::defaulted),
                      field("device_list", &M::device_list, Need::defaulted),
                      field("recovery_key", &M::recovery_key, Need::defaulted),
                      field("recovery_rotated_at", &M::recovery_rotated_at, Need::defaulted),
                      field("recovery_rotated_by", &M::recovery_rotated_by, Need::defaulted)};
  }
};

struct AccountCreated {
  std::string account_id;
  std::string device_id;
  std::uint64_t created_at = 0;

  static constexpr std::string_view kName = "AccountCreated";
  static constexpr auto fields() {
    return std::tuple{field("account_id", &AccountCreated::account_id), field("device_id", &AccountCreated::device_id),
                      field("created_at", &AccountCreated::created_at)};
  }
};

struct AccountDeleted {
  std::string account_id;
  std::uint64_t deleted_stores = 0;

  static constexpr std::string_view kName = "AccountDeleted";
  static constexpr auto fields() {
    return std::tuple{field("account_id", &AccountDeleted::account_id),
                      field("deleted_stores", &AccountDeleted::deleted_stores)};
  }
};

struct RecoverAnswer {
  std::string account_id;
  std::string device_id;
  std::uint64_t deleted_stores = 0;

  static constexpr std::string_view kName = "RecoverAnswer";
  static constexpr auto fields() {
    return std::tuple{field("account_id", &RecoverAnswer::account_id), field("device_id", &RecoverAnswer::device_id),
                      field("deleted_stores", &RecoverAnswer::deleted_stores)};
  }
};

struct RecoveryRotated {
  std::string account_id;
  std::uint64_t rotated_at = 0;
  std::optional<std::string> recovery_key;

  static constexpr std::string_view kName = "RecoveryRotated";
  static constexpr auto fields() {
    return std::tuple{field("account_id", &RecoveryRotated::account_id),
                      field("rotated_at", &RecoveryRotated::rotated_at),
                      field("recovery_key", &RecoveryRotated::recovery_key, Need::defaulted)};
  }
};

// The service's sign-in challenge; its expires_at is skipped like any other key.
struct Challenge {
  std::string nonce;
  std::string origin;

  static constexpr std::string_view kName = "Challenge";
  static constexpr auto fields() {
    return std::tuple{field("nonce", &Challenge::nonce), field("origin", &Challenge::origin)};
  }
};

struct TokenAnswer {
  SecretText token;
  std::uint64_t expires_at = 0;
  std::string account_id;
  std::string device_id;

  static constexpr std::string_view kName = "TokenAnswer";
  static constexpr auto fields() {
    using M = TokenAnswer;
    return std::tuple{field("token", &M::token), field("expires_at", &M::expires_at),
                      field("account_id", &M::account_id), field("device_id", &M::device_id)};
  }
};

// ---- vault stores and tunnel nodes ----

struct StoreDevice {
  std::uint64_t store_device_id = 0;
  std::string device_id;
  std::string account_id;

  static constexpr std::string_view kName = "StoreDevice";
  static constexpr auto fields() {
    return std::tuple{field("store_device_id", &StoreDevice::store_device_id),
                      field("device_id", &StoreDevice::device_id), field("account_id", &StoreDevice::account_id)};
  }
};

struct VaultStoreView {
  std::string team_id;
  std::string vault_id;
  std::string name;
  std::string account_id;  // empty when absent
  std::uint64_t created_at = 0;
  bool shared = false;
  std::vector<StoreDevice> devices;
  std::vector<std::string> voided;  // "void" on the wire: accounts whose share was voided

  static constexpr std::string_view kName = "VaultStoreView";
  static constexpr auto fields() {
    using M = VaultStoreView;
    return std::tuple{field("team_id", &M::team_id),
                      field("vault_id", &M::vault_id),
                      field("name", &M::name),
                      field("account_id", &M::account_id, Need::defaulted),
                      field("created_at", &M::created_at),
                      field("shared", &M::shared),
                      field("devices", &M::devices),
                      field("void", &M::voided, Need::defaulted)};
  }
};

struct VaultDeleted {
  std::string team_id;

  static constexpr std::string_view kName = "VaultDeleted";
  static constexpr auto fields() { return std::tuple{field("team_id", &VaultDeleted::team_id)}; }
};

// Every key must be one of its own, even inside the answer envelope.
struct TunnelNodeView {
  std::string node_id;
  std::string account_id;
  std::string device_id;
  std::string name;
  std::string pin;
  std::string public_name;
  bool online = false;
  std::uint64_t created_at = 0;

  static constexpr std::string_view kName = "TunnelNodeView";
  static constexpr bool kStrict = true;
  static constexpr bool kStrictEverywhere = true;
  static constexpr auto fields() {
    using M = TunnelNodeView;
    return std::tuple{field("node_id", &M::node_id), field("account_id", &M::account_id),
                      field("device_id", &M::device_id), field("name", &M::name),
                      field("pin", &M::pin), field("public_name", &M::public_name),
                      field("online", &M::online), field("created_at", &M::created_at)};
  }
};

}  // namespace tovrel::connect::client
