// The request bodies that the account-service client sends: the relay's own request
// records, named here by the client's words, so that the client writes each body by the
// same field table the service reads it with (compact JSON, every key, in declared order).
// Plain values; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "relay/records_api/account_devices.hpp"
#include "relay/records_api/accounts.hpp"
#include "relay/records_api/groups.hpp"
#include "relay/records_api/tunnel.hpp"
#include "relay/records_api/vault_stores.hpp"

namespace tovrel::connect::client {

namespace api = tovrel_relay::api;

using RegisterNode = api::TunnelNodeRegister;
using CreateAccount = api::AccountCreate;
using ChallengeRequest = api::AccountChallengeRequest;
using TokenRequest = api::AccountTokenRequest;
using LinkRequest = api::AccountLinkRequest;
// A signed change of the account's device list: the list's version after it and its entry.
using ConfirmRequest = api::AccountConfirm;
using RevokeRequest = api::AccountRevoke;
using JoinBody = api::AccountJoin;
using JoinCancel = api::AccountJoinCancel;
using VaultCreate = api::VaultStoreCreate;
using StoreDeviceRequest = api::StoreDeviceAdd;
using RecoverBody = api::AccountRecover;
using InviteRequest = api::GroupInviteRequest;
using GroupJoinRequest = api::GroupJoinRequest;
using RecoveryRotate = api::AccountRecoveryRotate;

// The platform whose word `text` is ("mac", "iphone" or "linux"), or none.
inline std::optional<api::Platform> platform_of(std::string_view text) { return api::parse_platform(text); }

}  // namespace tovrel::connect::client
