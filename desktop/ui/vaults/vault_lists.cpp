/*
 * Draws the vault lists outside the settings page and carries out what was clicked in them. The
 * drawing functions read what they show from the app, note a click in a local variable while the
 * widgets are drawn, and call the app only after the menu, section or notice has ended, so the
 * list does not change under the loop that draws it. Where a list asks for a file's state, asking
 * again in each frame is what keeps that path being checked. The helpers at the top turn a path
 * into a short label and a name into a colour.
 */
#include "desktop/ui/vaults/vault_lists.hpp"

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/tiles.hpp"

namespace tovrel::desktop::ui::vaults {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSep = " \u203A ";

// The components of `path` below `base` when `base` is a component-wise prefix.
std::optional<std::vector<std::string>> below(const fs::path& path, const fs::path& base) {
  // Compares whole components, so /home/owner2 is not below /home/owner. A path equal to the base
  // gives an empty list, not nullopt; the callers then show the label of the base alone or go on
  // to the next case.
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
  // Keeps the last two components and marks the dropped ones with an ellipsis: the label Backup
  // with A, B and C gives from = 1, so the result is Backup › … › B › C.
  const std::size_t from = rest.size() > 2 ? rest.size() - 2 : 0;
  if (rest.size() > 2) label += fmt::format("{}\u2026", kSep);
  for (std::size_t i = from; i < rest.size(); ++i) label += fmt::format("{}{}", kSep, rest[i]);
  return label;
}

}  // namespace

std::string display(const fs::path& p) { return text::to_valid_utf8(p.string()); }

std::size_t color_index(std::string_view name) {
  std::uint64_t h = 0;
  // For "ab", h goes from 97 to 97 * 31 + 98 = 3105, which gives index 3. The unsigned byte keeps
  // non-ASCII names from adding negative values, and a long name just wraps at 64 bits. The 6
  // below must match the size of kPalette.
  for (unsigned char b : name) h = h * 31 + b;
  return static_cast<std::size_t>(h % 6);
}

std::string short_location(const fs::path& path, const std::optional<fs::path>& home, const fs::path& data_dir) {
  const fs::path parent = path.parent_path();
  // A bare file name has no folder to show, so the name itself is shown, and an empty path gives
  // an empty text.
  if (!path.has_parent_path() || parent.empty()) return display(path);
  // Tested before the home folder, since the data folder can lie below it and would then read as a
  // Home path. Only the folder itself matches, not its subfolders.
  if (parent == data_dir) return "On this computer";
  if (home) {
    if (auto rest = below(parent, *home / "Library/Mobile Documents/com~apple~CloudDocs")) return join("iCloud Drive", *rest);
    // A file directly in CloudStorage leaves no provider component, so this test fails and the
    // plain home case below names the folder.
    if (auto rest = below(parent, *home / "Library/CloudStorage"); rest && !rest->empty()) {
      // Drops everything from the first dash: OneDrive-Corp becomes OneDrive. Without a dash
      // `find` returns npos, and substr keeps the whole name.
      std::string provider = (*rest)[0].substr(0, (*rest)[0].find('-'));
      if (provider == "GoogleDrive") provider = "Google Drive";
      rest->erase(rest->begin());
      return join(provider, *rest);
    }
    // Last of the home cases, because both cloud folders also lie below home.
    if (auto rest = below(parent, *home)) return join("Home", *rest);
  }
  if (auto rest = below(parent, "/Volumes"); rest && !rest->empty()) {
    std::string volume = (*rest)[0];
    rest->erase(rest->begin());
    return join(volume, *rest);
  }
  return display(parent);
}

void open_start_page(AppHost& app, std::uint8_t page) {
  app.start().vault_name_input.clear();
  app.start().start_page = page;
  app.start().focus_first_field = true;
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
      open_start_page(app, pick.page);
      break;
    case SwitcherPick::Kind::Connect:
      app.leave_vault();
      app.start().start_page = kConnectStartPage;
      break;
  }
}

