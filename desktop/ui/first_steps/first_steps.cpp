/*
 * Draws the empty-vault guide and reports at most one clicked action per frame, leaving the caller
 * to carry it out. `draw` first rules out the states in which the guide has no place, then derives
 * from the agent list which steps are done, and finally lays out the two buttons and the step
 * rows.
 */
#include "desktop/ui/first_steps/first_steps.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"

namespace tovrel::desktop::ui::first_steps {
namespace {

using kit::ButtonRole;
using kit::ButtonSize;
using kit::Type;

struct Step {
  const char* title;
  const char* detail;
  const char* button;
  Action action;
};

// The order is tied to `done` and to the loop bound of 2 in `draw`: entry 1 is the agent step that
// `has_agent` marks as done.
constexpr Step kSteps[] = {
    {"Paste your first credential", "An API key, a .env file, or a database URL.", "Paste\u2026", Action::Paste},
    {"Connect an agent (optional)", "Claude Code, Codex, or another host. You confirm once.", "Connect\u2026",
     Action::ConnectAgent},
};

bool small(std::string_view label, ButtonRole role) {
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, ButtonSize::Small).clicked;
}

}  // namespace

void step_mark(bool done) {
  // The position has to be read before `Dummy`, which reserves the 16 by 16 square and moves the
  // cursor on.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16, 16));
  ImDrawList* d = ImGui::GetWindowDrawList();
  if (done) {
    kit::paint_icon(d, ImRect(p, ImVec2(p.x + 16, p.y + 16)), kit::Icon::Check, kit::rgb(0x34C759));
  } else {
    // Radius 6.5 plus half the 1.3 stroke reaches 7.15 from the centre, so the ring stays inside
    // the 8 available.
    d->AddCircle(ImVec2(p.x + 8, p.y + 8), 6.5f, kit::colour::hint, 24, 1.3f);
  }
}

std::optional<Action> draw(AppHost& app) {
  if (app.session().is_locked() || app.ui_state().sync_vault_hint) return std::nullopt;
  const auto items = app.session().search("");
  if (items && !items->empty()) return std::nullopt;
  bool has_agent = false;
  if (auto agents = app.session().agents()) {
    // Revoked agents don't count: a list with only revoked ones, or a failed query, leaves the
    // step open.
    for (const auto& a : *agents) has_agent |= !a.revoked;
  }
  kit::space(32);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(34, 34));
  kit::paint_icon(ImGui::GetWindowDrawList(), ImRect(p, ImVec2(p.x + 34, p.y + 34)), kit::Icon::Key, kit::colour::hint);
  kit::space(10);
  kit::label(kit::text("No credentials yet", Type::Heading).color(kit::colour::text));
  kit::space(2);
  kit::label(kit::text("Add a login or import your existing credentials.", Type::Callout).color(kit::colour::secondary));
  kit::space(16);
  Action action = Action::None;
  if (small("Add Login\u2026", ButtonRole::Primary)) action = Action::AddLogin;
  ImGui::SameLine();
  if (small("Import\u2026", ButtonRole::Secondary)) action = Action::Import;
  // The vault has no credential while the guide shows, so step 0 is the current step.
  const bool done[] = {false, has_agent};
  for (int i = 0; i < 2; ++i) {
    const Step& s = kSteps[i];
    step_mark(done[i]);
    ImGui::SameLine();
    // The group makes title and detail one item, so the later `SameLine` puts the button beside
    // both.
    ImGui::BeginGroup();
    if (done[i]) {
      kit::label(kit::text(s.title, Type::Body).color(kit::colour::secondary));
    } else {
      kit::label(kit::text(s.title, Type::Body).color(kit::colour::text));
      kit::space(2);
      kit::paragraph(s.detail, Type::Caption, kit::colour::secondary);
    }
    ImGui::EndGroup();
    if (!done[i]) {
      ImGui::SameLine();
      if (small(s.button, i == 0 ? ButtonRole::Primary : ButtonRole::Secondary)) action = s.action;
    }
  }
  return action;
}

}  // namespace tovrel::desktop::ui::first_steps
