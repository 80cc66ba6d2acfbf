/*
 * Runs one pairing window as a small state machine: open moves it from idle to waiting, a proven
 * offer makes it hold a candidate, and complete, cancel or the deadline returns it to idle. No
 * timer runs; each public operation on the window takes the mutex and calls refresh first, so an
 * overdue window is closed before its state is used. When a candidate's window ends, one outcome
 * record is kept, from which status answers after the candidate itself is gone.
 */
#include "companion/pairing.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "companion/crypto.hpp"

namespace tovrel::companion::pairing {
namespace {

using wire::ErrorKind;
using wire::PairStatus;

inline constexpr std::size_t kSecretLength = 32;

bool same_text(std::string_view a, std::string_view b) { return crypto::same_bytes(codec::as_bytes(a), codec::as_bytes(b)); }

}  // namespace

// The steady clock does not jump when the system time is set, so deadlines and outcome ages are
// measured with it; unix_seconds only supplies the time that is reported.
std::chrono::steady_clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::uint64_t SystemClock::unix_seconds() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A time before 1970 gives a negative count, which the cast would turn into a huge unsigned
  // number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string ConfirmError::message() const {
  switch (kind) {
    case Kind::WrongAction: return "The owner check was for another action. Nothing was paired.";
    case Kind::NoCandidate: return "No iPhone waits to pair, or the window ended. Make a new code. Nothing was paired.";
    case Kind::VaultLocked: return "The vault is locked. Nothing was paired.";
    // The add error is optional, so an AddDevice error without one still gets a general text.
    case Kind::AddDevice: return add ? add->message() : "The vault did not store the device. Nothing was paired.";
  }
  return "The vault did not store the device. Nothing was paired.";
}

std::string_view message(OpenPairingError error) {
  switch (error) {
    case OpenPairingError::NotRunning: return "The iPhone listener is not running. Nothing was paired.";
    case OpenPairingError::VaultLocked: return "The vault is locked. Nothing was paired.";
    case OpenPairingError::AlreadyOpen: return "A pairing window is already open. Cancel it first. Nothing was paired.";
    case OpenPairingError::NoRandom:
      return "The system gave no random bytes for the pairing code. Nothing was paired.";
    case OpenPairingError::NoAddress:
      return "Tovrel found no network address for this computer. Connect the computer to Wi-Fi or Ethernet. Nothing was paired.";
    case OpenPairingError::NoLink: return "Tovrel could not make the pairing link. Nothing was paired.";
  }
  return "Tovrel could not make the pairing link. Nothing was paired.";
}

Pairing::Pairing() : Pairing(std::make_shared<SystemClock>()) {}

// The deadline must read clock_, as the parameter has been moved from. This works because clock_
// is declared before deadline_ and is therefore initialised first.
Pairing::Pairing(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), secret_(SecretBytes::zeroed(kSecretLength)), deadline_(clock_->now()) {}

// Drops the candidate and replaces the secret, but leaves outcome_ alone, since it has to outlive
// the window.
void Pairing::go_idle() {
  phase_ = Phase::Idle;
  candidate_.reset();
  secret_ = SecretBytes::zeroed(kSecretLength);
}

void Pairing::refresh() {
  const auto now = clock_->now();
  // Uses the deadline, not the present time, as the moment of expiry. With a deadline at 300 s and
  // the next call at 650 s, the outcome is dated 300 s, is already 350 s old, and the next line
  // drops it at once. The order of the two checks matters for this.
  if (phase_ != Phase::Idle && now >= deadline_) end_waiting(OutcomeKind::Expired, deadline_);
  if (outcome_ && now - outcome_->at >= kOutcomeLifetime) outcome_.reset();
}

void Pairing::end_waiting(OutcomeKind kind, std::chrono::steady_clock::time_point at) {
  // Only a window with a candidate leaves an outcome; one that nobody joined ends without a trace.
  // The record must be built before go_idle, which resets the candidate it copies from.
  if (phase_ == Phase::Candidate && candidate_) {
    outcome_ = Outcome{candidate_->device_id, mac_name_, at, candidate_->proof, kind};
  }
  go_idle();
}

PairingView Pairing::view() {
  std::lock_guard lock(mutex_);
  refresh();
  switch (phase_) {
    case Phase::Idle: return {PairingView::Closed{}};
    case Phase::Waiting: return {PairingView::Waiting{expires_at_}};
    case Phase::Candidate:
      return {PairingView::Candidate{candidate_->device_id, candidate_->device_name, candidate_->request_key,
                                     candidate_->approval_key, expires_at_}};
  }
  return {PairingView::Closed{}};
}

void Pairing::cancel() {
  std::lock_guard lock(mutex_);
  // A window already past its deadline is closed here as expired, so a late cancel does not turn
  // that outcome into denied.
  refresh();
  end_waiting(OutcomeKind::Denied, clock_->now());
}

