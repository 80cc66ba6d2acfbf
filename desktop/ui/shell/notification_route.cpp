/*
 * Turns a clicked notification into the matching place and selection. An update goes straight to
 * Settings and leaves the Decisions state alone; any other kind first clears that state, then
 * opens Decisions or Logs with the parsed id.
 */
#include "desktop/ui/shell/shell.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/decisions/controls.hpp"
#include "desktop/ui/logs/logs.hpp"
#include "desktop/ui/settings/place.hpp"

namespace tovrel::desktop::ui::shell {
namespace {

// The number of a destination's id; none for an id that is not a decimal number of 64 bits.
std::optional<std::uint64_t> number_of(std::string_view id) {
  std::uint64_t v = 0;
  // Nineteen digits give at most 9999999999999999999, which is below 2^64, so the sum below cannot
  // overflow; a 20-digit id is refused.
  if (id.empty() || id.size() > 19) return std::nullopt;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

void route_notification(AppHost& app, const NotificationDestination& destination) {
  if (destination.kind == "update") {
    settings::open(app, settings::SettingsSection::Updates);
    return;
  }
  using decisions::Key;
  decisions::State& s = app.ui_state().decisions;
  // Whatever was half done for the earlier selection goes before a new one is set, so it cannot
  // carry over to another request.
  s.wipe_paste();
  s.offer.reset();
  s.disconnect.reset();
  s.paste_target.reset();
  s.pinned = true;
  s.history_selected.reset();
  const auto id = number_of(destination.id);
  const auto select = [&](Key::Kind kind) {
    // A missing or malformed id still opens Decisions, with a note and nothing selected.
    if (!id) {
      s.selected.reset();
      app.set_note("This request is no longer waiting. Review current requests or Logs.");
    } else {
      s.selected = Key{kind, *id};
    }
    decisions::open_place(app, Decisions{});
  };
  if (destination.kind == "run") select(Key::Kind::Run);
  else if (destination.kind == "request") select(Key::Kind::Credential);
  else if (destination.kind == "correction") select(Key::Kind::Suggestion);
  else if (destination.kind == "activity" || destination.kind == "log") {
    // The activity kinds undo the pin set above, since they leave Decisions for Logs.
    s.pinned = false;
    logs::show_activity(app, id);
    decisions::open_place(app, Logs{});
  } else {
    app.set_note("This request is no longer waiting. Review current requests or Logs.");
    s.selected.reset();
    decisions::open_place(app, Decisions{});
  }
}

}  // namespace tovrel::desktop::ui::shell
