/*
 * Makes owner approvals and decides whether a request may use one. `consume` checks the command
 * kind, then identity and time through `remaining`, and only then the binding; a refusal at any
 * step leaves the approval as it was.
 */
#include "browser/bypass.hpp"

namespace tovrel::browser::bypass {

OwnerPasskeyCodeBypass OwnerPasskeyCodeBypass::approved(trust::InstanceIdentity identity, bool five_minutes,
                                                        Instant now) {
  const Instant ends = now + kApprovalLifetime;
  return OwnerPasskeyCodeBypass{std::move(identity), std::nullopt, ends,
                                five_minutes ? std::optional<Instant>(ends) : std::nullopt};
}

std::optional<std::uint64_t> OwnerPasskeyCodeBypass::remaining(const trust::InstanceIdentity& caller,
                                                               Instant now) const {
  if (caller != identity || now >= ends) return std::nullopt;
  // A live answer, not a refusal: `consume` tests whether the optional holds a value, so 0 passes.
  if (!window_ends) return 0;
  if (now >= *window_ends) return std::nullopt;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(*window_ends - now).count();
  // Adding 999 before dividing rounds up: 298,500 ms gives 299,499 / 1000 = 299. The cast above
  // already dropped part milliseconds, so a last 400 µs gives 0.
  return static_cast<std::uint64_t>((millis + 999) / 1000);
}

bool consume(std::optional<OwnerPasskeyCodeBypass>& approval, const trust::InstanceIdentity& caller, Instant now,
             const wire::Command& command, const std::optional<RequestBinding>& binding) {
  const bool may_bypass = std::holds_alternative<wire::command::PasskeyGet>(command) ||
                          std::holds_alternative<wire::command::PasskeyCreate>(command) ||
                          std::holds_alternative<wire::command::FillCode>(command);
  if (!may_bypass || !approval || !approval->remaining(caller, now)) return false;
  if (approval->window_ends) return true;
  if (!binding || !approval->bound || *binding != *approval->bound) return false;
  approval.reset();  // a "once" approval is used up
  return true;
}

}  // namespace tovrel::browser::bypass
