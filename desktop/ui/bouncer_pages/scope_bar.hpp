// The "Showing {environment} in {project}" line above the decisions list and the bouncer
// pages. It edits the window's one `ActivityScope` in place; whether a menu is open lives in
// the toolkit's per-widget memory under the two button ids. GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/bouncer_pages/bouncer.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::scope_bar {

// One entry of the environment menu.
struct MenuItem {
  std::string name;
  std::string detail;
  bouncer::DeviceScope scope;
  bool dim = false;
};

// The environment's menu entry (its report age as the detail).
MenuItem menu_item(const bouncer::Environment& env, std::uint64_t now, std::int64_t offset);

// Draws the bar; true when the user changed the device or the project on this frame. A
// device whose environment went away becomes All first, which is no change.
bool bouncer_bar(bouncer::ActivityScope& scope, const std::vector<bouncer::Environment>& environments,
                 const std::vector<std::string>& projects, std::uint64_t now, std::int64_t offset);

// A grey label at 12.5 points.
void words(std::string_view text);
// A 22-point button that opens a menu; announced with `access_label`.
kit::Response menu_button(kit::WidgetId id, std::string_view label, std::string_view access_label);
// One menu entry; true when chosen.
bool menu_row(const MenuItem& entry, bool ticked, float width);

}  // namespace tovrel::desktop::ui::scope_bar
