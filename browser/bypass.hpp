// The owner-approved bypass that lets passkey and one-time-code requests of an unsafe
// browser instance through for a short time: one refused request once, or every such
// request of the instance for five minutes. The app holds at most one approval, in memory
// only. No timer: the end is checked whenever the approval is used or asked about.
// Plain values and pure functions; the app uses them on its GUI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "browser/instance_identity.hpp"
#include "browser/request_binding.hpp"
#include "browser/wire.hpp"
#include "common/boot_clock.hpp"

namespace tovrel::browser::bypass {

// How long an approval lasts.
inline constexpr std::chrono::seconds kApprovalLifetime{300};

using Instant = BootClock::time_point;

struct OwnerPasskeyCodeBypass {
  trust::InstanceIdentity identity;
  std::optional<RequestBinding> bound;  // set by the owner's approval step for a "once" approval
  Instant ends;
  std::optional<Instant> window_ends;  // only for five minutes, and then equal to `ends`

  // A new approval of the instance, ending kApprovalLifetime after `now`, with no bound request.
  static OwnerPasskeyCodeBypass approved(trust::InstanceIdentity identity, bool five_minutes, Instant now);
  // The whole seconds left for this identity (rounded up from whole milliseconds), 0 for a
  // "once" approval, or nothing when the identity differs or the approval has ended.
  std::optional<std::uint64_t> remaining(const trust::InstanceIdentity& caller, Instant now) const;
};

// Whether the request may pass. Only passkey sign-ins, passkey creations and one-time
// codes ever do; a "once" approval passes its bound request once and is then cleared.
bool consume(std::optional<OwnerPasskeyCodeBypass>& approval, const trust::InstanceIdentity& caller, Instant now,
             const wire::Command& command, const std::optional<RequestBinding>& binding);

}  // namespace tovrel::browser::bypass
