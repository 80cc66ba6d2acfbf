// In-memory state of scoped one-time access that lives inside the open Vault and is
// emptied at every lock, so that no allowance survives a lock or a restart.
// Not synchronised: it is used under the vault slot's mutex like the Vault itself.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>

namespace tovrel::vault::access_once {

struct Permit {
  bool consumed = false;
  bool revoked = false;
  std::array<std::uint8_t, 32> nonce{};
};

struct Runtime {
  // request id -> permit of an "allow_once" answer
  std::map<std::int64_t, Permit> permits;
  // request id -> monotonic deadline of a request made since the last unlock
  std::map<std::int64_t, std::chrono::steady_clock::time_point> deadlines;

  void clear();
  bool empty() const { return permits.empty() && deadlines.empty(); }
};

}  // namespace tovrel::vault::access_once
