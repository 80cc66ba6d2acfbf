// The unlocked window's layout: the sidebar (full, rail, or floating over a narrow
// window), the list column of list places and the detail column or the full-width page.
// The columns and pages of the later screens draw into the areas given here.
//
// Thread-safety: GUI thread only.
#pragma once

#include <vector>

#include "questions/approval_records/records.hpp"

namespace tovrel::desktop::ui {
class AppHost;
struct NotificationDestination;
}

namespace tovrel::desktop::ui::shell {

inline constexpr float kWideWindow = 1000;

// One frame of the unlocked layout.
void draw(AppHost& app, const std::vector<broker::approvals::PendingRun>& waiting);
// The full-width page of Overview, Agents and Logs; nothing for a list place.
void wide_pane(AppHost& app, const std::vector<broker::approvals::PendingRun>& waiting);
// The banners at the top of a page body: the waiting run, then update and sync.
void banners(AppHost& app, const std::vector<broker::approvals::PendingRun>& waiting);
// Opens the place and item of a clicked notification; once per click, before the places draw.
void route_notification(AppHost& app, const NotificationDestination& destination);

}  // namespace tovrel::desktop::ui::shell