void sidebar_switcher(AppHost& app) {
  const std::string name = app.current_vault_name().value_or("Vault");
  const auto current = app.current_vault_id();
  const auto [status, tone] = app.vault_sync_word();
  // The settings button sits at the right of the header.
  const float width = std::max(kit::available_width() - 30, 80.0f);
  const kit::Response header = kit::vault_header(name, status, tone, kit::rgb(kPalette[color_index(name)]), width);
  if (header.hovered) {
    kit::set_tooltip("%s", fmt::format("{}\n{}\nSwitch vaults or lock. The open vault locks first.", name, status).c_str());
  }
  if (header.clicked) ImGui::OpenPopup("vault-switcher");
  SwitcherPick pick;
  bool lock = false;
  // Below the header, unless the header sits in the lower half of the window (the sidebar's
  // foot): there the menu would fall past the window's edge, so it opens upward.
  const ImGuiViewport* view = ImGui::GetMainViewport();
  const bool upward = header.rect.Max.y > view->WorkPos.y + view->WorkSize.y / 2;
  // The pivot picks which corner of the menu lands on the point: (0, 1) puts its bottom edge on
  // the header's top, (0, 0) its top edge on the header's bottom.
  ImGui::SetNextWindowPos(ImVec2(header.rect.Min.x, upward ? header.rect.Min.y : header.rect.Max.y), ImGuiCond_Always,
                          ImVec2(0, upward ? 1.0f : 0.0f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(std::max(width, 240.0f), 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup("vault-switcher")) {
    for (const auto& row : app.vault_rows()) {
      const bool is_current = current == row.id;
      std::string label = row.name;
      // The current vault is never marked, and its path is not asked about here. An unknown state
      // counts as present, so no row is marked before the first look.
      if (!is_current && !looks_present(app.ui_state().file_states.state(row.path))) {
        label = fmt::format("{} \u2014 file missing", row.name);
      }
      ImGui::PushID(row.id.c_str());
      if (kit::menu_item(label, is_current).clicked && !is_current) pick = {SwitcherPick::Kind::SwitchTo, row.id, 0};
      ImGui::PopID();
    }
    ImGui::Separator();
    if (kit::menu_item("New vault\u2026", false).clicked) pick = {SwitcherPick::Kind::Start, {}, 1};
    if (kit::menu_item("Open vault file\u2026", false).clicked) pick = {SwitcherPick::Kind::Start, {}, 2};
    if (app.sync_available() && kit::menu_item("Use a vault from Tovrel Connect\u2026", false).clicked) {
      pick = {SwitcherPick::Kind::Connect, {}, 0};
    }
    ImGui::Separator();
    if (kit::menu_item(fmt::format("Lock \u201c{}\u201d   Ctrl+L", name), false).clicked) lock = true;
    ImGui::EndPopup();
  }
  kit::space(10);
  apply_switcher(app, pick, lock);
}

void unlock_picker(AppHost& app) {
  const auto rows = app.vault_rows();
  if (rows.size() < 2) return;
  const std::string name = app.current_vault_name().value_or("Vault");
  const auto current = app.current_vault_id();
  std::optional<std::string> picked;
  // Centres the 240-wide button: 400 of room leaves 80 on the left, and less room than 240 leaves
  // 0.
  kit::hspace(std::max(0.0f, (kit::available_width() - 240) * 0.5f));
  kit::Response face;
  if (kit::begin_menu(kit::id_of("unlock-vault"), name, 240, &face)) {
    for (const auto& row : rows) {
      const bool is_current = current == row.id;
      ImGui::PushID(row.id.c_str());
      if (kit::menu_item(row.name, is_current).clicked && !is_current) picked = row.id;
      ImGui::PopID();
    }
    kit::end_menu();
  }
  if (face.hovered) kit::set_tooltip("Unlock another vault");
  kit::space(12);
  if (picked) app.switch_vault(*picked);
}

void welcome_list(AppHost& app) {
  const auto rows = app.vault_rows();
  if (rows.empty()) return;
  std::optional<std::string> picked;
  kit::section(std::string_view("Your vaults"), std::nullopt, [&](kit::Section& section) {
    for (const auto& row : rows) {
      // Stricter than the switcher's test: a path that exists but is not a regular file, such as a
      // folder, is marked missing here.
      const bool regular = looks_regular(app.ui_state().file_states.state(row.path));
      const std::string note = regular ? display(row.path) : fmt::format("The file is missing: {}", display(row.path));
      std::optional<kit::Styled> value;
      if (!regular) value = kit::text("Missing", kit::Type::Caption).color(kit::colour::warning);
      ImGui::PushID(row.id.c_str());
      if (section.nav(row.name, std::string_view(note), std::pair(kit::Icon::Lock, kit::rgb(0x636368)), value).clicked) {
        picked = row.id;
      }
      ImGui::PopID();
    }
  });
  kit::space(8);
  if (picked) app.switch_vault(*picked);
}

void list_note(AppHost& app) {
  const auto note = app.vault_list_note();
  if (!note) return;
  bool close = false;
  kit::notice(kit::Tone::Warn, "The vault list", std::string_view(*note), [&] {
    close = kit::button_named(std::nullopt, "Close", std::nullopt, kit::ButtonRole::Link, 0, kit::ButtonSize::Small).clicked;
  });
  if (close) app.clear_vault_list_note();
}

void start_notices(AppHost& app) {
  list_note(app);
  const auto missing = app.missing_vault_id();
  if (!missing) return;
  const auto rows = app.vault_rows();
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const VaultRow& r) { return r.id == *missing; });
  // An id without a row gives no notice, as there is no name or path to show.
  if (it == rows.end()) return;
  bool remove = false, retry = false;
  const std::string body = fmt::format(
      "Tovrel cannot find the file of \u201c{}\u201d at {}. Move the file back, or remove the vault from the list. "
      "Tovrel does not delete a file.",
      it->name, display(it->path));
  kit::notice(kit::Tone::Warn, fmt::format("The file of \u201c{}\u201d is missing", it->name), std::string_view(body), [&] {
    remove = kit::button_named(std::nullopt, "Remove from list", std::nullopt, kit::ButtonRole::Secondary, 0,
                               kit::ButtonSize::Small)
                 .clicked;
    ImGui::SameLine();
    retry = kit::button_named(std::nullopt, "Try again", std::nullopt, kit::ButtonRole::Link, 0, kit::ButtonSize::Small)
                .clicked;
  });
  // A copy of its own, so the calls below do not work with a reference into the rows. Remove wins
  // if both buttons report a click in one frame.
  const std::string id = it->id;
  if (remove) (void)app.remove_vault(id);
  else if (retry) app.switch_vault(id);
}

}  // namespace tovrel::desktop::ui::vaults
