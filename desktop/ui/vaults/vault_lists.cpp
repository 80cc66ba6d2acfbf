#include "desktop/ui/vaults/vault_lists.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"

namespace tovrel::desktop::ui::vaults {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSep = " \u203A ";

// The components of `path` below `base` when `base` is a component-wise prefix.
std::optional<std::vector<std::string>> below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest.push_back(text::to_valid_utf8(p->string()));
  }
  return rest;
}

std::string join(std::string label, const std::vector<std::string>& rest) {
  const std::size_t from = rest.size() > 2 ? rest.size() - 2 : 0;
  if (rest.size() > 2) label += fmt::format("{}\u2026", kSep);
  for (std::size_t i = from; i < rest.size(); ++i) label += fmt::format("{}{}", kSep, rest[i]);
  return label;
}

ImVec4 rgb(std::uint32_t c) {
  return ImVec4(((c >> 16) & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, (c & 0xFF) / 255.0f, 1.0f);
}

std::string display(const fs::path& p) { return text::to_valid_utf8(p.string()); }

}  // namespace

std::size_t color_index(std::string_view name) {
  std::uint64_t h = 0;
  for (unsigned char b : name) h = h * 31 + b;
  return static_cast<std::size_t>(h % 6);
}

std::string short_location(const fs::path& path, const std::optional<fs::path>& home, const fs::path& data_dir) {
  const fs::path parent = path.parent_path();
  if (!path.has_parent_path() || parent.empty()) return display(path);
  if (parent == data_dir) return "On this Mac";
  if (home) {
    if (auto rest = below(parent, *home / "Library/Mobile Documents/com~apple~CloudDocs")) return join("iCloud Drive", *rest);
    if (auto rest = below(parent, *home / "Library/CloudStorage"); rest && !rest->empty()) {
      std::string provider = (*rest)[0].substr(0, (*rest)[0].find('-'));
      if (provider == "GoogleDrive") provider = "Google Drive";
      rest->erase(rest->begin());
      return join(provider, *rest);
    }
    if (auto rest = below(parent, *home)) return join("Home", *rest);
  }
  if (auto rest = below(parent, "/Volumes"); rest && !rest->empty()) {
    std::string volume = (*rest)[0];
    rest->erase(rest->begin());
    return join(volume, *rest);
  }
  return display(parent);
}

void apply_switcher(AppHost& app, const SwitcherPick& pick, bool lock) {
  if (lock) {
    app.lock_vault();
    return;
  }
  switch (pick.kind) {
    case SwitcherPick::Kind::None: break;
    case SwitcherPick::Kind::SwitchTo: app.switch_vault(pick.id); break;
    case SwitcherPick::Kind::Start:
      app.leave_vault();
      app.start().start_page = pick.page;
      break;
    case SwitcherPick::Kind::Connect:
      // Opening a vault from the account service arrives with the sync screens.
      app.leave_vault();
      break;
  }
}

void sidebar_switcher(AppHost& app) {
  const std::string name = app.current_vault_name().value_or("Vault");
  const auto current = app.current_vault_id();
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(kPalette[color_index(name)]));
  ImGui::TextUnformatted("\u25A0");
  ImGui::PopStyleColor();
  ImGui::SameLine();
  const bool open = ImGui::Button(fmt::format("{}##vault-header", name).c_str());
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", fmt::format("{}\nOn this Mac\nSwitch vaults or lock. The open vault locks first.", name).c_str());
  }
  ImGui::TextDisabled("On this Mac");
  if (open) ImGui::OpenPopup("vault-switcher");
  SwitcherPick pick;
  bool lock = false;
  ImGui::SetNextWindowSizeConstraints(ImVec2(240, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup("vault-switcher")) {
    for (const auto& row : app.vault_rows()) {
      const bool is_current = current == row.id;
      std::string label = row.name;
      if (!is_current && !looks_present(app.ui_state().file_states.state(row.path))) {
        label = fmt::format("{} \u2014 file missing", row.name);
      }
      if (ImGui::Selectable(fmt::format("{}##{}", label, row.id).c_str(), is_current) && !is_current) {
        pick = {SwitcherPick::Kind::SwitchTo, row.id, 0};
      }
    }
    ImGui::Separator();
    if (ImGui::Selectable("New vault\u2026")) pick = {SwitcherPick::Kind::Start, {}, 1};
    if (ImGui::Selectable("Open vault file\u2026")) pick = {SwitcherPick::Kind::Start, {}, 2};
    if (app.sync_available() && ImGui::Selectable("Use a vault from Tovrel Connect\u2026")) {
      pick = {SwitcherPick::Kind::Connect, {}, 0};
    }
    ImGui::Separator();
    if (ImGui::Selectable(fmt::format("Lock \u201c{}\u201d   Ctrl+L", name).c_str())) lock = true;
    ImGui::EndPopup();
  }
  ImGui::Dummy(ImVec2(0, 10));
  apply_switcher(app, pick, lock);
}

