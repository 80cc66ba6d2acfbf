// What the Mac does with the pairing window of a running companion server: opening it
// with a fresh secret and an invitation link the iPhone scans, and completing the pairing
// after the owner's check. Shared between the server and the desktop app; thread-safe
// through the window's lock (taken before the vault slot's).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "broker/approval_queue/owner_gate.hpp"
#include "common/secret.hpp"
#include "companion/pairing.hpp"
#include "vault/device_records/companion_records.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::companion::control {

// How long an invitation stays open.
inline constexpr std::chrono::seconds kPairingWindow{300};

// The invitation: the link (a secret while the window is open) and when it ends.
struct Invitation {
  SecretText link;
  std::uint64_t expires_at = 0;
};

class PairingController {
 public:
  PairingController(std::string mac_name, std::string fingerprint, std::uint16_t port,
                    std::shared_ptr<pairing::Pairing> window, vault::SharedVaultSlot slot,
                    const std::array<std::uint8_t, 32>& epoch, std::shared_ptr<std::atomic<bool>> stopped,
                    bool allow_local_peers, std::optional<std::string> bound_address = std::nullopt);

  // Opens the window: the link carries this computer's address and port, the certificate's
  // fingerprint, the secret and the Mac name.
  std::expected<Invitation, pairing::OpenPairingError> open();
  // Stores the candidate that `proof` (the owner's check of pairing exactly that iPhone)
  // names, and closes the window.
  std::expected<vault::companion::CompanionDevice, pairing::ConfirmError> confirm(
      const broker::approvals::owner_auth::OwnerProof& proof);

  pairing::Pairing& window() { return *window_; }
  const std::string& fingerprint() const { return fingerprint_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string mac_name_;
  std::string fingerprint_;
  std::uint16_t port_ = 0;
  std::shared_ptr<pairing::Pairing> window_;
  vault::SharedVaultSlot slot_;
  std::array<std::uint8_t, 32> epoch_{};
  std::shared_ptr<std::atomic<bool>> stopped_;
  bool allow_local_peers_ = false;
  std::optional<std::string> bound_address_;  // the one address listened on, if not all
};

// The owner action of pairing an iPhone with this candidate (keys as base64url).
broker::approvals::owner_auth::OwnerAction pair_action(const pairing::PairCandidate& candidate);

// The first IPv4 address of this computer on a network (not loopback), as text.
std::optional<std::string> network_address();

}  // namespace tovrel::companion::control
