#include "app/desktop/app.hpp"
#include "app/desktop/updater_slot.hpp"

namespace tovrel::desktop {
namespace {

inline constexpr std::string_view kAutoFillUnsupported = "Tovrel does not do this for the macOS passkey sheet.";

}  // namespace

void DesktopApp::logic(WindowContext& ctx) {
  poll_auto_lock(ctx);
  take_owner_requests(ctx);
  browser_gate::upkeep(browser.gate, owner.session.epoch(), owner.session.window().generation());
  // Browser fills and the browser socket join here with the browser host.
  flows.poll(owner.session.epoch(), deps_.clocks->mono(),
             [&ctx](std::chrono::nanoseconds delay) { ctx.repaint_after(delay); });
  poll_platform();
  poll_notifications();
  if (updater) {
    const auto* running = std::get_if<BrokerRunning>(&broker);
    AppRestartHost host(*this, ctx, running && running->handle && running->handle->update_busy());
    updater->frame(ctx, host);
  }
  // The hosted account and the embedded node are not in this build; with no node,
  // closing the window is never held back.
  sync_bouncer_host();
}

void DesktopApp::poll_platform() {
  // AutoFill handling is not in this build: every request is told so, at once.
  platform.poll(owner.session.epoch(), wake(), [](const std::string&, json::Json, passkey_socket::PlatformTicket ticket) {
    (void)std::move(ticket).fail("unsupported", kAutoFillUnsupported);
  });
}

void DesktopApp::poll_notifications() {
  const auto epoch = owner.session.epoch();
  if (epoch != notifications_epoch) {
    notifications_epoch = epoch;
    ++notifications_generation;
    notification_action = std::monostate{};
  }
  if (!notifications) return;
  auto activation = notifications->take_activation();
  if (!std::holds_alternative<std::monostate>(activation)) notification_action = std::move(activation);
}

}  // namespace tovrel::desktop
