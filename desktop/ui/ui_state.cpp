/*
 * Copies the four persisted preferences between the window's state and their file, and keeps the
 * set of expanded keys.
 */
#include "desktop/ui/ui_state.hpp"

#include "desktop/ui/ui_prefs.hpp"

namespace tovrel::desktop::ui {

void UiState::load_prefs(const std::filesystem::path& data_dir) {
  const auto path = data_dir / ui_prefs::kFileName;
  auto prefs = ui_prefs::UiPrefs::load(path);
  sidebar_hidden = prefs.sidebar_hidden;
  open_folders = std::move(prefs.open_folders);
  feed_off = prefs.feed_off;
  wifi_notice_seen = prefs.wifi_notice_seen;
  // Set even when the file was missing or malformed, so the next save creates or replaces it.
  prefs_path = path;
}

void UiState::save_prefs() {
  if (!prefs_path) return;
  // Filled by position, so the order must follow the fields of `UiPrefs`; swapped flags would
  // still compile.
  const ui_prefs::UiPrefs prefs{sidebar_hidden, open_folders, feed_off, wifi_notice_seen};
  (void)prefs.save(*prefs_path);  // a preference that cannot be written is not worth a message
}

bool UiState::is_expanded(std::string_view key) const { return expanded.contains(std::string(key)); }

void UiState::set_expanded(std::string_view key, bool open) {
  if (open) expanded.insert(std::string(key));
  else expanded.erase(std::string(key));
}

}  // namespace tovrel::desktop::ui
