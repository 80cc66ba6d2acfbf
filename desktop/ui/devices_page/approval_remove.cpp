/*
 * Words and draws the sheet that confirms removing a device from the questions of a vault. Each
 * frame looks the device up again under the vault's lock, copies what the sheet needs, releases
 * the lock and then draws. Confirming only hands a request to the owner check; nothing is removed
 * here. The sheet stays open as long as memory.sheet is set, so clearing that is how each ending
 * closes it.
 */
#include "desktop/ui/devices_page/approval_remove.hpp"

#include <imgui.h>

#include <mutex>

#include <fmt/format.h>

#include "companion/membership.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "questions/device_link.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::desktop::ui::devices::approvals {
namespace {

using vault::trusted_device::TrustedDeviceKind;

// The device as the sheet names it, and the team number the relay knows it by.
struct Found {
  std::string label;
  Kind kind = Kind::Mac;
  std::string team;
  // Stays 0 unless the vault has a questions membership and the device has an entry under that
  // team.
  std::uint64_t number = 0;
};

}  // namespace

// The kind only picks the noun in the sentence: anything but an iPhone or a watch reads as "this
// computer".
std::string removal_words(Kind kind, bool folder_synced) {
  const std::string_view which = kind == Kind::Iphone ? "this iPhone" : kind == Kind::Watch ? "this Apple Watch" : "this computer";
  std::string words = fmt::format(
      "It can no longer answer the questions of this vault, and Tovrel makes a new question key, so {} cannot read "
      "the next questions. Tovrel also removes it from the relay when this computer can, so it gets no more notifications. "
      "To answer again it needs a new link and your confirmation.",
      which);
  // Removal stops the answers but cannot take back files that a sync folder already delivered, so
  // the user is told what else to do.
  if (folder_synced) {
    words += " This vault syncs through a sync folder: the device keeps its copy of the vault until you "
             "remove the vault from it or from the sync folder. It can no longer answer.";
  }
  return words;
}

void remove_sheet(AppHost& app, const sheet::RemoveDevice& sheet) {
  auto& memory = app.devices_memory();
  // Filled with copies while the lock is held, so the drawing below needs no access to the vault.
  std::optional<Found> found;
  {
    const auto& slot = app.session().slot();
    if (!slot) return memory.sheet.reset();
    // Only tries the lock, because waiting for a vault operation here would freeze the window. The
    // open sheet is kept, so a busy vault costs no more than a frame without it.
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // drawn again next frame
    vault::Vault* vault = slot->usable();
    // With no usable vault the lookup is replaced by an empty result, which takes the same path as
    // a device that is gone.
    auto device = vault ? vault::trusted_device::live_device(*vault, sheet.uuid)
                        : vault::Result<std::optional<vault::trusted_device::TrustedDevice>>(std::nullopt);
    // The lookup can fail, or succeed and find no device; both leave `found` empty and close the
    // sheet.
    if (vault && device && *device) {
      const auto& d = **device;
      Found f;
      f.kind = d.kind == TrustedDeviceKind::Iphone ? Kind::Iphone : d.kind == TrustedDeviceKind::Watch ? Kind::Watch : Kind::Mac;
      f.label = f.kind == Kind::Watch ? questions::device_link::watch_label(d.name) : d.name;
      // A missing membership does not stop the sheet: the team stays empty and the number 0, and
      // the device can still be named.
      if (auto m = relay::membership::questions_membership(*vault); m && *m) {
        f.team = (*m)->team_id;
        if (auto it = d.relay_devices.find(f.team); it != d.relay_devices.end()) f.number = it->second;
      }
      found = std::move(f);
    }
  }
  // The vault or the device went away: nothing to say.
  if (!found) return memory.sheet.reset();
  const auto id = app.current_vault_id();
  std::string vault_name;
  bool folder_synced = false;
  for (const auto& row : app.vault_rows()) {
    if (!id || row.id != *id) continue;
    vault_name = row.name;
    // True only for a vault that syncs without the relay. One with both `syncs` and `relay` set
    // gives false and does not get the sync folder sentence.
    folder_synced = row.syncs && !row.relay;
  }
  const std::string words = removal_words(found->kind, folder_synced);
  // The buttons only set flags, which are acted on after the sheet has been drawn, so its state is
  // not cleared in the middle of the drawing.
  bool remove = false, cancel = false;
  const bool dismissed = kit::sheet("questions-remove-device", kRemoveSheetWidth, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    kit::sheet_title(fmt::format("Remove \u201c{}\u201d from the questions of \u201c{}\u201d?", found->label, vault_name),
                     std::string_view(words));
    kit::space(4);
    kit::sheet_buttons([] {}, [&] {
      if (kit::button_named(std::nullopt, "Remove", "Remove", kit::ButtonRole::Danger, 0, kit::ButtonSize::Regular)
              .clicked) {
        remove = true;
      }
      ImGui::SameLine();
      if (kit::alert_default_button("Cancel").clicked) cancel = true;  // Return cancels
    });
    ImGui::PopStyleVar();
  });
  // Tested before the dismissal, so a click on Remove counts even if the sheet reports being
  // dismissed in the same frame.
  if (remove) {
    memory.sheet.reset();
    // The removal changes who may answer: it waits for the owner check like every device change.
    owner_check::req::RevokeDevices request;
    request.team = found->team;
    request.devices.emplace_back(found->number, sheet.uuid);
    request.name = found->label;
    app.prepare_owner(std::move(request), true);
    return;
  }
  // Cancelling and dismissing end alike: the sheet closes and no request is made.
  if (cancel || dismissed) memory.sheet.reset();
}

}  // namespace tovrel::desktop::ui::devices::approvals
