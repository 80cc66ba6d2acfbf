// The live Devices page: builds its model from the app each frame, draws it, carries out its
// one action, and shows the page's sheets (revoke, Linux node, Wi-Fi notice and the
// add-an-approval-device sheet over this computer's pairing window). A revoke or a route change
// only asks for the owner check; the app acts once it passed.
//
// Thread-safety: GUI thread only, inside a frame. The vault slot is only tried, never waited for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "desktop/companion_relay/questions_team.hpp"
#include "desktop/ui/devices_page/model.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"
#include "owner/flows/owner_request.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::devices::live {

using RevokeRequest = owner_check::req::RevokeDevices;

// The vault's approvals team as the page last read it (no keys).
struct Approvals {
  std::string team;
  std::string relay;
  std::int64_t device_id = 0;  // this computer's device id in the team
  std::optional<std::string> pin;
  std::optional<std::string> this_uuid;  // this computer's trusted device
};

// What the page reads of the vault, as last read; kept while the vault slot is busy.
struct VaultFacts {
  bool open = false;               // a vault is open, locked or not
  std::optional<bool> tailnet_on;  // none when the setting cannot be read
  // Whether the vault's questions go through the relay; none while locked or unreadable.
  std::optional<relay::membership::QuestionsAvailability> availability;
  std::optional<Approvals> approvals;
  std::vector<vault::trusted_device::TrustedDevice> trusted;
  bool read = false;  // the membership and the trusted devices were read
  // The old relay while a move to Tovrel Connect waits for its first approval.
  std::optional<std::string> connect_pending;
};

// The page model of one frame (its GUI context and number), which the section, its header
// and the settings list's line share.
struct FrameView {
  const void* context = nullptr;
  int frame = -1;
  DevicesView view;
};

// What the page keeps between frames.
struct Memory {
  std::optional<DevicesSheet> sheet;
  std::optional<double> starting_since;  // seconds of the frame clock
  // The paired iPhones as last read; kept while the vault slot is busy.
  std::vector<DeviceEntry> wifi_phones;
  VaultFacts facts;
  std::optional<std::array<std::uint8_t, 32>> wifi_notice_epoch;
  std::optional<FrameView> frame_view;
};

// A start error that names the taken tailnet port.
inline constexpr std::string_view kPortTakenMark = "on the tailnet address of this computer is taken";
// How long another start error waits before the page shows it.
inline constexpr double kStartErrorAfter = 15;

// The Devices section of the Settings place; `more_this_mac` adds rows to its "This computer" group.
void section(AppHost& app, const std::function<void(settings::rows::Group&)>& more_this_mac);
// Shows the open devices sheet, or opens the Wi-Fi notice; once per frame.
void overlays(AppHost& app);
// The settings list's line for the section.
std::string status_line(AppHost& app);

std::tuple<NodeState, std::optional<NodeProblem>, bool> node_state(AppHost& app);
DevicesView view(AppHost& app);
// The model of this frame, built at its first use in the frame. While the section shows,
// the section's polls run before it is built.
const DevicesView& frame_view(AppHost& app);
// The Relay group's model; none while no vault is open.
std::optional<RelayView> relay_view(AppHost& app, const DevicesView& page);
DeviceEntry this_mac_row(AppHost& app, bool hosting);
// Nothing is paired through this computer's node yet: no approvals team, or one hosted elsewhere.
bool before_pairing(AppHost& app);
// "{} devices", "This computer only", with "Tailnet on · " while the route is on.
std::string view_status_line(const DevicesView& view);
// Builds the revoke request of `entry` with `extra` entries and asks for the owner check.
void ask_revoke(AppHost& app, const DeviceEntry& entry, const std::vector<DeviceEntry>& extra);
// The request `ask_revoke` sends; none for this computer's own row.
std::optional<RevokeRequest> revoke_request(const DeviceEntry& entry, const std::vector<DeviceEntry>& extra);
void act(AppHost& app, const Action& action);

}  // namespace tovrel::desktop::ui::devices::live
