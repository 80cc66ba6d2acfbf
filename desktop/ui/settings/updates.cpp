// The "Updates" section and the update banner, drawn from one snapshot of the updater per
// frame; their one action goes through `act`.
#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/time_words.hpp"
#include "desktop/ui/settings/panels.hpp"
#include "desktop/ui/settings/place.hpp"
#include "desktop/ui/settings/update_words.hpp"

namespace tovrel::desktop::ui::updates {
namespace {

using kit::Type;
using settings::UpdateAction;
using V = settings::UpdateView;

// Maps the tone, which carries no colour of its own, to the colours of the kit.
ImU32 colour_of(StatusTone t) {
  switch (t) {
    case StatusTone::Primary: return kit::colour::text;
    case StatusTone::Blue: return kit::colour::link;
    case StatusTone::Green: return kit::tone_colours(kit::Tone::Good).text;
    case StatusTone::Red: return kit::colour::error;
  }
  // Reached only by a value outside the enumerators; it falls back to the plain text colour.
  return kit::colour::text;
}

// True while a check, a download or a signature check is under way; section uses it to disable the
// Check now button.
bool busy(const V& v) {
  return std::holds_alternative<V::Checking>(v.phase) || std::holds_alternative<V::Downloading>(v.phase) ||
         std::holds_alternative<V::Verifying>(v.phase);
}

// Draws the status row and returns the action of its button if that was clicked in this frame,
// otherwise nothing. The row callback writes to the local action by reference, so the caller can
// act once the drawing is done.
std::optional<UpdateAction> status(const V& v, std::uint64_t now, settings::rows::Group& g) {
  std::optional<UpdateAction> action;
  const StatusWords w = status_words(v);
  const std::string last = v.last_check ? fmt::format("Last check: {}", kit::relative_time(*v.last_check, now))
                                        : std::string("Last check: never");
  g.row([&] {
    settings::rows::one_line_widget(kit::text(w.text, Type::Body).color(colour_of(w.tone)),
                                    kit::text(last, Type::Callout).color(kit::colour::secondary), [&] {
                                      if (!w.button) return;
                                      if (kit::button_named(std::nullopt, w.button->label, std::nullopt,
                                                            kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small)
                                              .clicked) {
                                        action = w.button->action;
                                      }
                                      // IsItemHovered asks about the last item drawn, so this must
                                      // directly follow the button. The text goes in through %s,
                                      // which keeps a percent sign in it literal.
                                      if (ImGui::IsItemHovered()) kit::set_tooltip("%s", w.button->hover.c_str());
                                    });
    if (w.amber) kit::paragraph(*w.amber, Type::Callout, kit::colour::warning);
    if (w.progress) ImGui::ProgressBar(*w.progress, ImVec2(-1, 4), "");
    if (w.grey) kit::paragraph(*w.grey, Type::Callout, kit::colour::secondary);
    if (w.red) kit::paragraph(*w.red, Type::Callout, kit::colour::error);
  });
  return action;
}

}  // namespace

// Draws the section from one view and collects clicks and switch changes on the way; they are
// applied only after the last row, so the whole section shows the same state.
void section(AppHost& app) {
  const std::string label = app.build_label();
  const auto view = app.update_view();
  if (!view || !view->supported || !view->configured) {
    // A view without configuration gets its own footnote, even if it is also unsupported; a
    // missing view or one that is only unsupported gets the Linux one. Both branches are made
    // std::string, and the local keeps the text alive while section reads it through a view.
    const std::string footnote = view && !view->configured ? std::string(unconfigured_footnote()) : linux_footnote();
    settings::rows::section("Updates", footnote, [&](settings::rows::Group& g) {
      g.labeled("Version", kit::text(label, Type::Body).color(kit::colour::secondary));
    });
    return;
  }
  std::optional<UpdateAction> action;
  // The toggles need variables they can write to, so they work on copies; the view keeps the old
  // values for the comparison below.
  bool auto_check = view->auto_check, auto_install = view->auto_install;
  settings::rows::section(
      "Updates", std::string_view("Tovrel installs only a newer version that the Tovrel team signed."),
      [&](settings::rows::Group& g) {
        g.line("Version", kit::text(label, Type::Body).color(kit::colour::secondary), [&] {
          const bool enabled = view->running && !busy(*view);
          ImGui::BeginDisabled(!enabled);
          const auto r =
              kit::button_named(std::nullopt, "Check now", std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small);
          ImGui::EndDisabled();
          // The disabled state is also copied to the accessibility node, so that it agrees with
          // what is drawn. The click is then tested against enabled once more before it counts.
          if (kit::AccessNode* n = kit::access_node(r.id)) n->enabled = enabled;
          if (r.clicked && enabled) action = UpdateAction::CheckNow;
        });
        // At most one action survives a frame: a click on the status button replaces Check now,
        // and the changelog link further down replaces both.
        if (auto a = status(*view, app.unix_now(), g)) action = a;
        g.toggle("Check for updates automatically", auto_check);
        if (ImGui::IsItemHovered()) kit::set_tooltip("At the start of Tovrel and every 6 hours.");
        g.toggle("Download and install automatically", auto_install);
        if (ImGui::IsItemHovered()) kit::set_tooltip("A new version installs when the vault locks or you quit Tovrel.");
        if (view->last_install) {
          const auto& li = *view->last_install;
          g.row([&] {
            kit::paragraph(fmt::format("Last install, {}: {}", kit::relative_time(li.at, app.unix_now()), li.text),
                           Type::Callout, li.ok ? kit::tone_colours(kit::Tone::Good).text : kit::colour::error);
          });
        }
        if (g.link("What's new in Tovrel").clicked) action = UpdateAction::OpenChangelog;
      });
  // Both switches are sent together, and only in a frame where at least one differs from the view.
  if (auto_check != view->auto_check || auto_install != view->auto_install) {
    app.set_update_switches(auto_check, auto_install);
  }
  if (action) act(app, *action);
}

// Draws the notice for a Ready update when banner_words has words for it, and acts on the clicked
// button after the notice is finished.
void banner(AppHost& app) {
  // The open Updates section already shows the same update and its main button in the status row,
  // so the banner would repeat it.
  if (std::holds_alternative<Settings>(app.place()) &&
      app.ui_state().settings.section == settings::SettingsSection::Updates) {
    return;
  }
  const auto view = app.update_view();
  if (!view) return;
  const auto words = banner_words(*view, app.ui_state().settings.update_later);
  if (!words) return;
  std::optional<UpdateAction> action;
  kit::notice(kit::Tone::Info, words->title, std::string_view(words->text), [&] {
    for (const auto& [label, a] : words->buttons) {
      if (kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small)
              .clicked) {
        action = a;
      }
      // SameLine follows the last button too, so the NewLine after the loop is needed to end that
      // line.
      ImGui::SameLine();
    }
    ImGui::NewLine();
  });
  if (action) act(app, *action);
}

