// The relay's view of a vault's heads (GET "/v1/sync/head"): its current head with the
// chain of heads after the asked version, the devices that may sign them, and each
// device's last receipt. Unknown members are skipped, so a newer relay can add some.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_fields.hpp"

namespace tovrel::sync::relay {

struct ChainEntry {
  std::uint64_t version = 0;
  std::string head;
  std::string signature;

  static constexpr std::string_view kName = "ChainEntry";
  static constexpr auto fields() {
    using json::fields::field;
    return std::tuple{field("version", &ChainEntry::version), field("head", &ChainEntry::head),
                      field("signature", &ChainEntry::signature)};
  }
};

struct Signer {
  std::uint64_t device_id = 0;
  std::string public_key;
  bool removed = false;
  std::optional<std::uint64_t> last_version;  // the last version a removed device may have signed

  static constexpr std::string_view kName = "Signer";
  static constexpr auto fields() {
    using json::fields::field;
    using json::fields::Need;
    return std::tuple{field("device_id", &Signer::device_id), field("public_key", &Signer::public_key),
                      field("removed", &Signer::removed, Need::defaulted),
                      field("last_version", &Signer::last_version, Need::defaulted)};
  }
};

struct Receipt {
  std::uint64_t device_id = 0;
  std::string device_name;
  std::uint64_t version = 0;
  std::uint64_t at = 0;

  static constexpr std::string_view kName = "Receipt";
  static constexpr auto fields() {
    using json::fields::field;
    using json::fields::Need;
    return std::tuple{field("device_id", &Receipt::device_id),
                      field("device_name", &Receipt::device_name, Need::defaulted),
                      field("version", &Receipt::version), field("at", &Receipt::at)};
  }
};

struct HeadView {
  std::uint64_t version = 0;  // 0: the relay holds no copy
  std::optional<std::string> head;
  std::optional<std::string> signature;
  std::vector<ChainEntry> chain;  // oldest first
  std::optional<std::uint64_t> chain_from;
  std::optional<std::uint64_t> kept_from;
  std::vector<Receipt> receipts;
  std::vector<Signer> signers;

  static constexpr std::string_view kName = "HeadView";
  static constexpr auto fields() {
    using json::fields::field;
    using json::fields::Need;
    using M = HeadView;
    return std::tuple{field("version", &M::version),
                      field("head", &M::head, Need::defaulted),
                      field("signature", &M::signature, Need::defaulted),
                      field("chain", &M::chain, Need::defaulted),
                      field("chain_from", &M::chain_from, Need::defaulted),
                      field("kept_from", &M::kept_from, Need::defaulted),
                      field("receipts", &M::receipts, Need::defaulted),
                      field("signers", &M::signers, Need::defaulted)};
  }
};

struct ReceiptBody {
  std::uint64_t version = 0;

  static constexpr std::string_view kName = "ReceiptBody";
  static constexpr auto fields() { return std::tuple{json::fields::field("version", &ReceiptBody::version)}; }
};

}  // namespace tovrel::sync::relay
