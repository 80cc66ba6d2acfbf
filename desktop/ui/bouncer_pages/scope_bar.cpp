/*
 * Draws one line with two drop-down buttons and writes the user's picks straight into the caller's
 * scope. `bouncer_bar` resets a device that is no longer listed, copies the scope, draws, and
 * compares with the copy to report a change. Each `menu_button` response goes to a menu function,
 * which opens a popup named after the button's id and fills it with `menu_row` entries. The button
 * labels are computed before the menus run, so a pick appears on its button in the next frame.
 */
#include "desktop/ui/bouncer_pages/scope_bar.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "desktop/ui/bouncer_pages/words.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::scope_bar {
namespace {

using bouncer::DeviceScope;
using bouncer::Environment;

constexpr float kBarText = 12.5f;
constexpr float kGap = 6;
// Width a button needs beyond its text. The text starts 8 from the left, which leaves 23 to its
// right, where the chevron spans 15.5 to 8.5 from the edge.
constexpr float kChevronRoom = 31;
constexpr float kEnvironmentMenuWidth = 290;
constexpr float kProjectMenuWidth = 200;
constexpr std::string_view kAllEnvironments = "All Environments";
constexpr std::string_view kAllProjects = "All Projects";

kit::Styled bar_text(std::string_view s, ImU32 colour) { return kit::text(s, kit::Type::Callout).sized(kBarText).color(colour); }

// Measures in the style that `words` and `menu_button` draw with, colour aside, so the sum in
// `bouncer_bar` matches the widths they allocate.
float text_width(std::string_view s) { return kit::galley(bar_text(s, kit::colour::text)).width(); }

// A report time ahead of `now` counts as fresh; testing that first keeps the unsigned subtraction
// from wrapping to a huge age. An environment with no report time is not stale either.
bool stale(const Environment& env, std::uint64_t now) {
  return env.last_report && now > *env.last_report && now - *env.last_report > bouncer::kReportStaleSeconds;
}

std::string popup_of(kit::WidgetId id) { return fmt::format("scope-menu-{:08x}", id); }

// Opens the menu's popup under the button; true while it is open.
bool begin_popup(const kit::Response& button, float width) {
  const std::string name = popup_of(button.id);
  const bool open = ImGui::IsPopupOpen(name.c_str());
  if (button.clicked) {
    // `BeginPopupStack.Size` is the depth of popups being drawn around this code, so this closes
    // the button's own popup and anything above it but no outer one. A second click on the button
    // thus closes its menu.
    if (open) ImGui::ClosePopupToLevel(ImGui::GetCurrentContext()->BeginPopupStack.Size, true);
    else ImGui::OpenPopup(name.c_str());
  }
  // Position and size limits apply to the next window begun, so both must be set before
  // BeginPopup. The width is a minimum; the height follows the content.
  ImGui::SetNextWindowPos(ImVec2(button.rect.Min.x, button.rect.Max.y + 2));
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(FLT_MAX, FLT_MAX));
  return ImGui::BeginPopup(name.c_str(), ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize);
}

// With an empty list the popup holds no rows, just the note at the bottom.
void environment_menu(const kit::Response& button, DeviceScope& device, const std::vector<Environment>& environments,
                      std::uint64_t now, std::int64_t offset) {
  if (!begin_popup(button, kEnvironmentMenuWidth)) return;
  const bool single = environments.size() < 2;
  std::vector<MenuItem> entries;
  if (!single) entries.push_back({std::string(kAllEnvironments), {}, DeviceScope::all(), false});
  for (const auto& env : environments) entries.push_back(menu_item(env, now, offset));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With a single environment, All covers the same thing, so its row is ticked under either
    // scope. Picking it still replaces All by the environment's own scope, which counts as a
    // change.
    const bool ticked = entries[i].scope == device || (single && device.is_all());
    // The index gives each row its own id scope, even when two environments share a name.
    ImGui::PushID(static_cast<int>(i));
    if (menu_row(entries[i], ticked, kEnvironmentMenuWidth)) {
      device = entries[i].scope;
      ImGui::CloseCurrentPopup();
    }
    ImGui::PopID();
  }
  if (single) {
    kit::space(2);
    ImGui::Separator();
    kit::space(8);
    constexpr std::string_view kNote = "Other computers appear when they use this vault.";
    kit::describe(kit::label(kit::text(kNote, kit::Type::Callout).color(kit::colour::secondary)), kit::Role::Label, kNote);
  }
  ImGui::EndPopup();
}

