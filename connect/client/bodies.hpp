// The request bodies that the account-service client sends, in their wire form: compact
// JSON objects whose keys are always written, in the order declared here. Every record
// borrows its texts from the caller for the length of one request.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "common/json_fields.hpp"

namespace tovrel::connect::client {

using json::fields::field;

struct RegisterNode {
  std::string_view name;
  std::string_view pin;

  static constexpr std::string_view kName = "RegisterNode";
  static constexpr auto fields() { return std::tuple{field("name", &RegisterNode::name), field("pin", &RegisterNode::pin)}; }
};

struct CreateAccount {
  std::string_view account_id;
  std::string_view name;
  std::string_view device_name;
  std::string_view platform;
  std::string_view public_key;
  std::string_view recovery_key;
  std::string_view signature;
  std::string_view statement;

  static constexpr std::string_view kName = "CreateAccount";
  static constexpr auto fields() {
    using M = CreateAccount;
    return std::tuple{field("account_id", &M::account_id),     field("name", &M::name),
                      field("device_name", &M::device_name),   field("platform", &M::platform),
                      field("public_key", &M::public_key),     field("recovery_key", &M::recovery_key),
                      field("signature", &M::signature),       field("statement", &M::statement)};
  }
};

struct ChallengeRequest {
  std::string_view account_id;
  std::string_view public_key;

  static constexpr std::string_view kName = "ChallengeRequest";
  static constexpr auto fields() {
    return std::tuple{field("account_id", &ChallengeRequest::account_id),
                      field("public_key", &ChallengeRequest::public_key)};
  }
};

struct TokenRequest {
  std::string_view account_id;
  std::string_view public_key;
  std::string_view nonce;  // as the challenge gave it
  std::string_view signature;

  static constexpr std::string_view kName = "TokenRequest";
  static constexpr auto fields() {
    using M = TokenRequest;
    return std::tuple{field("account_id", &M::account_id), field("public_key", &M::public_key),
                      field("nonce", &M::nonce), field("signature", &M::signature)};
  }
};

struct LinkRequest {
  std::string_view link_hash;

  static constexpr std::string_view kName = "LinkRequest";
  static constexpr auto fields() { return std::tuple{field("link_hash", &LinkRequest::link_hash)}; }
};

// A signed change of the account's device list: the list's version after it and its entry.
struct ConfirmRequest {
  std::string_view public_key;
  std::uint64_t version = 0;
  std::string_view statement;

  static constexpr std::string_view kName = "ConfirmRequest";
  static constexpr auto fields() {
    using M = ConfirmRequest;
    return std::tuple{field("public_key", &M::public_key), field("version", &M::version),
                      field("statement", &M::statement)};
  }
};

struct RevokeRequest {
  std::uint64_t version = 0;
  std::string_view statement;

  static constexpr std::string_view kName = "RevokeRequest";
  static constexpr auto fields() {
    return std::tuple{field("version", &RevokeRequest::version), field("statement", &RevokeRequest::statement)};
  }
};

struct JoinBody {
  std::string_view account_id;
  std::string_view link_hash;
  std::string_view device_name;
  std::string_view platform;
  std::string_view public_key;
  std::string_view signature;

  static constexpr std::string_view kName = "JoinBody";
  static constexpr auto fields() {
    using M = JoinBody;
    return std::tuple{field("account_id", &M::account_id),   field("link_hash", &M::link_hash),
                      field("device_name", &M::device_name), field("platform", &M::platform),
                      field("public_key", &M::public_key),   field("signature", &M::signature)};
  }
};

struct JoinCancel {
  std::string_view account_id;
  std::string_view link_hash;
  std::string_view public_key;
  std::string_view signature;

  static constexpr std::string_view kName = "JoinCancel";
  static constexpr auto fields() {
    using M = JoinCancel;
    return std::tuple{field("account_id", &M::account_id), field("link_hash", &M::link_hash),
                      field("public_key", &M::public_key), field("signature", &M::signature)};
  }
};

struct VaultCreate {
  std::string_view vault_id;
  std::string_view name;
  std::string_view team_id;
  std::uint64_t version = 0;
  std::string_view statement;

  static constexpr std::string_view kName = "VaultCreate";
  static constexpr auto fields() {
    using M = VaultCreate;
    return std::tuple{field("vault_id", &M::vault_id), field("name", &M::name), field("team_id", &M::team_id),
                      field("version", &M::version), field("statement", &M::statement)};
  }
};

struct StoreDeviceRequest {
  std::string_view device_id;
  std::string_view public_key;

  static constexpr std::string_view kName = "StoreDeviceRequest";
  static constexpr auto fields() {
    return std::tuple{field("device_id", &StoreDeviceRequest::device_id),
                      field("public_key", &StoreDeviceRequest::public_key)};
  }
};

struct RecoverBody {
  std::string_view account_id;
  std::string_view device_name;
  std::string_view platform;
  std::string_view public_key;
  std::string_view recovery_key;
  std::string_view signature;
  std::string_view recovery_signature;
  std::string_view statement;

  static constexpr std::string_view kName = "RecoverBody";
  static constexpr auto fields() {
    using M = RecoverBody;
    return std::tuple{field("account_id", &M::account_id),       field("device_name", &M::device_name),
                      field("platform", &M::platform),           field("public_key", &M::public_key),
                      field("recovery_key", &M::recovery_key),   field("signature", &M::signature),
                      field("recovery_signature", &M::recovery_signature), field("statement", &M::statement)};
  }
};

struct InviteRequest {
  std::string_view role;

  static constexpr std::string_view kName = "InviteRequest";
  static constexpr auto fields() { return std::tuple{field("role", &InviteRequest::role)}; }
};

struct GroupJoinRequest {
  std::string_view code;

  static constexpr std::string_view kName = "GroupJoinRequest";
  static constexpr auto fields() { return std::tuple{field("code", &GroupJoinRequest::code)}; }
};

struct RecoveryRotate {
  std::string_view previous;
  std::string_view recovery_key;
  std::string_view signature;

  static constexpr std::string_view kName = "RecoveryRotate";
  static constexpr auto fields() {
    return std::tuple{field("previous", &RecoveryRotate::previous), field("recovery_key", &RecoveryRotate::recovery_key),
                      field("signature", &RecoveryRotate::signature)};
  }
};

}  // namespace tovrel::connect::client
