// The answer records of the account service as the client reads them: the account and its
// sign-in, devices, joins and links, the family or team group, vault stores and tunnel
// nodes. A shape the service writes as the client reads it is the relay's own record,
// named here by the client's word; the records defined here read more leniently than the
// service writes (other platforms, keys an older service leaves out) or carry what the
// hosted-account code fills in after reading. Each is read from its field table by the rules of every answer record: an object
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
#include "relay/records_api/account_devices.hpp"
#include "relay/records_api/accounts.hpp"
#include "relay/records_api/enrolment.hpp"
#include "relay/records_api/groups.hpp"
#include "relay/records_api/list_entries.hpp"
#include "relay/records_api/tunnel.hpp"
#include "relay/records_api/vault_stores.hpp"

namespace tovrel::connect::trust {
// One signed entry of an account's list, in the relay's own record.
using ListEntry = tovrel_relay::api::ListEntry;
}  // namespace tovrel::connect::trust

namespace tovrel::connect::client {

using json::fields::field;
using json::fields::Need;
namespace api = tovrel_relay::api;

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

using Confirmer = tovrel_relay::api::AccountConfirmer;

using JoinAnswer = tovrel_relay::api::AccountJoined;

using JoinId = tovrel_relay::api::AccountJoinId;

using LinkAnswer = tovrel_relay::api::AccountLinkCreated;

using RevokeAnswer = tovrel_relay::api::AccountRevoked;

// ---- the group ----

using GroupView = tovrel_relay::api::AccountGroup;

using GroupMember = tovrel_relay::api::GroupMemberView;

using GroupDetail = tovrel_relay::api::GroupView;

using GroupJoined = tovrel_relay::api::GroupJoinAnswer;

using MemberRemoved = tovrel_relay::api::GroupMemberRemoved;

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

using AccountCreated = tovrel_relay::api::AccountCreated;

using AccountDeleted = tovrel_relay::api::AccountDeleted;

using RecoverAnswer = tovrel_relay::api::AccountRecovered;

// The service's sign-in challenge.
using Challenge = tovrel_relay::api::Challenge;

// ---- vault stores and tunnel nodes ----

using StoreDevice = tovrel_relay::api::StoreDevice;

using VaultStoreView = tovrel_relay::api::VaultStoreView;

using TunnelNodeView = tovrel_relay::api::TunnelNodeView;

}  // namespace tovrel::connect::client
