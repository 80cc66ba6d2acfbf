// The Settings place: the list column of the seven sections with their one-line status,
// and the detail column with the chosen section's header and panels. `draw` is the
// dispatcher: it draws one section's panels and applies what they return after drawing.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/settings/settings_state.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::settings {

struct SectionLook {
  std::string_view label;
  ImU32 tile;
  kit::Icon icon;
};
const SectionLook& look(SettingsSection section);

// Makes Settings the current place, closes the floating sidebar and chooses `section`.
void open(AppHost& app, SettingsSection section);
// The same, keeping the chosen section.
void show(AppHost& app);

void list_column(AppHost& app);
void detail_column(AppHost& app);
void header(AppHost& app, SettingsSection section);
void draw(AppHost& app, SettingsSection section);
// The section's one-line summary; may be empty.
std::string status_line(AppHost& app, SettingsSection section);
// "Show" while folded, "Hide" while shown; a click flips the fold kept under `memory_id`.
void show_more_button(std::string_view memory_id, bool shown, std::string_view name);

}  // namespace tovrel::desktop::ui::settings
