// Where the bouncer brain runs, as the window keeps it in step with the open vault: the
// hosting sheet's draft lives only for the vault it was opened for, and a change of host
// is reported to the owner in one sentence. Pointing the local model server at the chosen
// host joins here with the model server.
//
// Thread-safety: GUI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/ui/settings/hosting_sheet.hpp"
#include "vault/learning_store/bouncer_host.hpp"

namespace tovrel::desktop::brain_host {

using Epoch = std::array<std::uint8_t, 32>;

// The hosting sheet's draft, with the epoch of the vault it was opened for.
using HostingDraft = ui::brain_hosting_ui::HostingDraft;

struct Applied {
  bool unlocked = false;
  Epoch epoch{};
};

struct BouncerHostFlows {
  std::optional<std::string> problem;
  std::optional<HostingDraft> draft;
  Applied applied;
  bool reapply = false;
};

// The sentence that tells the owner what a change did.
std::string changed_text(bool training, const vault::bouncer_host::BouncerHostChange& change);

// Keeps the hosting draft only while its sheet is open for the vault unlocked now; closes
// the sheet otherwise. `sheet_open` says whether the hosting sheet is the open sheet.
void keep_draft(BouncerHostFlows& flows, bool& sheet_open, const std::optional<Epoch>& unlocked_epoch);

}  // namespace tovrel::desktop::brain_host
