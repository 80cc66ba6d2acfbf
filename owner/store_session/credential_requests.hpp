// The owner's answers to agents' credential requests (save the pasted value as a new item
// and settle the request, or dismiss it) and the phone companion's settings and paired
// devices. None needs an owner check; each needs the unlocked vault.
#pragma once

#include <cstdint>

#include "vault/storage/slot.hpp"
#include "vault/vault.hpp"

namespace tovrel::owner::owner_store {

struct CompanionStatus {
  bool enabled = false;
  std::uint16_t port = 0;
  vault::Epoch epoch{};  // changes whenever the vault is opened, created or locked
  friend bool operator==(const CompanionStatus&, const CompanionStatus&) = default;
};

}  // namespace tovrel::owner::owner_store
