#include "app/desktop/app.hpp"

namespace tovrel::desktop {

void DesktopApp::logic(WindowContext& ctx) {
  poll_auto_lock(ctx);
  take_owner_requests(ctx);
  // Browser permissions, browser fills, the browser socket and the AutoFill bridge join
  // here with the browser host; notifications with the notification centre.
  flows.poll(owner.session.epoch(), deps_.clocks->mono(),
             [&ctx](std::chrono::nanoseconds delay) { ctx.repaint_after(delay); });
  if (updater) {
    const auto* running = std::get_if<BrokerRunning>(&broker);
    updater->frame(ctx, running && running->handle && running->handle->update_busy());
  }
  // The hosted account, the embedded node and the bouncer-brain host are not in this
  // build; with no node, closing the window is never held back.
}

}  // namespace tovrel::desktop
