// The Devices page's sheet contents: the revoke sheet (with its "Also revoke" watches), the
// Linux node sheet and the Wi-Fi notice; and the steps of the add-an-approval-device sheet
// (the link with its QR code and countdown, the device that wants to join, the device
// added). Each reports the index of the pressed button, or none; the caller acts on it.
//
// Thread-safety: GUI thread only, inside a frame (inside `kit::sheet`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/devices_page/model.hpp"
#include "desktop/ui/kit/qr.hpp"

namespace tovrel::desktop::ui::devices {

inline constexpr float kRevokeWidth = 400, kLinuxWidth = 420, kWifiWidth = 340, kAddWidth = 440;

// 1 "Revoke", 0 "Cancel".
std::optional<int> revoke_sheet(sheet::Revoke& sheet);
// 1 "Revoke…", 0 "Done".
std::optional<int> linux_sheet(const sheet::Linux& sheet);
// 2 "Open Devices", 0 "OK".
std::optional<int> wifi_notice(const sheet::WifiNotice& sheet);

// What a step of the add-an-approval-device sheet asked for.
enum class StepAction : std::uint8_t {
  Copy = 0, NewLink = 1, Cancel = 2, Refuse = 3, Confirm = 4, Done = 5, Later = 6, TryAgain = 7, Listen = 8,
};

// Before the iPhone listener runs: what turning it on opens to the network, "Cancel" and
// "Turn On Listener"; `error` says why an earlier start failed.
std::optional<StepAction> listen_step(std::uint16_t port, const std::optional<std::string>& error);

// The link step: the QR code and countdown while the link lives, "The link expired." after.
struct LinkStep {
  const kit::QrModules* qr = nullptr;       // none: no code to draw
  std::optional<std::string> shown;    // the link as shown ("…" after the part before "#")
  std::optional<std::uint64_t> remaining;  // seconds; none: no link yet
  std::optional<std::string> error;
  Via via = Via::WiFi;
};
std::optional<StepAction> link_step(const LinkStep& step);
// "{} Wants to Join": the waiting device, its kind and route; "Refuse" and "Confirm…".
std::optional<StepAction> join_step(std::string_view name, Kind kind, Via via, bool busy);
// "{} Added" and "Done".
std::optional<StepAction> added_step(std::string_view name);

// An older paired phone or watch that the added device may replace, and the owner's answer.
struct OlderPrompt {
  std::string name;
  bool watch = false;
};
enum class OlderAnswer : std::uint8_t { Remove, Keep };
// The approval device's added step: what it does, whether it needs Tailscale to reach this
// Mac, and the question about the older device, whose answer goes to `answer`.
struct AddedStep {
  std::string_view name;
  bool watch = false;
  bool node_route = false;
  std::optional<OlderPrompt> older;
};
std::optional<StepAction> added_step(const AddedStep& step, std::optional<OlderAnswer>& answer);

// A link as the sheet shows it: up to and with its first "#", then "…"; whole without "#".
std::string shown_link(std::string_view link);

// "{m}:{ss}" of whole seconds.
std::string countdown(std::uint64_t seconds);

}  // namespace tovrel::desktop::ui::devices
