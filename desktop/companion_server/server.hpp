// The companion's HTTPS endpoint on the local network: one IPv4 TCP port, TLS with the
// vault's own companion certificate, one request per connection, at most 16 connections
// (4 per peer address), each on a thread of its own; "tovrel-companion" accepts. Peers on
// this computer itself are closed unless the test-only option allows them. The server does not
// watch the vault: after a lock every request is "vault_locked" until the app restarts it.
//
// Thread-safety: `start` and the handle's operations run on the owner's thread; the
// handler state, the registry and the stop flag are shared with the connection threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "broker/approval_queue/owner_gate.hpp"
#include "broker/approval_queue/queue.hpp"
#include "common/thread.hpp"
#include "companion/pairing.hpp"
#include "desktop/companion_server/controller.hpp"
#include "desktop/companion_server/handler.hpp"
#include "desktop/companion_server/http.hpp"
#include "net/limits.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::companion::server {

inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::size_t kMaxPerAddress = 4;
inline constexpr auto kAcceptPoll = std::chrono::milliseconds(50);
inline constexpr auto kStopWait = std::chrono::milliseconds(2000);
inline constexpr auto kDrainTime = std::chrono::milliseconds(1000);
inline constexpr std::size_t kDrainBytes = 131072;

struct CompanionOptions {
  vault::SharedVaultSlot slot;
  std::shared_ptr<broker::approvals::ApprovalQueue> queue;
  std::shared_ptr<const broker::approvals::owner_auth::OwnerGate> owner_gate;
  std::string mac_name;
  std::string app_version;
  std::chrono::seconds approval_timeout{120};
  std::array<std::uint8_t, 4> bind_address{0, 0, 0, 0};
  std::optional<std::uint16_t> port;  // none: the vault's setting
  http::Timeouts timeouts;
  std::shared_ptr<const pairing::Clock> clock;  // none: the system clock
  std::size_t address_limit = handler::kDefaultAddressLimit;
  std::size_t device_limit = handler::kDefaultDeviceLimit;
  // Tests only: admit peers on this machine (loopback, its own addresses).
  bool allow_local_peers = false;

  static CompanionOptions make(vault::SharedVaultSlot slot, std::shared_ptr<broker::approvals::ApprovalQueue> queue,
                               std::shared_ptr<const broker::approvals::owner_auth::OwnerGate> owner_gate,
                               std::string_view mac_name, std::string app_version,
                               std::chrono::seconds approval_timeout);
};

// Why the server did not start.
struct StartError {
  enum class Kind : std::uint8_t { Refused, Permission, AddressInUse, Other };
  Kind kind = Kind::Other;
  std::string text;
  std::uint16_t port = 0;
};

class CompanionHandle {
 public:
  CompanionHandle(CompanionHandle&&) noexcept = default;
  CompanionHandle& operator=(CompanionHandle&&) = delete;  // a running server is stopped, never overwritten
  CompanionHandle(const CompanionHandle&) = delete;
  CompanionHandle& operator=(const CompanionHandle&) = delete;
  ~CompanionHandle();

  // Cancels the pairing window, ends the accept thread, cuts open connections and waits
  // up to 2 s for them; a second call does nothing.
  void stop();
  std::uint16_t port() const { return port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::shared_ptr<control::PairingController>& controller() const { return controller_; }

 private:
  friend std::expected<CompanionHandle, StartError> start(CompanionOptions options);
  CompanionHandle() = default;

  std::string fingerprint_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<net::limits::Connections> connections_;
  std::shared_ptr<control::PairingController> controller_;
  std::unique_ptr<NamedThread> accept_;
  std::uint16_t port_ = 0;
};

std::expected<CompanionHandle, StartError> start(CompanionOptions options);

}  // namespace tovrel::companion::server
