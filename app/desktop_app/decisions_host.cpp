// What the Decisions screens need of the app: the approval queue, the floating prompt
// window and the main window's raise.
#include "app/desktop_app/app.hpp"

namespace tovrel::desktop {

broker::approvals::ApprovalQueue* DesktopApp::approvals() const { return approval_queue(); }

std::chrono::milliseconds DesktopApp::question_timeout() const {
  if (const auto* running = std::get_if<BrokerRunning>(&broker); running && running->handle) {
    return running->handle->question_timeout();
  }
  return std::chrono::seconds(300);
}

FloatingPrompt& DesktopApp::floating() const {
  if (!floating_) floating_ = std::make_unique<FloatingPrompt>(deps_.floating ? deps_.floating() : nullptr);
  return *floating_;
}

bool DesktopApp::floating_window(const ui::FloatingSpec& spec, const std::function<void()>& body) {
  return floating().draw(spec, body);
}

std::optional<std::pair<float, float>> DesktopApp::monitor_size() const {
  return floating().monitor_size();
}

void DesktopApp::raise_window() {
  if (ctx_) ctx_->raise();
}

}  // namespace tovrel::desktop
