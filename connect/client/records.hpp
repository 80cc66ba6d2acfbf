// The answer records of the account service as the client reads them: the account and its
// sign-in, devices, joins and links, the family or team group, vault stores and tunnel
// nodes. Each wire shape has one record, the relay's own, which carries the client's
// reading rules (keys it defaults, values it leaves unchecked) and the service's writing
// rules; it is named here by the client's word. `DeviceView` and `AccountView` add to the
// service's records what the hosted-account code fills in after reading. Each is read from
// its field table by the rules of every answer record: an object (keys case-sensitive, a key
// given twice refused, other keys skipped) or an array of the fields in their declared
// order; an absent optional field takes its default; null only where a field is optional.
// The readers check shapes and types, never ids or keys: the hosted-account code tests the
// content after reading.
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

// A device of the account as the hosted-account code holds it: the service's record and
// what the code fills in after reading; no JSON carries these.
struct DeviceView : api::AccountDevice {
  std::string fingerprint;
  std::optional<std::string> listed_name;
  bool verified = false;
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

using InviteAnswer = api::GroupInviteAnswer;

// ---- the account and its sign-in ----

// The account as the hosted-account code holds it: read through the service's own field
// table, with whether the device list verified, which the code fills in.
struct AccountView : api::AccountViewOf<DeviceView> {
  bool verified = false;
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
