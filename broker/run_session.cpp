/*
 * Makes the callback that starts a prepared command: it stops on cancellation, compares the
 * vault's epoch under the slot lock, then runs the pre-start hook and the spawn inside the fence.
 */
#include "broker/run_session.hpp"

#include "broker/decide.hpp"
#include "broker/operation_marks.hpp"

namespace tovrel::broker::run {

exec::StartCallback spawn_in_session(vault::SharedVaultSlot slot, vault::Epoch epoch) {
  return [slot = std::move(slot), epoch](exec::PreparedCommand& command,
                                         const exec::PreStart& pre_start) -> std::expected<exec::Child, exec::StartError> {
    if (operations::cancelled()) {
      return std::unexpected(exec::StartError{exec::StartErrorKind::Interrupted, "Operation cancelled before spawn.", std::nullopt});
    }
    const exec::StartError locked{exec::StartErrorKind::PermissionDenied,
                                  "The vault was locked while Tovrel checked this request. Send the request again.",
                                  std::nullopt};
    std::optional<vault::DeliveryFence> fence;
    {
      // The guard covers only the epoch check and taking the fence; it is released before the hook
      // and the spawn run.
      auto guard = decide::lock(slot);
      auto* vault = slot->usable();
      if (vault == nullptr || vault->epoch() != epoch) return std::unexpected(locked);
      fence.emplace(vault->delivery_fence());
    }
    auto started = fence->deliver([&]() -> std::expected<exec::Child, exec::StartError> {
      if (pre_start) {
        if (auto ready = pre_start(command); !ready) return std::unexpected(std::move(ready.error()));
      }
      return command.spawn();
    });
    // The outer result says whether the fence let the delivery through; the inner one carries the
    // hook's or the spawn's own error.
    if (!started) return std::unexpected(locked);
    return std::move(*started);
  };
}

}  // namespace tovrel::broker::run
