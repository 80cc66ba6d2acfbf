// The "Tools" section's command-line rows (the tool links, the sessions, the socket's start
// error) and the "Keyboard shortcuts" group of the "Updates" section.
#include <imgui.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/settings/panels.hpp"
#include "desktop/ui/settings/place.hpp"

namespace tovrel::desktop::ui::settings {
namespace {

using kit::Type;

// The window's shortcuts use Ctrl where the Mac uses Command; the keys are the same.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kShortcuts = {{
    {"Ctrl+1 to Ctrl+5", "All credentials, Overview, Decisions, Agents, Logs"},
    {"Ctrl+,", "Settings"},
    {"Ctrl+[", "Back to the list"},
    {"Ctrl+N", "New credential"},
    {"Ctrl+F", "Search credentials"},
    {"Ctrl+L", "Lock the vault"},
    {"Ctrl+Alt+S", "Hide or show the sidebar"},
    {"Return, Ctrl+S", "The default action of the open sheet"},
    {"Ctrl+Shift+H", "Show or hide the secret values"},
    {"Tab, Shift+Tab", "Next or previous control"},
    {"\u2190 \u2192 \u2191 \u2193", "Nearest control"},
    {"Space", "Press the control, or the next option"},
    {"\u2190 \u2192 on a picker", "Previous or next option"},
    {"Page Up, Page Down, Home, End", "Scroll the page or the sheet"},
    {"Esc", "Close the sheet, a menu, or an error"},
}};

// Draws a small secondary button with a tooltip and returns whether it was clicked. The text goes
// through "%.*s", so it needs no null byte and a percent sign in it is harmless.
bool small_with_tip(std::string_view label, std::string_view hover) {
  const bool clicked =
      kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small).clicked;
  if (ImGui::IsItemHovered()) kit::set_tooltip("%.*s", static_cast<int>(hover.size()), hover.data());
  return clicked;
}

// The step a click asked for, carried out of the drawing code. `command_line_section` runs it
// afterwards: `repair` selects `repair_host`, otherwise `connect` is called with the host and its
// name.
struct HostAction {
  agent_onboarding::ConnectHost host;
  std::string name;
  bool repair = false;
};

// How each supported host is set up, read from its own files, with the one step that
// would set it up or mend it.
std::optional<HostAction> host_health_section() {
  // `getenv` returns null when HOME is unset, and building a path from null is undefined, so an
  // empty path stands in.
  const char* home_env = std::getenv("HOME");
  const std::filesystem::path home = home_env ? home_env : "";
  std::optional<HostAction> action;
  rows::section("Agent host health",
                std::string_view("Configuration is inspected locally. A first request and hook trust still need verification."),
                [&](rows::Group& g) {
                  // Each tuple holds the shown name, the key under which the "Details" fold is
                  // remembered, and the flag that tells `host_health` which host to inspect. A
                  // changed key would forget an open fold.
                  for (const auto& [name, memory, codex] : {std::tuple{"Claude Code", "claude", false},
                                                            std::tuple{"Codex", "codex", true}}) {
                    const agent_onboarding::HostHealth health = agent_onboarding::host_health(home, codex);
                    g.line_note(name, std::nullopt,
                                kit::text(health.state, Type::Callout).color(kit::colour::secondary), [&] {
                                  // The button is drawn only when the host reports an action,
                                  // because the test on the left comes first. Its label doubles as
                                  // the tooltip.
                                  if (health.action && small_with_tip(*health.action, *health.action)) {
                                    // Repair is recognised by the exact label, including the
                                    // single ellipsis character. If `host_health` worded it
                                    // differently, the click would go to `connect` instead.
                                    action = HostAction{agent_onboarding::guess(name), name,
                                                        *health.action == "Repair\u2026"};
                                  }
                                });
                    g.separator();
                    g.row([&] {
                      const kit::WidgetId id = kit::id_of(memory);
                      bool open = kit::memory_get<bool>(id).value_or(false);
                      // The fold starts closed and is stored only when it changes. `open` is
                      // updated by the call, so the details appear or vanish in the same frame.
                      if (kit::disclosure(open, "Details").changed) kit::memory_set(id, open);
                      if (open) kit::paragraph(health.detail, Type::Caption, kit::colour::secondary);
                    });
                  }
                });
  return action;
}

}  // namespace

