// The "Bouncer brain" box: the model server rows, the broker rows, the route counters and
// today's counts. One model action per frame, applied after the box is drawn.
#include <imgui.h>

#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "broker/decision_log/route_diagnostics.hpp"
#include "broker/model_server/server.hpp"
#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/settings/bouncer_words.hpp"
#include "desktop/ui/settings/learning.hpp"
#include "desktop/ui/settings/panels.hpp"
#include "desktop/ui/settings/runs_on.hpp"
#include "vault/learning_store/learning.hpp"

namespace tovrel::desktop::ui::settings {
namespace ms = broker::model_server;
namespace {

using kit::Tone;
using kit::Type;

namespace model_action {
// Carries the complete settings, so whoever builds it must copy the values that did not change.
struct SaveSettings {
  ms::BouncerSettings settings;
};
struct StartNow {};
struct Stop {};
struct OpenLog {
  std::string path;
};
struct Install {};
struct CancelInstall {};
struct Copy {
  std::string text;
};
}  // namespace model_action
using ModelAction = std::variant<model_action::SaveSettings, model_action::StartNow, model_action::Stop,
                                 model_action::OpenLog, model_action::Install, model_action::CancelInstall,
                                 model_action::Copy>;

constexpr ms::StartMode kModes[] = {ms::StartMode::WithTovrel, ms::StartMode::WhenNeeded, ms::StartMode::External,
                                    ms::StartMode::Off};
// Minutes offered for the idle stop. A saved value outside this list is still shown on the
// picker's face, since that text is built from the value itself.
constexpr std::uint32_t kIdleChoices[] = {10, 30, 60};

ImU32 tone_colour(Tone t) { return kit::tone_colours(t).text; }
std::string idle_label(std::uint32_t minutes) { return fmt::format("{} minutes without a run", minutes); }

bool small(std::string_view label, std::optional<std::string_view> hover = std::nullopt) {
  const bool clicked =
      kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small).clicked;
  if (hover && ImGui::IsItemHovered()) kit::set_tooltip("%.*s", static_cast<int>(hover->size()), hover->data());
  return clicked;
}

// Draws a row for each unit that conflicts with the saved start mode and returns the copy action
// if its button was clicked. The buttons share one label, so the unit's name is pushed as an ID to
// tell them apart. Units without a conflict are skipped before the push, which keeps push and pop
// balanced.
std::optional<ModelAction> launch_agent_rows(AppHost& app, rows::Group& g, const ModelStatus& s) {
  std::optional<ModelAction> action;
  for (const auto& unit : app.bouncer_units()) {
    const auto conflict = unit_conflict(unit, s.settings.start);
    if (!conflict) continue;
    ImGui::PushID(unit.name.c_str());
    g.line_note("LaunchAgent", std::nullopt, kit::text(*conflict, Type::Callout).color(kit::colour::warning), [&] {
      if (small("Copy remove commands",
                "Tovrel does not change the LaunchAgent. Paste the commands in Terminal to remove it.")) {
        action = model_action::Copy{unit_remove_commands(unit)};
      }
    });
    ImGui::PopID();
  }
  return action;
}

// Draws the rows from one status snapshot and returns at most one action without running it. Later
// rows overwrite an action set by earlier ones, so the order of the rows is also the order of
// precedence.
std::optional<ModelAction> model_server_rows(AppHost& app, rows::Group& g, const ModelStatus& s) {
  std::optional<ModelAction> action;
  const ServerWords words = model_server_words(s);
  const InstallOffer offer = install_offer(s);
  // A note about installing displaces the server's own detail text; the row has room for one of
  // them.
  const std::optional<std::string> note = offer.note ? offer.note : words.detail;
  const bool child = s.child;
  const bool running_or_starting =
      std::holds_alternative<ms::state::Starting>(s.state) || std::holds_alternative<ms::state::Running>(s.state);
  g.line_note("Bouncer brain", kit::text(words.word, Type::Body).color(tone_colour(words.tone)),
              note ? std::optional(kit::text(*note, Type::Callout).color(kit::colour::secondary)) : std::nullopt, [&] {
                if (kit::button_named(kit::Icon::More, "", std::string_view("More bouncer actions"),
                                      kit::ButtonRole::Link, 0, kit::ButtonSize::Small)
                        .clicked) {
                  ImGui::OpenPopup("bouncer-actions");
                }
                if (ImGui::IsItemHovered()) kit::set_tooltip("More bouncer actions");
                // At most one of these buttons appears. An install in progress comes first, then
                // an offer to install, and then Stop or Start now. Those last two need a start
                // mode that starts itself and a server that is not remote. Stop further needs a
                // child process, and Start now needs a passed preflight and a server neither
                // starting nor running.
                if (offer.installing) {
                  if (small("Cancel install")) action = model_action::CancelInstall{};
                } else if (offer.install_hint) {
                  if (small("Install\u2026", std::string_view(*offer.install_hint))) action = model_action::Install{};
                } else if (starts_itself(s.settings.start) && !s.remote) {
                  if (child) {
                    if (small("Stop")) action = model_action::Stop{};
                  } else if (!running_or_starting && std::holds_alternative<ms::Ready>(s.preflight)) {
                    if (small("Start now")) action = model_action::StartNow{};
                  }
                }
              });
  if (ImGui::BeginPopup("bouncer-actions")) {
    // ImGui expects UTF-8 text, so the paths are converted before they are shown. The action
    // stores its own copy, because these locals are gone by the time it is applied.
    const std::string log = text::to_valid_utf8(s.log.string());
    const std::string install_log = text::to_valid_utf8(s.install_log.string());
    if (ImGui::Selectable("Open log")) action = model_action::OpenLog{log};
    // The path goes through "%s" so that a percent sign in it is not read as a format.
    if (ImGui::IsItemHovered()) kit::set_tooltip("%s", log.c_str());
    if (ImGui::Selectable("Open install log")) action = model_action::OpenLog{install_log};
    if (ImGui::IsItemHovered()) kit::set_tooltip("%s", install_log.c_str());
    if (offer.copy_text && ImGui::Selectable(offer.copy_label.c_str())) action = model_action::Copy{*offer.copy_text};
    ImGui::EndPopup();
  }
  for (const auto& [line, tone] : offer.lines) g.tone_row(line, tone);
  if (s.url_from_env) g.note_row("TOVREL_BOUNCER_URL sets the address. It wins over the setting.");
  if (!s.remote) {
    // The picker edits this copy. A difference from the saved mode is what signals a change, so
    // the saved settings are not touched while drawing.
    ms::StartMode mode = s.settings.start;
    std::vector<std::pair<ms::StartMode, std::string_view>> modes;
    for (auto m : kModes) modes.emplace_back(m, start_mode_label(m));
    g.field("Start the bouncer brain", [&] {
      return kit::picker(kit::id_of("bouncer-start"), mode, std::span<const std::pair<ms::StartMode, std::string_view>>(modes),
                         start_mode_label(mode), 220);
    });
    if (mode != s.settings.start) {
      action = model_action::SaveSettings{ms::BouncerSettings{mode, s.settings.idle_minutes, s.settings.url}};
    }
    // Tests the mode picked in this frame, not the saved one, so the idle row appears at once when
    // the owner switches to WhenNeeded.
    if (mode == ms::StartMode::WhenNeeded) {
      std::uint32_t idle = s.settings.idle_minutes;
      std::vector<std::string> labels;
      for (auto m : kIdleChoices) labels.push_back(idle_label(m));
      std::vector<std::pair<std::uint32_t, std::string_view>> choices;
      // The views are taken in a second loop, after the labels are complete. Taking them while the
      // vector still grows could leave earlier views pointing at moved strings.
      for (std::size_t i = 0; i < labels.size(); ++i) choices.emplace_back(kIdleChoices[i], labels[i]);
      const std::string face = idle_label(idle);
      g.field("Stop after", [&] {
        return kit::picker(kit::id_of("bouncer-idle"), idle,
                           std::span<const std::pair<std::uint32_t, std::string_view>>(choices), face, 220);
      });
      // Replaces a save set above but carries the same new mode, so neither change is lost. With
      // 30 saved and 60 picked, the action holds the current mode, 60 and the unchanged address.
      if (idle != s.settings.idle_minutes) {
        action = model_action::SaveSettings{ms::BouncerSettings{mode, idle, s.settings.url}};
      }
    }
  }
  if (auto a = launch_agent_rows(app, g, s)) action = std::move(a);
  return action;
}

// Speaks up only for a missing address or a failed broker; other kinds draw no row.
void broker_rows(AppHost& app, rows::Group& g) {
  const BrokerView b = app.broker_view();
  if (b.kind == BrokerView::Kind::WithoutBrain) {
    g.tone_row("Tovrel has no address for the bouncer brain. Every run waits for you.", Tone::Warn);
  } else if (b.kind == BrokerView::Kind::Failed) {
    g.row([&] {
      kit::paragraph(fmt::format("The broker does not take agent requests. {}", b.error), Type::Callout,
                     kit::colour::error);
    });
  }
}

// Reads the counts under the vault slot's lock and draws them after releasing it. Without a usable
// vault it draws nothing, while missing day bounds or a failed read give the warning row.
void today_rows(AppHost& app, rows::Group& g) {
  auto& session = app.session();
  const auto& slot = session.slot();
  std::unique_lock lock(slot->mutex);
  vault::Vault* v = slot->usable();
  if (!v) return;
  const auto now = static_cast<std::int64_t>(app.unix_now());
  // The bounds are those of the local day that contains now, so the counts start again at local
  // midnight, not at midnight UTC.
  const auto bounds = local_day_bounds(now);
  std::optional<vault::learning::BouncerCounts> counts;
  if (bounds) {
    if (auto c = v->bouncer_counts(static_cast<std::uint64_t>(bounds->first), static_cast<std::uint64_t>(bounds->second))) {
      counts = *c;
    }
  }
  // Drawing needs only the copied counts. The vault pointer must not be used past this point,
  // because the lock no longer protects it.
  lock.unlock();
  if (!counts) {
    g.tone_row("Today's bouncer counts are unavailable.", Tone::Warn);
    return;
  }
  g.labeled("Today", kit::text(fmt::format("{} decided by the bouncer gate \u00b7 {} asked you \u00b7 {} failed",
                                           counts->model_allowed, counts->asked, counts->failed),
                               Type::Body)
                         .color(kit::colour::secondary));
  g.note_row("Failed: bouncer brain or readiness errors, or questions left unanswered. These can also count as asked.");
}

// Runs one collected action and reports through the app's status messages. The last branch is the
// one for Copy: an action type added to the variant needs its own branch before it, or it is
// treated as text to copy.
void apply(AppHost& app, ms::ModelServer& server, const ModelAction& action) {
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, model_action::SaveSettings>) {
          // The message that the brain is off is shown only once the setting is saved; a failed
          // save shows the error instead.
          if (auto saved = server.set_settings(a.settings); !saved) {
            app.set_err(fmt::format("Tovrel cannot save the bouncer setting: {}", saved.error().message));
          } else if (a.settings.start == ms::StartMode::Off) {
            app.set_note("The bouncer brain is off. Every run waits for you.");
          }
        } else if constexpr (std::is_same_v<T, model_action::StartNow>) {
          server.start_now();
        } else if constexpr (std::is_same_v<T, model_action::Stop>) {
          server.stop();
        } else if constexpr (std::is_same_v<T, model_action::OpenLog>) {
          // The error_code overload returns false for a missing or unreadable path instead of
          // throwing, so a log that does not exist yet gives a note and not an error.
          std::error_code ec;
          if (!std::filesystem::is_regular_file(a.path, ec)) {
            app.set_note("There is no log yet. Tovrel writes it when it starts the bouncer brain.");
          } else if (auto opened = app.open_target(a.path); !opened) {
            app.set_err(fmt::format("Tovrel cannot open {} ({}).", a.path, opened.error()));
          }
        } else if constexpr (std::is_same_v<T, model_action::Install>) {
          if (auto started = server.install(); !started) app.set_err(started.error());
        } else if constexpr (std::is_same_v<T, model_action::CancelInstall>) {
          server.cancel_install();
          app.set_note("The install stopped. \u201cInstall\u2026\u201d starts it again.");
        } else {
          ImGui::SetClipboardText(a.text.c_str());
          app.set_ok("The commands are copied. Paste them in Terminal.");
        }
      },
      action);
}

}  // namespace

