#include "desktop/ui/sidebar/sidebar.hpp"

#include <imgui.h>

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/vaults/vault_lists.hpp"

namespace tovrel::desktop::ui::sidebar {
namespace {

struct PlaceRow {
  Place place;
  const char* label;
  const char* shortcut;
};

const PlaceRow kBouncerRows[] = {
    {Overview{}, "Overview", "Ctrl+2"},
    {Decisions{}, "Decisions", "Ctrl+3"},
    {Agents{}, "Agents", "Ctrl+4"},
    {Logs{}, "Logs", "Ctrl+5"},
};

}  // namespace

std::optional<std::uint64_t> parse_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t active_count(AppHost& app) {
  auto archived = app.session().archived();
  auto all = app.session().search("");
  if (!all) return 0;
  std::uint64_t n = 0;
  for (const auto& s : *all) {
    if (!archived || !archived->contains(s.id)) ++n;
  }
  return n;
}

void navigate(AppHost& app, const Place& target) {
  UiState& ui = app.ui_state();
  if (!(app.place() == target)) {
    ui.multi_selection.clear();
    app.show_archived() = false;
  }
  auto& selected = app.selected_item();
  if (const auto* list = std::get_if<CredentialList>(&target); list && selected) {
    if (const auto id = parse_id(*selected); id && list->folder) {
      // Kept only when the credential is filed in the folder's subtree.
      bool inside = false;
      auto kept = app.session().with_vault([&](vault::Vault& v) -> Result<bool> {
        auto folders = v.folders();
        auto folder_of = v.item_folder(static_cast<std::int64_t>(*id));
        if (!folders || !folder_of) return false;
        std::set<std::string> subtree{*list->folder};
        for (bool grew = true; grew;) {
          grew = false;
          for (const auto& f : *folders) {
            if (f.parent_uuid && subtree.contains(*f.parent_uuid) && subtree.insert(f.uuid).second) grew = true;
          }
        }
        return *folder_of && subtree.contains(**folder_of);
      });
      inside = kept && *kept && **kept;
      if (!inside) selected.reset();
    }
  }
  if (std::holds_alternative<SharedVaultPlace>(target)) selected.reset();
  if (std::holds_alternative<Agents>(target)) ui.selected_agent.reset();
  app.place() = target;
  ui.sidebar_float_open = false;
}

void panel_body(AppHost& app, SidebarMode mode, bool narrow, const std::vector<broker::approvals::PendingRun>& waiting) {
  const bool rail = mode != SidebarMode::Full;
  UiState& ui = app.ui_state();
  const char* toggle = rail ? "\u25B6##sidebar-toggle" : "\u25C0##sidebar-toggle";
  if (ImGui::SmallButton(toggle)) {
    if (narrow) {
      ui.sidebar_float_open = !ui.sidebar_float_open;
    } else {
      ui.sidebar_float_open = false;
      ui.sidebar_hidden = !ui.sidebar_hidden;
      ui.save_prefs();
    }
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip(rail ? "Show sidebar  Ctrl+Alt+S" : "Hide sidebar  Ctrl+Alt+S");
  ImGui::Dummy(ImVec2(0, 8));
  std::optional<Place> chosen;
  const std::uint64_t count = active_count(app);
  const std::string all = rail ? "All" : fmt::format("All credentials  {}", count);
  if (ImGui::Selectable(fmt::format("{}##all-credentials", all).c_str(), app.place() == Place{CredentialList{}})) {
    chosen = CredentialList{};
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("All credentials  Ctrl+1");
  ImGui::Dummy(ImVec2(0, 10));
  if (!rail) ImGui::TextDisabled("Bouncer");
  for (const auto& row : kBouncerRows) {
    std::string text = row.label;
    if (std::holds_alternative<Decisions>(row.place) && !waiting.empty()) {
      text += fmt::format("  {} waiting", waiting.size());
    }
    if (ImGui::Selectable(fmt::format("{}##place-{}", text, row.label).c_str(), app.place() == row.place)) {
      chosen = row.place;
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", fmt::format("{}  {}", row.label, row.shortcut).c_str());
  }
  if (chosen) navigate(app, *chosen);
  // The footer: the vault switcher, then settings and lock.
  const float footer = 96;
  const float room = ImGui::GetContentRegionAvail().y - footer;
  if (room > 0) ImGui::Dummy(ImVec2(0, room));
  ImGui::Separator();
  if (!rail) vaults::sidebar_switcher(app);
  if (ImGui::SmallButton("Settings")) {
    app.place() = Settings{};
    ui.sidebar_float_open = false;
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Settings  Ctrl+,");
  ImGui::SameLine();
  if (ImGui::SmallButton("Lock")) app.lock_vault();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Lock the vault  Ctrl+L");
}

}  // namespace tovrel::desktop::ui::sidebar
