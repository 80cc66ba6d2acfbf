// The "Runs on" rows at the top of the "Bouncer brain" box: where the bouncer brain runs
// (this computer, the owner's own server, or Tovrel Connect chosen on another version), the
// reason when the chosen host cannot be used, and the menu that changes it.
//
// Thread-safety: GUI thread only; `host_of` and `problem_note` are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/ui/settings_rows/settings_rows.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::brain_hosting_ui {

enum class RunsOn : std::uint8_t { ThisMac, MyServer };

// The address without "https://", up to its first "/".
std::string host_of(std::string_view address);
// The host problem text without its closing "The bouncer brain runs on this computer." sentences;
// none when nothing is left.
std::optional<std::string> problem_note(std::string_view problem);

// Draws the rows; the owner's choice in this frame, if any.
std::optional<RunsOn> runs_on_rows(AppHost& app, settings::rows::Group& group);
// Carries the choice out after the box is drawn.
void apply(AppHost& app, RunsOn choice);

}  // namespace tovrel::desktop::ui::brain_hosting_ui
