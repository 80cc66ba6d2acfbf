// The companion's HTTPS API: routes one well-formed request of the paired iPhone,
// authenticates it (signature by the device's request key, ±60 s, a fresh nonce, the
// per-device limit), acts on the vault, the approval queue or the pairing window, and
// gives one JSON answer. Refusals before authentication count against the peer address.
//
// Thread-safe: `handle` runs on every connection thread at once; `Shared` holds its own
// locks. The vault slot is held only for a check and the calls that follow it, never
// around the queue's waits; on the pairing route the window is locked before the slot.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "broker/approval_queue/owner_gate.hpp"
#include "broker/approval_queue/queue.hpp"
#include "companion/limits.hpp"
#include "companion/pairing.hpp"
#include "desktop/companion_server/http.hpp"
#include "net/address.hpp"
#include "net/limits.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::companion::handler {

inline constexpr std::size_t kDefaultAddressLimit = 30;  // per peer address and minute
inline constexpr std::size_t kDefaultDeviceLimit = 120;  // per device and minute
inline constexpr std::uint64_t kMaxSkewSeconds = 60;
inline constexpr std::int64_t kInboxRows = 50;

struct Shared {
  std::string mac_name;
  std::string app_version;
  std::shared_ptr<const broker::approvals::owner_auth::OwnerGate> owner_gate;
  std::chrono::seconds approval_timeout{120};
  vault::SharedVaultSlot slot;
  std::shared_ptr<broker::approvals::ApprovalQueue> queue;
  std::shared_ptr<pairing::Pairing> pairing;
  std::array<std::uint8_t, 32> epoch{};  // of the vault open when the server started
  std::unique_ptr<net::limits::IpRateLimiter> per_address;
  std::unique_ptr<net::limits::TextRateLimiter> per_device;
  limits::NonceCache nonces;

  Shared(vault::SharedVaultSlot slot, std::shared_ptr<broker::approvals::ApprovalQueue> queue,
         std::shared_ptr<const broker::approvals::owner_auth::OwnerGate> owner_gate,
         std::shared_ptr<pairing::Pairing> pairing, const std::array<std::uint8_t, 32>& epoch);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Counts an unauthenticated answer against the peer; past the limit it becomes
  // "too_many_requests".
  http::Response unsigned_answer(const net::IpAddr& peer, http::Response prepared);
};

http::Response handle(Shared& shared, const net::IpAddr& peer, const http::Request& request);

}  // namespace tovrel::companion::handler
