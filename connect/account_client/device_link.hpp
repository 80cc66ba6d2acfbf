// The member side of adding a device: the link code this computer made and registered, and a
// device that waits to join with it, as this computer checked it. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "broker/approval_queue/owner_gate.hpp"
#include "common/secret.hpp"
#include "connect/trust/list.hpp"

namespace tovrel::connect::account {

struct DeviceLink {
  SecretText code;
  std::uint64_t link_id = 0;
  std::uint64_t expires_at = 0;
};

struct PendingJoin {
  std::string device_name;
  std::string platform;
  trust::Key public_key;
  trust::Key signature;
  std::string words;
  std::uint64_t join_id = 0;
  std::uint64_t link_id = 0;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;

  // The owner check that admitting this device asks for.
  broker::approvals::owner_auth::OwnerAction owner_action(std::string_view account_id) const;
};

}  // namespace tovrel::connect::account