std::optional<PairStatus> Pairing::status(std::string_view device_id, std::string_view proof_base64url) {
  const auto proof = wire::decode_fixed32(proof_base64url);
  // Malformed input gets the same empty answer as an unknown device or a wrong proof, and does so
  // before the lock is taken.
  if (!proof || !wire::valid_device_id(device_id)) return std::nullopt;
  std::lock_guard lock(mutex_);
  refresh();
  if (phase_ == Phase::Candidate && candidate_ && same_text(candidate_->device_id, device_id) &&
      crypto::same_bytes(candidate_->proof, *proof)) {
    return PairStatus{PairStatus::State::Waiting, {}};
  }
  // Reached also while a newer window is open, so an earlier phone can still learn its result
  // until the outcome ages out or another candidate's outcome replaces it.
  if (outcome_ && same_text(outcome_->device_id, device_id) && crypto::same_bytes(outcome_->proof, *proof)) {
    switch (outcome_->kind) {
      case OutcomeKind::Paired: return PairStatus{PairStatus::State::Paired, outcome_->mac_name};
      case OutcomeKind::Denied: return PairStatus{PairStatus::State::Denied, {}};
      case OutcomeKind::Expired: return PairStatus{PairStatus::State::Expired, {}};
    }
  }
  return std::nullopt;
}

std::expected<std::uint64_t, OpenPairingError> Pairing::open(SecretBytes secret, std::chrono::seconds lifetime,
                                                             std::string mac_name) {
  std::lock_guard lock(mutex_);
  refresh();
  if (phase_ != Phase::Idle) return std::unexpected(OpenPairingError::AlreadyOpen);
  // Checked before any member changes, so a secret of the wrong length leaves the window idle.
  if (secret.size() != kSecretLength) return std::unexpected(OpenPairingError::NoRandom);
  phase_ = Phase::Waiting;
  secret_ = std::move(secret);
  // The same lifetime is kept twice: deadline_ on the steady clock decides expiry, while
  // expires_at_ in Unix seconds is only reported. Setting the system time therefore does not move
  // the deadline.
  deadline_ = clock_->now() + lifetime;
  expires_at_ = clock_->unix_seconds() + static_cast<std::uint64_t>(lifetime.count());
  mac_name_ = std::move(mac_name);
  return expires_at_;
}

std::expected<std::uint64_t, ErrorKind> Pairing::offer(const wire::ValidPairRequest& request,
                                                       std::string_view pair_string,
                                                       const std::function<std::optional<ErrorKind>()>& vault_check) {
  std::lock_guard lock(mutex_);
  refresh();
  // The phase comes first, so a second request is refused while a candidate is held. Each later
  // check runs only if the earlier ones passed, and all failures give the same Unauthorized.
  const bool proven = phase_ == Phase::Waiting && crypto::verify_hmac(secret_.bytes(), pair_string, request.proof) &&
                      crypto::verify_ecdsa(request.request_key, pair_string, request.request_key_signature) &&
                      crypto::verify_ecdsa(request.approval_key, pair_string, request.approval_key_signature);
  if (!proven) return std::unexpected(ErrorKind::Unauthorized);
  // Runs only for a proven request, so others learn nothing about the vault's state. The window's
  // mutex is held and is not recursive: the callback must not call back into this object. A
  // refusal leaves the window waiting, so the phone can try again.
  if (auto refused = vault_check()) return std::unexpected(*refused);
  candidate_ = PairCandidate{request.device_id, request.device_name, request.request_key, request.approval_key,
                             request.proof};
  phase_ = Phase::Candidate;
  return expires_at_;
}

std::expected<vault::companion::CompanionDevice, ConfirmError> Pairing::complete(
    const PairCandidate& expected, const vault::SharedVaultSlot& slot,
    const vault::companion::PairingConsent& consent) {
  std::lock_guard lock(mutex_);
  refresh();
  // Compares what the owner confirmed with what the window holds now, because the candidate may
  // have expired or changed in between. The proof is left out of the comparison.
  const bool matches = phase_ == Phase::Candidate && candidate_ && candidate_->device_id == expected.device_id &&
                       candidate_->device_name == expected.device_name &&
                       candidate_->request_key == expected.request_key &&
                       candidate_->approval_key == expected.approval_key;
  if (!matches) return std::unexpected(ConfirmError{ConfirmError::Kind::NoCandidate, std::nullopt});
  std::expected<vault::companion::CompanionDevice, ConfirmError> stored;
  {
    // The slot lock covers only the vault work and is taken inside the window's lock, as the lock
    // order demands.
    std::lock_guard vault_lock(slot->mutex);
    vault::Vault* open = slot->usable();
    if (open == nullptr) return std::unexpected(ConfirmError{ConfirmError::Kind::VaultLocked, std::nullopt});
    auto added = open->add_companion_device(consent, candidate_->device_id, candidate_->device_name,
                                            candidate_->request_key, candidate_->approval_key);
    // This return, like the one for a locked vault, keeps the candidate, so confirming can be
    // repeated until the deadline.
    if (!added) return std::unexpected(ConfirmError{ConfirmError::Kind::AddDevice, added.error()});
    stored = std::move(*added);
  }
  // Runs only after the vault stored the device, so the phone is not told it is paired before that
  // is true.
  end_waiting(OutcomeKind::Paired, clock_->now());
  return stored;
}

}  // namespace tovrel::companion::pairing
