// The relay's side of snapshot sync: the signed head with the chain of heads after a
// version, the devices that signed them and the devices' receipts, and the body of a
// receipt. The records carry the heads, keys and signatures as text; the sync routes make
// and check them.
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
  ids::DeviceId device_id;
  std::uint64_t pushed_at = 0;

  static constexpr std::string_view kName = "SyncChainEntry";
  static constexpr auto fields() {
    using M = SyncChainEntry;
    return std::tuple{
        field("version", &M::version),
        field("head", &M::head),
        field("signature", &M::signature),
        field("device_id", &M::device_id),
        field("pushed_at", &M::pushed_at),
    };
  }
};

struct SyncSigner {
  ids::DeviceId device_id;
  std::string public_key;
  bool removed = false;  // the device or its member has been revoked
  std::optional<std::uint64_t> last_version;

  static constexpr std::string_view kName = "SyncSigner";
  static constexpr auto fields() {
    using M = SyncSigner;
    return std::tuple{
        field("device_id", &M::device_id),
        field("public_key", &M::public_key),
        field("removed", &M::removed, Need::required, Emit::skip_false),
        field("last_version", &M::last_version, Need::required, Emit::skip_none),
    };
  }
};

struct SyncReceipt {
  ids::DeviceId device_id;
  std::string device_name;
  std::uint64_t version = 0;
  std::uint64_t at = 0;

  static constexpr std::string_view kName = "SyncReceipt";
  static constexpr auto fields() {
    using M = SyncReceipt;
    return std::tuple{
        field("device_id", &M::device_id),
        field("device_name", &M::device_name),
        field("version", &M::version),
        field("at", &M::at),
    };
  }
};

// GET "/v1/sync/head" and the answer of a push. `chain_from` is none exactly when `chain`
// is empty.
struct SyncHeadView {
  std::uint64_t version = 0;
  std::optional<std::string> head;
  std::optional<std::string> signature;
  std::optional<ids::DeviceId> device_id;
  std::optional<std::string> device_name;
  std::optional<std::uint64_t> pushed_at;
  std::vector<SyncChainEntry> chain;
  std::optional<std::uint64_t> chain_from;
  std::optional<std::uint64_t> kept_from;
  std::vector<SyncReceipt> receipts;
  std::vector<SyncSigner> signers;

  static constexpr std::string_view kName = "SyncHeadView";
  static constexpr auto fields() {
    using M = SyncHeadView;
    return std::tuple{
        field("version", &M::version),
        field("head", &M::head, Need::required, Emit::skip_none),
        field("signature", &M::signature, Need::required, Emit::skip_none),
        field("device_id", &M::device_id, Need::required, Emit::skip_none),
        field("device_name", &M::device_name, Need::required, Emit::skip_none),
        field("pushed_at", &M::pushed_at, Need::required, Emit::skip_none),
        field("chain", &M::chain),
        field("chain_from", &M::chain_from, Need::required, Emit::skip_none),
        field("kept_from", &M::kept_from, Need::required, Emit::skip_none),
        field("receipts", &M::receipts),
        field("signers", &M::signers, Need::required, Emit::skip_empty),
    };
  }
};

// POST "/v1/sync/receipt": the version that the device now holds.
struct ReceiptRequest {
  std::uint64_t version = 0;

  static constexpr std::string_view kName = "ReceiptRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() { return std::tuple{field("version", &ReceiptRequest::version, Need::required, Emit::never)}; }
};

}  // namespace tovrel_relay::api
