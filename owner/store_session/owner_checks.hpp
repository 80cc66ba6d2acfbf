// How the owner session's callers obtain an owner proof for one action: the owner gate in
// the app, a scripted stand-in in tests. The session itself only checks proofs.
// Implementations must be safe to call from the GUI thread without the vault slot held.
#pragma once

#include <expected>
#include <memory>

#include "broker/approval_queue/owner_gate.hpp"

namespace tovrel::owner::owner_store {

using broker::approvals::owner_auth::OwnerAuthError;
using broker::approvals::owner_auth::OwnerCheck;
using broker::approvals::owner_auth::OwnerGate;

class OwnerChecks {
 public:
  virtual ~OwnerChecks() = default;
  // A proof for exactly `action`, or why the owner did not confirm it.
  virtual std::expected<broker::approvals::owner_auth::OwnerProof, OwnerAuthError> authorize(
      const broker::approvals::owner_auth::OwnerAction& action, OwnerCheck check) = 0;
};

// The app's checks: the owner gate.
class GateChecks final : public OwnerChecks {
 public:
  explicit GateChecks(std::shared_ptr<const OwnerGate> gate) : gate_(std::move(gate)) {}
  std::expected<broker::approvals::owner_auth::OwnerProof, OwnerAuthError> authorize(
      const broker::approvals::owner_auth::OwnerAction& action, OwnerCheck check) override {
    return gate_->authorize(action, std::move(check));
  }

 private:
  std::shared_ptr<const OwnerGate> gate_;
};

}  // namespace tovrel::owner::owner_store
