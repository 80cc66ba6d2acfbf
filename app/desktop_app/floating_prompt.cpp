#include "app/desktop_app/floating_prompt.hpp"

namespace tovrel::desktop {

FloatingPrompt::~FloatingPrompt() {
  if (backend_ && open_) backend_->close();
}

bool FloatingPrompt::draw(const ui::FloatingSpec& spec, const std::function<void()>& body) {
  if (!backend_ || asked_) return false;  // one window per frame
  if (!backend_->begin_frame(spec)) {
    open_ = false;
    return false;
  }
  asked_ = true;
  open_ = true;
  body();
  backend_->end_frame();
  return true;
}

void FloatingPrompt::end_of_frame() {
  if (!asked_ && open_) {
    backend_->close();
    open_ = false;
  }
  asked_ = false;
}

std::optional<platform::AccessibleWindow> FloatingPrompt::accessible() const {
  if (!backend_ || !open_) return std::nullopt;
  return backend_->accessible();
}

void FloatingPrompt::press(std::uint64_t id) {
  if (backend_ && open_) backend_->press(id);
}

std::optional<std::pair<float, float>> FloatingPrompt::monitor_size() const {
  return backend_ ? backend_->monitor_size() : std::nullopt;
}

}  // namespace tovrel::desktop
