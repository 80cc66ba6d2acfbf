/*
 * Builds the app's state, keeps its status line and answers from live state whether a broker queue
 * or an open vault exists.
 */
#include "app/desktop_app/app.hpp"

#include "common/paths.hpp"

namespace tovrel::desktop {

// Members initialise in declaration order, and deps_ is declared last, so the others read deps
// before it is moved from.
DesktopApp::DesktopApp(DesktopDeps deps)
    : owner([clocks = deps.clocks] { return clocks->boot(); }), auto_lock(deps.clocks), platform(deps.bridge),
      deps_(std::move(deps)) {
  vaults.data_dir = paths::data_dir();
  platform.path.reset();  // located at start-up
}

DesktopApp::~DesktopApp() = default;

void DesktopApp::set_status(std::string_view text, Tone tone) {
  status_text.assign(text);
  status_tone = tone;
  // Moves even when the same text is set again, so a repeat still counts as a new status.
  ++status_serial;
}


broker::approvals::ApprovalQueue* DesktopApp::approval_queue() const {
  if (const auto* running = std::get_if<BrokerRunning>(&broker)) {
    // The raw pointer doesn't keep the queue alive; fetch it again rather than store it.
    if (running->handle && running->handle->approvals()) return running->handle->approvals().get();
  }
  return nullptr;
}

void DesktopApp::end_waiting_runs() {
  if (auto* queue = approval_queue()) queue->invalidate_all();
  stop_companion();
}

bool DesktopApp::vault_open() const {
  const auto& slot = owner.session.slot();
  // Other threads reach the slot too; the answer can be outdated once the lock is released.
  std::lock_guard lock(slot->mutex);
  return slot->vault.has_value();
}

}  // namespace tovrel::desktop
