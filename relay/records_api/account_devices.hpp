// Adding a device to a hosted account through a link, revoking one, recovering the account
// with its recovery key and replacing that key. Request bodies are strict with every key
// required; answers are written whole.
#pragma once

#include <string>
#include <vector>

#include "relay/records_api/accounts.hpp"
#include "relay/records_api/list_entries.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// POST "/v1/account/devices/link": the hash of the link code made for the new device.
struct AccountLinkRequest {
  std::string link_hash;

  static constexpr std::string_view kName = "AccountLinkRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() { return std::tuple{field("link_hash", &AccountLinkRequest::link_hash)}; }
};

// The answer of the device link and the peer link routes.
struct AccountLinkCreated {
  std::uint64_t link_id = 0;
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "AccountLinkCreated";
  static constexpr auto fields() {
    return std::tuple{field("link_id", &AccountLinkCreated::link_id),
                      field("expires_at", &AccountLinkCreated::expires_at)};
  }
};

// POST "/v1/account/devices/join". The relay also writes it compact, to hash it.
struct AccountJoin {
  std::string account_id;
  std::string link_hash;
  std::string device_name;
  Platform platform = Platform::mac;
  std::string public_key;
  std::string signature;

  static constexpr std::string_view kName = "AccountJoin";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = AccountJoin;
    return std::tuple{field("account_id", &M::account_id),   field("link_hash", &M::link_hash),
                      field("device_name", &M::device_name), field("platform", &M::platform),
                      field("public_key", &M::public_key),   field("signature", &M::signature)};
  }
};

// The device that opened the link and is to confirm the join.
struct AccountConfirmer {
  std::string device_id;
  std::string name;
  std::string public_key;

  static constexpr std::string_view kName = "AccountConfirmer";
  static constexpr auto fields() {
    using M = AccountConfirmer;
    return std::tuple{field("device_id", &M::device_id), field("name", &M::name), field("public_key", &M::public_key)};
  }
};

// Written whole; read with the device list defaulted, as the account client reads it.
struct AccountJoined {
  std::uint64_t join_id = 0;
  std::string account_id;
  AccountConfirmer confirmer;
  std::uint64_t expires_at = 0;
  std::vector<ListEntry> device_list;

  static constexpr std::string_view kName = "AccountJoined";
  static constexpr auto fields() {
    using M = AccountJoined;
    return std::tuple{field("join_id", &M::join_id), field("account_id", &M::account_id),
                      field("confirmer", &M::confirmer), field("expires_at", &M::expires_at),
                      field("device_list", &M::device_list, Need::defaulted)};
  }
};

// POST "/v1/account/devices/join/cancel".
struct AccountJoinCancel {
  std::string account_id;
  std::string link_hash;
  std::string public_key;
  std::string signature;

  static constexpr std::string_view kName = "AccountJoinCancel";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = AccountJoinCancel;
    return std::tuple{field("account_id", &M::account_id), field("link_hash", &M::link_hash),
                      field("public_key", &M::public_key), field("signature", &M::signature)};
  }
};

// The answer of a cancelled or refused join.
struct AccountJoinId {
  std::uint64_t join_id = 0;

  static constexpr std::string_view kName = "AccountJoinId";
  static constexpr auto fields() { return std::tuple{field("join_id", &AccountJoinId::join_id)}; }
};

// A row of GET "/v1/account/devices/pending". The client reads any platform word and an
// absent signature as empty.
struct AccountPendingJoin {
  std::uint64_t join_id = 0;
  std::uint64_t link_id = 0;
  std::string device_name;
  std::string platform;  // a `Platform` word as the service writes it
  std::string public_key;
  std::string signature;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "AccountPendingJoin";
  static constexpr auto fields() {
    using M = AccountPendingJoin;
    return std::tuple{field("join_id", &M::join_id),       field("link_id", &M::link_id),
                      field("device_name", &M::device_name), field("platform", &M::platform),
                      field("public_key", &M::public_key),   field("signature", &M::signature, Need::defaulted),
                      field("created_at", &M::created_at),   field("expires_at", &M::expires_at)};
  }
};
using AccountPendingJoins = std::vector<AccountPendingJoin>;

// POST "/v1/account/devices/pending/<join id>/confirm".
struct AccountConfirm {
  std::string public_key;
  std::uint64_t version = 0;  // the new entry's version in the signed list
  std::string statement;

  static constexpr std::string_view kName = "AccountConfirm";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = AccountConfirm;
    return std::tuple{field("public_key", &M::public_key), field("version", &M::version),
                      field("statement", &M::statement)};
  }
};

// DELETE "/v1/account/devices/<device id>".
struct AccountRevoke {
  std::uint64_t version = 0;
  std::string statement;

  static constexpr std::string_view kName = "AccountRevoke";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{field("version", &AccountRevoke::version), field("statement", &AccountRevoke::statement)};
  }
};

struct AccountRevoked {
  std::string device_id;
  std::uint64_t removed_from_stores = 0;

  static constexpr std::string_view kName = "AccountRevoked";
  static constexpr auto fields() {
    return std::tuple{field("device_id", &AccountRevoked::device_id),
                      field("removed_from_stores", &AccountRevoked::removed_from_stores)};
  }
};

// POST "/v1/account/recover". The relay also writes it compact, to hash it.
struct AccountRecover {
  std::string account_id;
  std::string device_name;
  Platform platform = Platform::mac;
  std::string public_key;
  std::string recovery_key;        // replaces the account's current one
  std::string signature;
  std::string recovery_signature;  // Ed25519, by the current recovery key
  std::string statement;

  static constexpr std::string_view kName = "AccountRecover";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = AccountRecover;
    return std::tuple{field("account_id", &M::account_id),
                      field("device_name", &M::device_name),
                      field("platform", &M::platform),
                      field("public_key", &M::public_key),
                      field("recovery_key", &M::recovery_key),
                      field("signature", &M::signature),
                      field("recovery_signature", &M::recovery_signature),
                      field("statement", &M::statement)};
  }
};

struct AccountRecovered {
  std::string account_id;
  std::string device_id;
  std::uint64_t deleted_stores = 0;

  static constexpr std::string_view kName = "AccountRecovered";
  static constexpr auto fields() {
    using M = AccountRecovered;
    return std::tuple{field("account_id", &M::account_id), field("device_id", &M::device_id),
                      field("deleted_stores", &M::deleted_stores)};
  }
};

// POST "/v1/account/recovery".
struct AccountRecoveryRotate {
  std::string previous;
  std::string recovery_key;
  std::string signature;

  static constexpr std::string_view kName = "AccountRecoveryRotate";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = AccountRecoveryRotate;
    return std::tuple{field("previous", &M::previous), field("recovery_key", &M::recovery_key),
                      field("signature", &M::signature)};
  }
};

// The service always writes the new key; the client reads one that is absent or null as none.
struct AccountRecoveryRotated {
  std::string account_id;
  std::uint64_t rotated_at = 0;
  std::optional<std::string> recovery_key;

  static constexpr std::string_view kName = "AccountRecoveryRotated";
  static constexpr auto fields() {
    using M = AccountRecoveryRotated;
    return std::tuple{field("account_id", &M::account_id), field("rotated_at", &M::rotated_at),
                      field("recovery_key", &M::recovery_key, Need::defaulted)};
  }
};

}  // namespace tovrel_relay::api
