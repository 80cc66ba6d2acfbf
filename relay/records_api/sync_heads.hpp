// Snapshot sync's records, one each for the relay's sync routes and relay sync's client
// (sync/relay_client): the signed head with the chain of heads after a version, the
// devices that signed them and the devices' receipts, the body of a receipt, and the
// answer of deleting the copy. The records carry the heads, keys and signatures as text;
// the sync routes make and check them. Only the relay writes the head view and only
// clients read it, so it carries both rules: the relay's writing (`Emit::`, keys in byte order) and the client's reading (keys
// it does not list are skipped, so a newer relay can add some; every key but `version`
// may be left out; device ids are plain numbers, taken as they stand).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

struct SyncChainEntry {
  std::uint64_t version = 0;
  std::string head;
  std::string signature;
  std::uint64_t device_id = 0;
  std::uint64_t pushed_at = 0;

  static constexpr std::string_view kName = "SyncChainEntry";
  static constexpr auto fields() {
    using M = SyncChainEntry;
    return std::tuple{
        field("version", &M::version),
        field("head", &M::head),
        field("signature", &M::signature),
        field("device_id", &M::device_id, Need::defaulted),
        field("pushed_at", &M::pushed_at, Need::defaulted),
    };
  }
};

struct SyncSigner {
  std::uint64_t device_id = 0;
  std::string public_key;
  bool removed = false;  // the device or its member has been revoked
  std::optional<std::uint64_t> last_version;  // the last version a removed device may have signed

  static constexpr std::string_view kName = "SyncSigner";
  static constexpr auto fields() {
    using M = SyncSigner;
    return std::tuple{
        field("device_id", &M::device_id),
        field("public_key", &M::public_key),
        field("removed", &M::removed, Need::defaulted, Emit::skip_false),
        field("last_version", &M::last_version, Need::defaulted, Emit::skip_none),
    };
  }
};

struct SyncReceipt {
  std::uint64_t device_id = 0;
  std::string device_name;
  std::uint64_t version = 0;
  std::uint64_t at = 0;

  static constexpr std::string_view kName = "SyncReceipt";
  static constexpr auto fields() {
    using M = SyncReceipt;
    return std::tuple{
        field("device_id", &M::device_id),
        field("device_name", &M::device_name, Need::defaulted),
        field("version", &M::version),
        field("at", &M::at),
    };
  }
};

// GET "/v1/sync/head" and the answer of a push. `chain_from` is none exactly when `chain`
// is empty.
struct SyncHeadView {
  std::uint64_t version = 0;  // 0: the relay holds no copy
  std::optional<std::string> head;
  std::optional<std::string> signature;
  std::optional<std::uint64_t> device_id;  // of the device that pushed the head
  std::optional<std::string> device_name;
  std::optional<std::uint64_t> pushed_at;
  std::vector<SyncChainEntry> chain;  // oldest first
  std::optional<std::uint64_t> chain_from;
  std::optional<std::uint64_t> kept_from;
  std::vector<SyncReceipt> receipts;
  std::vector<SyncSigner> signers;

  static constexpr std::string_view kName = "SyncHeadView";
  static constexpr auto fields() {
    using M = SyncHeadView;
    return std::tuple{
        field("version", &M::version),
        field("head", &M::head, Need::defaulted, Emit::skip_none),
        field("signature", &M::signature, Need::defaulted, Emit::skip_none),
        field("device_id", &M::device_id, Need::defaulted, Emit::skip_none),
        field("device_name", &M::device_name, Need::defaulted, Emit::skip_none),
        field("pushed_at", &M::pushed_at, Need::defaulted, Emit::skip_none),
        field("chain", &M::chain, Need::defaulted),
        field("chain_from", &M::chain_from, Need::defaulted, Emit::skip_none),
        field("kept_from", &M::kept_from, Need::defaulted, Emit::skip_none),
        field("receipts", &M::receipts, Need::defaulted),
        field("signers", &M::signers, Need::defaulted, Emit::skip_empty),
    };
  }
};

// POST "/v1/sync/receipt": the version that the device now holds.
struct ReceiptRequest {
  std::uint64_t version = 0;

  static constexpr std::string_view kName = "ReceiptRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() { return std::tuple{field("version", &ReceiptRequest::version)}; }
};

// The answer of DELETE "/v1/sync": the version the relay's copy had (0: it held none).
struct SyncDeleted {
  std::uint64_t last_version = 0;

  static constexpr std::string_view kName = "SyncDeleted";
  static constexpr auto fields() { return std::tuple{field("last_version", &SyncDeleted::last_version)}; }
};

}  // namespace tovrel_relay::api