// Carries out an action from the section or the banner. It takes a new view instead of the one
// that was drawn, so the phase may have moved on since the click.
void act(AppHost& app, UpdateAction action) {
  const auto view = app.update_view();
  switch (action) {
    case UpdateAction::CheckNow:
    case UpdateAction::DownloadNow:
    case UpdateAction::RestartToUpdate:
    case UpdateAction::OpenDiskImage:
      if (action == UpdateAction::OpenDiskImage && !view) {
        app.set_err("Updates are not running.");
        return;
      }
      app.update_request(action);
      return;
    case UpdateAction::OpenDownloadPage:
    case UpdateAction::OpenChangelog: {
      const std::string target = action == UpdateAction::OpenDownloadPage ? fmt::format("{}/#download", kWebsite)
                                                                          : fmt::format("{}/changelog", kWebsite);
      if (auto opened = app.open_target(target); !opened) {
        app.set_err(fmt::format("Tovrel cannot open {}: {}", target, opened.error()));
      }
      return;
    }
    // Remembers the identity of the update that is Ready now, which banner_words compares on later
    // frames. If the phase is no longer Ready, the earlier value stays.
    case UpdateAction::Later:
      if (view) {
        if (const auto* ready = std::get_if<V::Ready>(&view->phase)) app.ui_state().settings.update_later = ready->identity;
      }
      return;
  }
}

}  // namespace tovrel::desktop::ui::updates