// Takes one status snapshot per frame and draws from it. Without a server the model rows are left
// out and the brain shows as not ready, but the broker rows, counters and today's counts are still
// drawn.
void bouncer_section(AppHost& app) {
  const auto server = app.bouncer_server();
  std::optional<ModelStatus> status;
  if (server) status = server->status();
  std::optional<ModelAction> action;
  std::optional<brain_hosting_ui::RunsOn> runs_on;
  rows::group("Bouncer brain", [&](rows::Group& g) {
    runs_on = brain_hosting_ui::runs_on_rows(app, g);
    if (status) action = model_server_rows(app, g, *status);
    broker_rows(app, g);
    g.labeled("Bouncer", kit::text(status && brain_ready(*status) ? "Brain ready" : "Brain not ready", Type::Body)
                             .color(kit::colour::secondary));
    // One snapshot feeds both the summary and the reasons, so the two agree even if routes are
    // counted while the box is drawn.
    const auto counters = broker::route_diagnostics::snapshot();
    g.note_row(counters.summary());
    for (const auto& [kind, count] : counters.top_reasons()) {
      g.labeled(reason_label(kind), kit::text(fmt::format("{}", count), Type::Body).color(kit::colour::secondary));
    }
    today_rows(app, g);
  });
  // The choices collected inside the group are applied after it has closed, so the state the rows
  // read does not change halfway through the box.
  if (runs_on) brain_hosting_ui::apply(app, *runs_on);
  learning_ui::settings_panel(app);
  if (server && status) {
    const bool quick = std::holds_alternative<ms::install_state::Installing>(status->install) ||
                       std::holds_alternative<ms::state::Starting>(status->state);
    // Asks for another frame so that status changes show without any input: after 500 ms while an
    // install or a start is under way, otherwise after 5 s. Both arms convert to milliseconds, so
    // the longer one is 5000 ms.
    app.repaint_after(quick ? std::chrono::milliseconds(500) : std::chrono::seconds(5));
    // Uses the server held since the start of the function, the same one whose status offered the
    // action.
    if (action) apply(app, *server, *action);
  }
}

}  // namespace tovrel::desktop::ui::settings
