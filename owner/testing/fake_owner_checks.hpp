// Test stand-ins for the owner session: a clock the test moves by hand and owner checks
// that confirm only the actions a test chose, with proofs issued at the test clock's time
// under the open vault's epoch. Not thread-safe; one test thread drives them.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "owner/store_session/owner_checks.hpp"
#include "owner/store_session/owner_session.hpp"

namespace tovrel::owner::testing {

using owner_store::Instant;

struct ManualClock {
  std::shared_ptr<Instant> now = std::make_shared<Instant>(std::chrono::hours(1000));
  owner_store::SessionClock function() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::nanoseconds by) const { *now += by; }
};

class FakeOwnerChecks final : public owner_store::OwnerChecks {
 public:
  FakeOwnerChecks(vault::SharedVaultSlot slot, ManualClock clock) : slot_(std::move(slot)), clock_(std::move(clock)) {}

  void approve(const owner_store::OwnerAction& action) { approved_.push_back(action); }

  std::expected<owner_store::OwnerProof, owner_store::OwnerAuthError> authorize(
      const owner_store::OwnerAction& action, owner_store::OwnerCheck) override {
    using Kind = owner_store::OwnerAuthError::Kind;
    bool chosen = false;
    for (const auto& a : approved_) chosen = chosen || a == action;
    if (!chosen) return std::unexpected(owner_store::OwnerAuthError{Kind::Cancelled, {}});
    std::lock_guard lock(slot_->mutex);
    if (!slot_->vault || slot_->vault->is_locked()) return std::unexpected(owner_store::OwnerAuthError{Kind::Locked, {}});
    return proof_for(action, slot_->vault->epoch());
  }

  // A proof for `action` under `epoch`, issued now by the test clock.
  owner_store::OwnerProof proof_for(const owner_store::OwnerAction& action, const vault::Epoch& epoch) const {
    owner_store::OwnerProof proof;
    proof.action = action;
    proof.session = epoch;
    proof.issued_at = *clock_.now;
    return proof;
  }

 private:
  vault::SharedVaultSlot slot_;
  ManualClock clock_;
  std::vector<owner_store::OwnerAction> approved_;
};

}  // namespace tovrel::owner::testing
