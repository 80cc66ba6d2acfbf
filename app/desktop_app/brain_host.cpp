/*
 * Words a change of host for the owner and drops a hosting draft that no longer fits the open
 * sheet and vault, working only on what the caller passes in.
 */
#include "app/desktop_app/brain_host.hpp"

#include <fmt/format.h>

namespace tovrel::desktop::brain_host {

using vault::bouncer_host::HostKind;

std::string changed_text(bool training, const vault::bouncer_host::BouncerHostChange& change) {
  const std::string address = change.normalized_url();
  switch (change.kind) {
    case HostKind::ThisMac:
      return training ? "The bouncer brain trains on this computer again." : "The bouncer brain runs on this computer again.";
    case HostKind::OwnServer:
      return training ? fmt::format("The bouncer brain now trains on your server at {}.", address)
                      : fmt::format("The bouncer brain now runs on your server at {}. The bouncer gate still "
                                    "decides on this computer.",
                                    address);
    case HostKind::Connect:
      return training ? fmt::format("The bouncer brain now trains at Tovrel Connect ({}).", address)
                      : fmt::format("The bouncer brain now runs at Tovrel Connect ({}). The bouncer gate still "
                                    "decides on this computer.",
                                    address);
  }
  // Reached only by a kind outside the three cases, which yields an empty text.
  return {};
}

void keep_draft(BouncerHostFlows& flows, bool& sheet_open, const std::optional<Epoch>& unlocked_epoch) {
  // All conditions must hold, so a locked vault, which has no epoch, ends the draft too. The flag
  // is cleared along with it, leaving no open sheet without a draft.
  if (sheet_open && flows.draft && unlocked_epoch && flows.draft->epoch == *unlocked_epoch) return;
  flows.draft.reset();
  sheet_open = false;
}

}  // namespace tovrel::desktop::brain_host
