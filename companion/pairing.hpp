// The pairing window: while it is open the Mac holds a 32-byte secret that the iPhone
// learned from the invitation; the iPhone's proven request becomes the window's one
// candidate; the owner confirms on the Mac and only then is the device stored. Outcomes
// outlive the window for 300 s so the iPhone can learn how its pairing ended. Every time
// decision uses the window's clock under its lock; expiry is checked at each operation.
//
// Thread-safe: one mutex over the window state. Lock order: the window before the vault
// slot; nothing here takes the window while holding the slot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "companion/wire.hpp"
#include "vault/device_records/companion_records.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::companion::pairing {

inline constexpr std::chrono::seconds kOutcomeLifetime{300};

using Proof = std::array<std::uint8_t, 32>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Whole Unix seconds; 0 before 1970.
  virtual std::uint64_t unix_seconds() const = 0;
  virtual std::string name() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  std::uint64_t unix_seconds() const override;
  std::string name() const override { return "SystemClock"; }
};

struct PairCandidate {
  std::string device_id;
  std::string device_name;
  std::vector<std::uint8_t> request_key;
  std::vector<std::uint8_t> approval_key;
  Proof proof{};
};

enum class OutcomeKind : std::uint8_t { Paired, Denied, Expired };

struct PairingView {
  struct Closed {};
  struct Waiting {
    std::uint64_t expires_at = 0;
  };
  struct Candidate {
    std::string device_id;
    std::string device_name;
    std::vector<std::uint8_t> request_key;
    std::vector<std::uint8_t> approval_key;
    std::uint64_t expires_at = 0;
  };
  std::variant<Closed, Waiting, Candidate> value;
};

// Why a confirmed pairing was not stored.
struct ConfirmError {
  enum class Kind : std::uint8_t { WrongAction, NoCandidate, VaultLocked, AddDevice };
  Kind kind = Kind::NoCandidate;
  std::optional<vault::companion::AddDeviceError> add;  // for AddDevice
  std::string message() const;
};

// Why a pairing window did not open.
enum class OpenPairingError : std::uint8_t {
  NotRunning,
  VaultLocked,
  AlreadyOpen,
  NoRandom,
  NoAddress,
  NoLink,
};
std::string_view message(OpenPairingError error);

class Pairing {
 public:
  Pairing();
  explicit Pairing(std::shared_ptr<const Clock> clock);
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  const Clock& clock() const { return *clock_; }

  PairingView view();
  // Closes the window; a waiting candidate's outcome is denied.
  void cancel();
  // How the pairing of this device and proof went, or none.
  std::optional<wire::PairStatus> status(std::string_view device_id, std::string_view proof_base64url);

  // Opens the window for `lifetime` with a fresh secret; the expiry time it reports.
  std::expected<std::uint64_t, OpenPairingError> open(SecretBytes secret, std::chrono::seconds lifetime,
                                                      std::string mac_name);

  // The iPhone's proven request becomes the candidate. Under the window's lock: the
  // window must wait with no candidate, `proof` must be the HMAC of `pair_string` under
  // the secret and both signatures must verify (else Unauthorized); then `vault_check`
  // runs (it takes the vault slot) and any kind it gives is the answer. Gives expires at.
  std::expected<std::uint64_t, wire::ErrorKind> offer(
      const wire::ValidPairRequest& request, std::string_view pair_string,
      const std::function<std::optional<wire::ErrorKind>()>& vault_check);

  // Stores the waiting candidate, which must equal `expected` in id, name and keys, with
  // the owner's consent, and closes the window with the outcome paired.
  std::expected<vault::companion::CompanionDevice, ConfirmError> complete(
      const PairCandidate& expected, const vault::SharedVaultSlot& slot,
      const vault::companion::PairingConsent& consent);

 private:
  enum class Phase : std::uint8_t { Idle, Waiting, Candidate };
  struct Outcome {
    std::string device_id;
    std::string mac_name;
    std::chrono::steady_clock::time_point at;
    Proof proof{};
    OutcomeKind kind = OutcomeKind::Expired;
  };

  void refresh();
  void end_waiting(OutcomeKind kind, std::chrono::steady_clock::time_point at);
  void go_idle();

  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  Phase phase_ = Phase::Idle;
  SecretBytes secret_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t expires_at_ = 0;
  std::string mac_name_;
  std::optional<PairCandidate> candidate_;
  std::optional<Outcome> outcome_;
};

}  // namespace tovrel::companion::pairing