void unlock_picker(AppHost& app) {
  const auto rows = app.vault_rows();
  if (rows.size() < 2) return;
  const std::string name = app.current_vault_name().value_or("Vault");
  const auto current = app.current_vault_id();
  std::optional<std::string> picked;
  ImGui::SetNextItemWidth(240);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - 240) * 0.5f));
  if (ImGui::BeginCombo("##unlock-vault", name.c_str())) {
    for (const auto& row : rows) {
      const bool is_current = current == row.id;
      if (ImGui::Selectable(fmt::format("{}##{}", row.name, row.id).c_str(), is_current) && !is_current) picked = row.id;
    }
    ImGui::EndCombo();
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Unlock another vault");
  ImGui::Dummy(ImVec2(0, 12));
  if (picked) app.switch_vault(*picked);
}

void welcome_list(AppHost& app) {
  const auto rows = app.vault_rows();
  if (rows.empty()) return;
  ImGui::TextUnformatted("Your vaults");
  std::optional<std::string> picked;
  for (const auto& row : rows) {
    const bool regular = looks_regular(app.ui_state().file_states.state(row.path));
    const std::string note =
        regular ? display(row.path) : fmt::format("The file is missing: {}", display(row.path));
    if (ImGui::Selectable(fmt::format("{}##welcome-{}", row.name, row.id).c_str())) picked = row.id;
    ImGui::TextDisabled("%s", note.c_str());
    if (!regular) {
      ImGui::SameLine();
      ImGui::TextColored(ImVec4(0xA6 / 255.0f, 0x52 / 255.0f, 0, 1), "Missing");
    }
  }
  ImGui::Dummy(ImVec2(0, 8));
  if (picked) app.switch_vault(*picked);
}

void list_note(AppHost& app) {
  const auto note = app.vault_list_note();
  if (!note) return;
  ImGui::TextColored(ImVec4(0.65f, 0.32f, 0, 1), "The vault list");
  ImGui::TextWrapped("%s", note->c_str());
  if (ImGui::SmallButton("Close##vault-list-note")) app.clear_vault_list_note();
}

void start_notices(AppHost& app) {
  list_note(app);
  const auto missing = app.missing_vault_id();
  if (!missing) return;
  const auto rows = app.vault_rows();
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const VaultRow& r) { return r.id == *missing; });
  if (it == rows.end()) return;
  ImGui::TextColored(ImVec4(0.65f, 0.32f, 0, 1), "%s",
                     fmt::format("The file of \u201c{}\u201d is missing", it->name).c_str());
  ImGui::TextWrapped("%s", fmt::format("Tovrel cannot find the file of \u201c{}\u201d at {}. Move the file back, or "
                                       "remove the vault from the list. Tovrel does not delete a file.",
                                       it->name, display(it->path))
                               .c_str());
  const bool remove = ImGui::SmallButton("Remove from list");
  ImGui::SameLine();
  const bool retry = ImGui::SmallButton("Try again");
  const std::string id = it->id;
  if (remove) (void)app.remove_vault(id);
  else if (retry) app.switch_vault(id);
}

}  // namespace tovrel::desktop::ui::vaults
