// The sidebar of the unlocked window: the places (all credentials, the bouncer pages), the
// vault switcher, the settings button, and `navigate`, the one operation that moves the
// window to another place.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/ui/place.hpp"
#include "questions/approval_records/records.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sidebar {

enum class SidebarMode : std::uint8_t { Full, Rail, RailWithFloat };

// Makes `target` the current place: a different place drops the multi-selection and the
// show-archived switch; a credential place keeps the selected credential only where it
// lies; a shared vault drops it; the agents page opens on its list.
void navigate(AppHost& app, const Place& target);

// The number of credentials of the open vault that are not archived; 0 when it fails.
std::uint64_t active_count(AppHost& app);

// A selected-credential id text as a number: decimal, an optional leading "+".
std::optional<std::uint64_t> parse_id(std::string_view text);

// The sidebar panel's body for this frame.
void panel_body(AppHost& app, SidebarMode mode, bool narrow, const std::vector<broker::approvals::PendingRun>& waiting);

}  // namespace tovrel::desktop::ui::sidebar
