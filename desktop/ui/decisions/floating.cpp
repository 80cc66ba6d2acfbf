// The floating owner prompt: the most urgent waiting run in a small window above all
// others, answered through the same `apply` as the main window.
#include <imgui.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/decisions/bodies.hpp"
#include "desktop/ui/decisions/controls.hpp"
#include "desktop/ui/decisions/texts.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/owner_check_view/owner_check_view.hpp"

namespace tovrel::desktop::ui::decisions {
namespace {

constexpr float kWidth = 440, kHeight = 320;
constexpr std::array<std::string_view, 4> kEnvironmentWords = {"Local", "Development", "Staging", "Production"};

std::string environment_word(AppHost& app, const broker::approvals::QuestionItem& item) {
  if (item.unconfirmed) return "Unknown";
  auto declared = app.session().declaration(static_cast<std::int64_t>(item.id));
  if (declared && *declared) return std::string(kEnvironmentWords[static_cast<std::size_t>((*declared)->environment)]);
  return item.production ? "Production" : "Unknown";
}

void window_body(AppHost& app, const Waiting& w, std::size_t count, bool hold, std::optional<Answer>& slot) {
  const PendingRun& run = w.run;
  app.repaint_after(std::chrono::seconds(1));
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("tovrel-floating-prompt", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  kit::label(kit::text(fmt::format("{} · on this computer · 1 of {}", run.agent, count), kit::Type::Body).weighted(560));
  kit::label_wrapped(kit::text(reason_sentence(run), kit::Type::Emphasis));
  ImGui::BeginChild("floating-facts", ImVec2(0, 145), false);
  for (const auto& item : run.question.items) {
    kit::label(kit::text(item.name, kit::Type::Body));
    ImGui::SameLine(0, 6);
    kit::cap(environment_word(app, item), item.production);
  }
  kit::label(kit::text("What the agent says you asked", kit::Type::Body));
  kit::label_wrapped(kit::text(shown_text(run.user_request), kit::Type::Body));
  kit::label_wrapped(kit::text(shown_text(run.request_source), kit::Type::Body));
  kit::label_wrapped(kit::text(shown_text(run.purpose), kit::Type::Body));
  if (run.carries_secret) kit::label_wrapped(kit::text(kCarriesSecret, kit::Type::Body).color(kit::rgb(0xC86A00)));
  // The command wraps inside this scrolling box; a long one shows its start and its end
  // around the marked cut and the whole on demand, never one line cut at the window's edge.
  command_block(kit::id_of("floating-command", run.id), shown_command(run.command), kit::colour::text);
  ImGui::EndChild();
  kit::label(kit::text(time_left_text(w.time_left), kit::Type::Body).weighted(500).color(kit::rgb(0xC86A00)));
  ImGui::BeginDisabled(hold);
  action_bar(run, slot);
  ImGui::EndDisabled();
  ImGui::End();
}

}  // namespace

std::optional<std::pair<Waiting, std::size_t>> floating_choice(const std::vector<Waiting>& waiting) {
  std::optional<Waiting> best;
  std::size_t count = 0;
  for (const auto& w : waiting) {
    if (w.time_left <= std::chrono::nanoseconds(0)) continue;
    ++count;
    if (!best || w.time_left < best->time_left || (w.time_left == best->time_left && w.run.id < best->run.id)) best = w;
  }
  if (!best) return std::nullopt;
  return std::pair(std::move(*best), count);
}

std::pair<float, float> floating_position(std::optional<float> monitor_width) {
  if (!monitor_width) return {100, 32};
  return {std::max(*monitor_width - kWidth, 0.0f) / 2, 32};
}

void floating_prompt(AppHost& app, const std::vector<PendingRun>& runs) {
  State& state = app.ui_state().decisions;
  if (const auto* dialog = app.owner_dialog(); dialog && dialog->request.is<owner_check::req::BrowserDebugging>()) {
    FloatingSpec spec;
    spec.identity = kit::id_of("browser-owner-question", dialog->id);
    spec.resizable = true;
    // Without a separate window the list column shows this question itself.
    (void)app.floating_window(spec, [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("tovrel-floating-browser", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      owner_check_view::browser_question(app);
      ImGui::End();
    });
    return;
  }
  // An owner check (the one an Allow here opens, or any other) shows in the main window,
  // under where this window floats: the prompt steps aside until the check ends and the
  // main window comes forward once, so the check's title and field are never covered. A
  // run still waiting afterwards brings the prompt back, with its hold.
  if (app.owner_check_running()) {
    if (state.float_shown) app.raise_window();
    state.float_shown.reset();
    return;
  }
  const auto choice = floating_choice(waiting(app, runs));
  if (!choice) {
    state.float_shown.reset();
    return;
  }
  const Waiting& w = choice->first;
  const double now = app.now_seconds();
  if (!state.float_shown || state.float_shown->first != w.run.id) state.float_shown = std::pair(w.run.id, now);
  const double shown_for = now - state.float_shown->second;
  const bool hold = shown_for < kFloatingHoldSeconds;
  if (hold) {
    app.repaint_after(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(kFloatingHoldSeconds - shown_for)));
  }
  FloatingSpec spec;
  spec.identity = kit::id_of("owner-question", w.run.id);
  spec.width = kWidth;
  spec.height = kHeight;
  const auto monitor = app.monitor_size();
  spec.position = floating_position(monitor ? std::optional<float>(monitor->first) : std::nullopt);
  spec.resizable = false;
  std::optional<Answer> slot;
  const bool shown = app.floating_window(spec, [&] { window_body(app, w, choice->second, hold, slot); });
  if (!shown) {
    state.float_shown.reset();
    if (state.floated == w.run.id) return;
    state.floated = w.run.id;
    state.offer.reset();
    state.pinned = false;
    state.history_selected.reset();
    state.selected = Key::run(w.run.id);
    state.disconnect.reset();
    app.place() = Decisions{};
    app.raise_window();
    return;
  }
  // A press in the window's first half second is dropped: it was meant for whatever lay there.
  if (slot && !hold) apply(app, w.run, std::move(*slot));
}

}  // namespace tovrel::desktop::ui::decisions