// Draws the command-line rows, then the host health and browser sections. Clicks on install and
// "End all" are kept in flags and carried out last, so the rows above show the state from before
// the click and catch up in the next frame.
void command_line_section(AppHost& app) {
  // Pruning comes first, so the count in the "Sessions" row leaves out what was just removed.
  const std::size_t sessions = app.prune_cli_sessions();
  const auto folders = app.cli_folders();
  // Folders that can't be determined count as not installed. The install button therefore still
  // appears, and a click on it reports the folder error.
  const bool installed = folders && cli_tools::place(*folders) == cli_tools::Place::Installed;
  const std::string_view footnote = installed
                                        ? "In Terminal: add ~/.local/bin to PATH, then run eval \"$(tovrel login)\"."
                                        : "Commands never show a secret value.";
  bool install = false, end_all = false;
  rows::section("Command line", footnote, [&](rows::Group& g) {
    g.line("tovrel", kit::text(installed ? "~/.local/bin" : "Not installed", Type::Body).color(kit::colour::secondary),
           [&] {
             if (!installed) {
               install = small_with_tip("Install tools\u2026", "Install links in ~/.local/bin. Existing commands are not replaced.");
             }
           });
    // With no open session the whole row is left out, and "End all" with it. One session reads "1
    // session open", three read "3 sessions open".
    if (sessions > 0) {
      const std::string count = sessions == 1 ? std::string("1 session open") : fmt::format("{} sessions open", sessions);
      g.line("Sessions", kit::text(count, Type::Body).color(kit::colour::secondary),
             [&] { end_all = small_with_tip("End all", "End all sessions"); });
    }
    if (auto error = app.owner_socket_error()) {
      g.row([&] { kit::paragraph(*error, Type::Callout, kit::colour::error); });
    }
  });
  // Host steps run once the section is drawn, since connecting or repairing works on the app and
  // not on the rows.
  const auto host_action = host_health_section();
  if (host_action) {
    if (host_action->repair) {
      agent_onboarding::repair_host(app, host_action->host == agent_onboarding::ConnectHost::Codex);
    } else {
      agent_onboarding::connect(app, host_action->host, host_action->name);
    }
  }
  browser_settings::section(app);
  if (install) {
    // Not a conditional expression: g++ 12 destroys the error of such a temporary twice.
    std::expected<void, std::string> done = std::unexpected(std::string());
    // Both branches overwrite the empty starting error, so `done` holds either the result of the
    // install or the reason the folders are unknown.
    if (folders) {
      done = cli_tools::install(*folders);
    } else {
      done = std::unexpected(folders.error());
    }
    if (done) {
      app.set_ok("CLI tools are installed in ~/.local/bin. Add it to PATH, then run eval \"$(tovrel login)\" in Terminal.");
    } else {
      app.set_err(done.error());
    }
  }
  if (end_all) {
    app.end_cli_sessions();
    app.set_ok("Every command-line session ended.");
  }
}

// Draws the list behind a fold that is closed by default. `open` is read before the button is
// drawn and stays fixed for this frame, so a click shows its effect in the next one.
void shortcuts_section() {
  const std::string memory = "tovrel-settings-more-shortcuts";
  const bool open = kit::memory_get<bool>(kit::id_of(memory)).value_or(false);
  rows::group("Keyboard shortcuts", [&](rows::Group& g) {
    g.line("All shortcuts", std::nullopt, [&] { show_more_button(memory, open, "keyboard shortcuts"); });
    // While folded, the group is just the row with the button; the closing note on Ctrl+H is left
    // out along with the list.
    if (!open) return;
    for (const auto& [keys, action] : kShortcuts) {
      g.row([&] {
        rows::one_line_widget(kit::text(action, Type::Body).color(kit::colour::text),
                              kit::text(keys, Type::Callout).monospace().color(kit::colour::secondary), nullptr);
      });
    }
    g.note_row("Ctrl+H is not taken, so showing values uses Ctrl+Shift+H.");
  });
}

}  // namespace tovrel::desktop::ui::settings
