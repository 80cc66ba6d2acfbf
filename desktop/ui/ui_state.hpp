// The window's own state: everything the screens remember between frames that is neither
// vault data nor the app core's. The app holds exactly one for its lifetime; screens read
// and write the fields directly. Four values survive restarts in "ui.json" (see ui_prefs).
//
// Thread-safety: GUI thread only (the vault file states keep their own worker).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "desktop/ui/duplicates/duplicate_sets.hpp"
#include "desktop/ui/focus/focus.hpp"
#include "desktop/ui/item_screens/item_form_state.hpp"
#include "desktop/ui/item_screens/list_state.hpp"
#include "desktop/ui/agents_page/agents_state.hpp"
#include "desktop/ui/bouncer_pages/bouncer.hpp"
#include "desktop/ui/decisions/state.hpp"
#include "desktop/ui/focus/focus.hpp"
#include "desktop/ui/logs/logs.hpp"
#include "desktop/ui/settings/learning_state.hpp"
#include "desktop/ui/settings/settings_state.hpp"
#include "desktop/ui/import_screens/import_state.hpp"
#include "desktop/ui/new_credential/paste_state.hpp"
#include "desktop/ui/sheet.hpp"
#include "desktop/ui/vaults/file_states.hpp"
#include "vault/items_store/folders.hpp"

namespace tovrel::desktop::ui {

namespace sidebar {
// One shared vault as the sidebar shows it.
struct SharedVaultRow {
  std::string id;
  std::string name;
  std::uint32_t color = 0;  // packed RGBA of its letter tile
};
}  // namespace sidebar

// Where a clicked notification points; empty routes nowhere.
struct NotificationDestination {
  std::string kind;
  std::string id;
  bool empty() const { return kind.empty(); }
  friend bool operator==(const NotificationDestination&, const NotificationDestination&) = default;
};

struct UiState {
  std::optional<Sheet> sheet;
  std::optional<std::filesystem::path> prefs_path;
  bool sidebar_hidden = false;       // persisted
  bool sidebar_float_open = false;
  std::set<std::string> open_folders;  // persisted
  std::set<std::string> expanded;
  bool feed_off = false;             // persisted
  bool wifi_notice_seen = false;     // persisted
  std::set<std::int64_t> multi_selection;
  bool focus_search = false;
  bool discard_pending = false;
  bool discard_then_change_kind = false;
  std::optional<std::uint64_t> close_sheet_after;
  std::optional<std::array<std::uint8_t, 32>> seen_epoch;
  std::optional<NotificationDestination> pending_activation;
  std::set<std::uint64_t> announced_runs;
  std::optional<std::pair<std::uint64_t, double>> toast_clock;  // status counter, start in seconds
  std::uint64_t toast_dismissed = 0;
  std::optional<std::string> sync_vault_hint;
  std::vector<vault::ItemFolderMove> folder_moves;
  std::optional<std::uint64_t> selected_agent;
  items::ItemForms item_forms;  // the credential forms' typed secrets and requests
  decisions::State decisions;
  bouncer::Shared bouncer;  // the bouncer snapshot and the scope bar's choice
  logs::State logs;
  agents::Pages agents;
  std::vector<sidebar::SharedVaultRow> shared_vaults;
  std::string folder_name;  // the text the new-folder and rename-folder sheets edit
  // The destination the move sheets edit (none: no folder, or the top level for a folder).
  std::optional<std::string> folder_destination;
  focus::FocusState focus;
  // What the vault lists know of each listed file, refreshed off the GUI thread.
  vaults::FileStates file_states;
  // The credentials list (its selection is `multi_selection`) and the duplicates sheet.
  items::ListState list;
  duplicates::State duplicates;
  settings::SettingsState settings;
  learning_ui::LearningUiState learning;  // the learning panel's jobs and proposal
  // What the paste sheet found in the pasted text (its secrets in wiped buffers).
  new_credential::PasteState paste;
  // The import sheet: the typed path, the preview with its choices, the report.
  import::ImportState imports;

  // Reads "ui.json" from `data_dir` and remembers its path for `save_prefs`.
  void load_prefs(const std::filesystem::path& data_dir);
  // Writes the four persisted values; does nothing before `load_prefs`. Failures are dropped.
  void save_prefs();
  bool is_expanded(std::string_view key) const;
  void set_expanded(std::string_view key, bool open);
};

}  // namespace tovrel::desktop::ui
