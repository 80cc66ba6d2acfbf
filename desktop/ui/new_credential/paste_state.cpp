/*
 * Keeps the last text and its detections together; the returned span views found_, so a call with
 * different text or a clear makes it invalid.
 */
#include "desktop/ui/new_credential/paste_state.hpp"

#include "vault/detect/detect.hpp"

namespace tovrel::desktop::ui::new_credential {

std::span<const vault::detect::Detected> PasteState::found(std::string_view text) {
  if (valid_ && seen_.equals(text)) return found_;
  found_ = vault::detect::detect(text);
  seen_.clear();
  seen_ = SecretBytes(text);
  valid_ = true;
  ++runs_;
  return found_;
}

void PasteState::clear() {
  seen_.clear();
  found_.clear();
  valid_ = false;
}

}  // namespace tovrel::desktop::ui::new_credential
