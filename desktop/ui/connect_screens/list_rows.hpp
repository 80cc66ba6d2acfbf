// The family or team and the devices of the signed-in account: one row per member and one
// per device, each with an avatar, a name with an optional tag, a detail line and the
// buttons the owner may press on it. A row never acts: a button writes one account action.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/connect_screens/view.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::connect {

// A section heading: the label and, beside it, the count text.
void counted_label(std::string_view label, std::string_view count);
void group_section(const Group& group, std::string_view own_account_id, bool busy,
                   std::optional<AccountAction>& slot);
void devices_group(const std::vector<Device>& devices, std::uint64_t now, bool busy,
                   std::optional<AccountAction>& slot);
// The line with "Add a Device…" under the devices.
void add_device_line(bool busy, std::optional<AccountAction>& slot);

// What a member row shows, and whether this account may remove that member.
struct MemberRow {
  std::string detail;
  std::optional<std::string> tag;
  bool confirm = false;
  bool remove = false;
};
MemberRow member_row(const Group& group, const Member& member, std::string_view own_account_id);

// What a device row shows.
struct DeviceRow {
  std::string detail;
  std::optional<std::pair<std::string, kit::Tone>> tag;
  std::optional<std::string> button;  // "Forget…" or "Revoke…"
};
DeviceRow device_row(const Device& device);

}  // namespace tovrel::desktop::ui::connect
