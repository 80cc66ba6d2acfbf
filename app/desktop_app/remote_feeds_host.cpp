// The other computers' feeds as the window shows them: each frame the questions worker's list is
// compared with the app's rows, and only a change replaces them and reloads the bouncer
// pages that read them.
#include "app/desktop_app/app.hpp"

#include <span>

namespace tovrel::desktop {

void DesktopApp::remote_feeds_poll() {
  using questions::feed_reader::OtherMac;
  using questions::feed_reader::OtherMacs;
  const std::optional<vault::Epoch> shown = owner.session.epoch();
  // A list read for another unlock of the vault, or for another vault, counts as empty.
  const auto compare = [&](const OtherMacs& others) {
    const bool current = others.vault_id && shown && *others.vault_id == *shown;
    return remote_feeds::changed_rows(remote_macs_, current ? std::span<const OtherMac>(others.macs)
                                                            : std::span<const OtherMac>());
  };
  auto changed = questions_worker ? questions_worker->with_other_macs(compare) : compare(OtherMacs{});
  if (!changed) return;
  remote_macs_ = std::move(*changed);
  ui_state_.bouncer.cache.dirty = true;
}

}  // namespace tovrel::desktop
