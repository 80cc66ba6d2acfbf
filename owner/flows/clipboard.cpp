/*
 * Keeps one secret on the system clipboard for a limited time and then takes it back. A copy goes
 * through the pasteboard to the helper, and the returned proof is stored with a deadline and an
 * epoch, so a later clear can name exactly that write. No timer runs here: the caller watches the
 * pending record and calls clear_now.
 */
#include "owner/flows/clipboard.hpp"

namespace tovrel::desktop::clipboard {

std::optional<Copied> SystemPasteboard::write_concealed(std::string_view value) {
  if (!helper_ || value.size() > owner_check::kClipboardMaxBytes) return std::nullopt;
  auto written = helper_->clipboard_write(value);
  if (!written) return std::nullopt;
  return std::move(*written);
}

bool SystemPasteboard::clear_if_unchanged(const Copied& copied) {
  // A missing helper counts as a clear not carried out, so clear_now keeps the copy tracked.
  if (!helper_) return true;
  return !helper_->clipboard_clear_if_unchanged(copied).has_value();
}

std::optional<std::uint64_t> CodeClipboard::copy_for(SecretText value, std::uint64_t seconds, const Epoch& epoch,
                                                     MonoTime now) {
  if (!pasteboard_) {
    owner_check::SharedHelper helper = locate_ ? locate_() : nullptr;
    if (!helper) {
      value.clear();
      return std::nullopt;
    }
    pasteboard_ = std::make_unique<SystemPasteboard>(std::move(helper));
  }
  auto copied = pasteboard_->write_concealed(value.view());
  if (!copied) {
    value.clear();
    return std::nullopt;  // an earlier tracked copy stays tracked
  }
  // The new write replaced the clipboard's contents, so the earlier copy needs no clear.
  pending_ = PendingClear{std::move(*copied), std::move(value), now + std::chrono::seconds(seconds), epoch};
  return seconds;
}

void CodeClipboard::clear_now() {
  if (!pending_) return;
  PendingClear tracked = std::move(*pending_);
  pending_.reset();
  tracked.value.reset();  // wiped by its buffer
  if (!pasteboard_) return;
  // The record goes back without its value; OwnerFlows::poll reads that absence as a retry,
  // whatever the deadline says.
  if (pasteboard_->clear_if_unchanged(tracked.copied)) pending_ = std::move(tracked);  // retried later
}

}  // namespace tovrel::desktop::clipboard