// The entries are the optional values themselves, with nullopt for all projects, so the tick is a
// plain comparison and a pick a plain assignment.
void project_menu(const kit::Response& button, std::optional<std::string>& project,
                  const std::vector<std::string>& projects) {
  if (!begin_popup(button, kProjectMenuWidth)) return;
  std::vector<std::optional<std::string>> entries{std::nullopt};
  for (const auto& p : projects) entries.emplace_back(p);
  // A chosen project missing from the list gets a last row, so the current choice stays visible
  // and ticked. Unlike a vanished device it is not reset.
  if (project && std::find(projects.begin(), projects.end(), *project) == projects.end()) entries.emplace_back(*project);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // `menu_row` does not read the scope, so any value serves here.
    const MenuItem row{entries[i] ? *entries[i] : std::string(kAllProjects), {}, DeviceScope::all(), false};
    ImGui::PushID(static_cast<int>(i));
    if (menu_row(row, entries[i] == project, kProjectMenuWidth)) {
      project = entries[i];
      ImGui::CloseCurrentPopup();
    }
    ImGui::PopID();
  }
  ImGui::EndPopup();
}

}  // namespace

// This computer is tested first: it keeps its fixed detail and is merely dimmed when unreadable or
// stale. An environment that is readable but has no report time gets an empty detail and stays
// undimmed.
MenuItem menu_item(const Environment& env, std::uint64_t now, std::int64_t offset) {
  MenuItem m{env.name, {}, env.scope, false};
  if (env.scope == bouncer::THIS_MAC) {
    m.detail = "This computer";
    m.dim = env.unreadable || stale(env, now);
  } else if (env.unreadable) {
    m.detail = "Never reported";
    m.dim = true;
  } else if (env.last_report) {
    m.detail = bouncer::report_age(*env.last_report, now, offset);
    m.dim = stale(env, now);
  }
  return m;
}

void words(std::string_view text) {
  const kit::Galley g = kit::galley(bar_text(text, kit::colour::secondary));
  const kit::Response r = kit::allocate(ImVec2(g.width(), 22), kit::Sense::Hover);
  kit::describe(r, kit::Role::Label, text);
  // Half the text height above the centre line: a text 16 high starts 3 below the top of the
  // 22-point row.
  if (r.visible) g.paint(ImGui::GetWindowDrawList(), ImVec2(r.rect.Min.x, r.rect.GetCenter().y - g.height() / 2), kit::colour::secondary);
}

kit::Response menu_button(kit::WidgetId id, std::string_view label, std::string_view access_label) {
  const kit::Galley g = kit::galley(bar_text(label, kit::colour::text));
  kit::Response r = kit::allocate(ImVec2(g.width() + kChevronRoom, 22), kit::Sense::Click, id);
  kit::describe(r, kit::Role::Button, access_label);
  // Comes before the visibility test, because a button that gains focus may lie outside the
  // visible area.
  if (r.gained_focus) kit::scroll_to(r.rect);
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Pressed is tested before hovered, since a pressed button is normally under the pointer too.
  const ImU32 fill = r.pressed ? kit::rgb(0xDEDEE3) : r.hovered ? kit::rgb(0xF0F0F3) : kit::colour::white;
  dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(fill), 6);
  dl->AddRect(r.rect.Min, r.rect.Max, ImGui::GetColorU32(kit::rgb(0xD2D2D8)), 6);
  if (r.has_focus) {
    // The ring lies 2 outside the border, and its radius of 8 is the border's 6 plus that 2, so
    // the corners run parallel.
    dl->AddRect(ImVec2(r.rect.Min.x - 2, r.rect.Min.y - 2), ImVec2(r.rect.Max.x + 2, r.rect.Max.y + 2),
                ImGui::GetColorU32(kit::colour::focus_ring), 8, 0, 2);
  }
  g.paint(dl, ImVec2(r.rect.Min.x + 8, r.rect.GetCenter().y - g.height() / 2), kit::colour::text);
  const ImVec2 c(r.rect.Max.x - 12, r.rect.GetCenter().y - 0.5f);
  // The middle point is the lowest, as y grows downwards, so the chevron points down.
  const ImVec2 v[3] = {ImVec2(c.x - 3.5f, c.y - 1.8f), ImVec2(c.x, c.y + 1.8f), ImVec2(c.x + 3.5f, c.y - 1.8f)};
  dl->AddPolyline(v, 3, ImGui::GetColorU32(kit::colour::secondary), 0, 1.4f);
  return r;
}

