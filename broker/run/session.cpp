/*
 * Builds the callbacks that start a run's child, each tied to the vault state that allowed the
 * run. Both take the slot's lock, confirm that the vault is usable and the permission still holds,
 * then start the command through the vault's delivery fence. They differ in the proof and in the
 * locking: one compares epochs and releases the lock before the start, the other checks an
 * admission and keeps the lock until the start is done.
 */
#include "broker/run/session.hpp"

#include "broker/decide/decide.hpp"
#include "broker/operations/marks.hpp"

namespace tovrel::broker::run {

namespace {

// The pre-start step and the spawn, inside the fence's read side; nothing when it is closed.
auto start_under(vault::DeliveryFence& fence, exec::PreparedCommand& command, const exec::PreStart& pre_start) {
  return fence.deliver([&]() -> std::expected<exec::Child, exec::StartError> {
    if (pre_start) {
      if (auto ready = pre_start(command); !ready) return std::unexpected(std::move(ready.error()));
    }
    return command.spawn();
  });
}

}  // namespace

exec::StartCallback spawn_in_session(vault::SharedVaultSlot slot, vault::Epoch epoch) {
  return [slot = std::move(slot), epoch](exec::PreparedCommand& command,
                                         const exec::PreStart& pre_start) -> std::expected<exec::Child, exec::StartError> {
    if (operations::cancelled()) {
      return std::unexpected(exec::StartError{exec::StartErrorKind::Interrupted, "Operation cancelled before spawn.", std::nullopt});
    }
    const exec::StartError locked{exec::StartErrorKind::PermissionDenied,
                                  "The vault was locked while Tovrel checked this request. Send the request again.",
                                  std::nullopt};
    // Declared outside the locked block so that it outlives the guard: the slot is free again
    // while the pre-start step and the spawn run. If the vault is locked in that gap, the fence is
    // closed and the start yields nothing.
    std::optional<vault::DeliveryFence> fence;
    {
      auto guard = decide::lock(slot);
      auto* vault = slot->usable();
      if (vault == nullptr || vault->epoch() != epoch) return std::unexpected(locked);
      fence.emplace(vault->delivery_fence());
    }
    auto started = start_under(*fence, command, pre_start);
    // Two layers of failure: an empty outer result means the fence was closed and becomes the
    // locked error, while an error from the pre-start step or the spawn sits inside and reaches
    // the caller unchanged.
    if (!started) return std::unexpected(locked);
    return std::move(*started);
  };
}

exec::StartCallback spawn_admitted(vault::SharedVaultSlot slot, access_once::Admission admission) {
  return [slot = std::move(slot), admission = std::move(admission)](
             exec::PreparedCommand& command, const exec::PreStart& pre_start) -> std::expected<exec::Child, exec::StartError> {
    const exec::StartError locked{exec::StartErrorKind::Other, "vault locked", std::nullopt};
    const exec::StartError expired{exec::StartErrorKind::Other, "access consent expired or revoked", std::nullopt};
    // The lock is held across the start, so the admission cannot end between its check and the start.
    auto guard = decide::lock(slot);
    auto* vault = slot->usable();
    if (vault == nullptr) return std::unexpected(locked);
    if (!admission.live_in(*vault)) return std::unexpected(expired);
    auto fence = vault->delivery_fence();
    auto started = start_under(fence, command, pre_start);
    if (!started) return std::unexpected(locked);
    return std::move(*started);
  };
}

}  // namespace tovrel::broker::run
