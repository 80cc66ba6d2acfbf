// Which device keys may sign the sync heads of an account's vault stores, as the hosted
// account decides it and relay sync reads it. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel::sync::relay {

using SignerKey = std::vector<std::uint8_t>;  // a 65-byte P-256 point

// One store's signers: the keys that may sign its heads now and those that did before.
struct StoreSigners {
  std::string team_id;
  std::vector<SignerKey> allowed;
  std::vector<SignerKey> former;
  friend bool operator==(const StoreSigners&, const StoreSigners&) = default;
};

struct SignerPolicy {
  std::vector<SignerKey> known;
  std::vector<SignerKey> left;
  std::vector<StoreSigners> stores;

  // The store's own signers when the policy has them, else the account's devices.
  std::pair<std::vector<SignerKey>, std::vector<SignerKey>> for_team(std::string_view team_id) const {
    for (const auto& store : stores)
      if (store.team_id == team_id) return {store.allowed, store.former};
    return {known, left};
  }
  friend bool operator==(const SignerPolicy&, const SignerPolicy&) = default;
};

}  // namespace tovrel::sync::relay