bool menu_row(const MenuItem& entry, bool ticked, float width) {
  kit::Response r = kit::allocate(ImVec2(std::max(width, 200.0f), 24), kit::Sense::Click);
  // The accessible label joins name and detail, as in "Mine, This computer"; an empty detail must
  // not leave a trailing comma.
  kit::AccessNode& node = entry.detail.empty() ? kit::describe(r, kit::Role::SelectableItem, entry.name)
                                               : kit::describe_joined(r, kit::Role::SelectableItem, entry.name, ", ",
                                                                      entry.detail);
  node.selected = ticked;
  if (r.gained_focus) kit::scroll_to(r.rect);
  // A row that is not visible skips just the painting and still reports its click.
  if (!r.visible) return r.clicked;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool lit = r.hovered || r.has_focus;
  ImU32 name = kit::colour::text, detail = kit::colour::secondary;
  // The highlight wins over dimming, so a dim row under the pointer is fully readable; dim rows
  // can be chosen like the others.
  if (lit) {
    dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(kit::rgb(0x0A6CFF)), 5);
    name = kit::colour::white;
    detail = kit::with_alpha(kit::colour::white, 217);
  } else if (entry.dim) {
    name = kit::with_alpha(name, 115);
    detail = kit::with_alpha(detail, 115);
  }
  const float cy = r.rect.GetCenter().y;
  if (ticked) {
    const kit::Galley tick = kit::galley(kit::text("\u2713", kit::Type::Callout));
    tick.paint(dl, ImVec2(r.rect.Min.x + 6, cy - tick.height() / 2), name);
  }
  // The name starts at 22 with or without a tick, which keeps the names aligned.
  const kit::Galley n = kit::galley(kit::text(entry.name, kit::Type::Body));
  n.paint(dl, ImVec2(r.rect.Min.x + 22, cy - n.height() / 2), name);
  if (!entry.detail.empty()) {
    const kit::Galley d = kit::galley(kit::text(entry.detail, kit::Type::Callout));
    d.paint(dl, ImVec2(r.rect.Max.x - 10 - d.width(), cy - d.height() / 2), detail);
  }
  return r.clicked;
}

bool bouncer_bar(bouncer::ActivityScope& scope, const std::vector<Environment>& environments,
                 const std::vector<std::string>& projects, std::uint64_t now, std::int64_t offset) {
  const auto chosen = std::find_if(environments.begin(), environments.end(),
                                   [&](const Environment& e) { return e.scope == scope.device; });
  if (!scope.device.is_all() && chosen == environments.end()) scope.device = DeviceScope::all();
  // Must stay between the reset and the menus: copied earlier, the reset would be reported as the
  // user's change.
  const bouncer::ActivityScope before = scope;
  // `chosen` was looked up before the reset, so it can be the end iterator here and must be tested
  // before its name is read.
  const std::string env_label =
      scope.device.is_all() || chosen == environments.end() ? std::string(kAllEnvironments) : chosen->name;
  const std::string project_label = scope.project ? *scope.project : std::string(kAllProjects);
  // Three gaps of 6 and two chevron rooms of 31 add 80 to the four text widths.
  const float needed = text_width("Showing") + text_width(env_label) + text_width("in") + text_width(project_label) +
                       kGap + kChevronRoom + kGap + kGap + kChevronRoom;
  const bool wide = kit::available_width() >= needed;

  words("Showing");
  ImGui::SameLine(0, kGap);
  const kit::Response env_button =
      menu_button(kit::id_of("bouncer-environments"), env_label, fmt::format("Environments, {}", env_label));
  environment_menu(env_button, scope.device, environments, now, offset);
  // Without this call the next item starts a new line, so a narrow area breaks before "in" and the
  // project button stays beside that word.
  if (wide) ImGui::SameLine(0, kGap);
  words("in");
  ImGui::SameLine(0, kGap);
  const kit::Response project_button =
      menu_button(kit::id_of("bouncer-projects"), project_label, fmt::format("Projects, {}", project_label));
  project_menu(project_button, scope.project, projects);
  return scope != before;
}

}  // namespace tovrel::desktop::ui::scope_bar
