/*
 * Turns sync states, folders and errors into the rows, labels and sentences that the sync screens
 * show. The picker first takes its rows from picker_choices, then asks pick_selected about each
 * row to find the current one. Folder rows and folder labels are both matched with same_path, so
 * the marked row and the name on the button follow the same rule. Nothing is stored between calls.
 */
#include "desktop/ui/sync_screens/words.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "sync/folder_sync.hpp"

namespace tovrel::desktop::ui::sync {

using ::tovrel::sync::SyncError;
using ::tovrel::sync::SyncErrorKind;
using ::tovrel::vault::VaultErrorKind;
using sync_worker::UiStatus;

namespace {

constexpr std::size_t kMaxStateName = 64;

// A path's bytes need not be valid UTF-8, so the text goes through to_valid_utf8 before it is
// shown. Use the result as a label, not as a path to open.
std::string shown(const fs::path& path) { return text::to_valid_utf8(path.string()); }

}  // namespace

// Checks the form alone and looks for no particular state name: "up_to-date2" passes, "up to date"
// fails at its first space. The explicit ranges keep the answer independent of the locale and
// refuse every byte of a non-ASCII character.
bool sync_is_on(std::string_view state) {
  if (state.empty() || state.size() > kMaxStateName) return false;
  for (const char c : state) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Callers use a row's position as its index, so the order matters. Two folders with both flags set
// give six rows, "Choose folder…" at index 5. Without the relay, `connect` has no effect and four
// rows remain.
std::vector<std::pair<Pick, std::string>> picker_choices(const std::vector<SyncFolder>& folders, bool relay,
                                                         bool connect) {
  std::vector<std::pair<Pick, std::string>> out;
  out.emplace_back(Pick{Pick::Off{}}, "Off");
  for (const auto& folder : folders) out.emplace_back(Pick{Pick::Folder{folder.path}}, folder.label);
  if (relay) out.emplace_back(Pick{Pick::Relay{}}, "Tovrel relay");
  if (relay && connect) out.emplace_back(Pick{Pick::Connect{}}, "Tovrel Connect");
  out.emplace_back(Pick{Pick::Choose{}}, "Choose folder\u2026");
  return out;
}

bool pick_selected(const Pick& pick, const PickerCurrent& current) {
  if (std::holds_alternative<Pick::Off>(pick.value)) return std::holds_alternative<Pick::Off>(current.value);
  if (std::holds_alternative<Pick::Relay>(pick.value)) return std::holds_alternative<Pick::Relay>(current.value);
  if (std::holds_alternative<Pick::Connect>(pick.value)) return std::holds_alternative<Pick::Connect>(current.value);
  // A Choose row also gets here; it holds no folder, so the first pointer is null and the answer
  // is false. The null tests must stay ahead of same_path, which reads through both pointers.
  const auto* folder = std::get_if<Pick::Folder>(&pick.value);
  const auto* chosen = std::get_if<Pick::Folder>(&current.value);
  return folder && chosen && ::tovrel::sync::same_path(folder->path, chosen->path);
}

// The first match wins when two detected folders have the same path.
std::string folder_label(const std::vector<SyncFolder>& folders, const fs::path& path) {
  for (const auto& folder : folders) {
    if (::tovrel::sync::same_path(folder.path, path)) return folder.label;
  }
  return shown(path);
}

std::pair<std::string, kit::Tone> status_tag(const UiStatus& status) {
  using kit::Tone;
  // One overload for each alternative of the status: std::visit does not compile if an alternative
  // has none that accepts it, so a new status cannot go without a tag unnoticed.
  struct Tag {
    std::pair<std::string, Tone> operator()(const UiStatus::Synced&) const { return {"Saved to sync folder", Tone::Good}; }
    std::pair<std::string, Tone> operator()(const UiStatus::Pending&) const { return {"Sync pending", Tone::Info}; }
    std::pair<std::string, Tone> operator()(const UiStatus::WaitingForFile&) const {
      return {"Waiting for file", Tone::Neutral};
    }
    std::pair<std::string, Tone> operator()(const UiStatus::NeedsPassphrase&) const {
      return {"Needs the new passphrase", Tone::Warn};
    }
    std::pair<std::string, Tone> operator()(const UiStatus::FolderMissing&) const {
      return {"Folder not available", Tone::Warn};
    }
    std::pair<std::string, Tone> operator()(const UiStatus::Damaged&) const { return {"Damaged copy", Tone::Warn}; }
    std::pair<std::string, Tone> operator()(const UiStatus::Problem&) const { return {"Problem", Tone::Warn}; }
    // Only SignedOut is tested, so any other account kind, including one added later, gets the
    // second text.
    std::pair<std::string, Tone> operator()(const UiStatus::Account& a) const {
      if (a.state.kind == sync_worker::AccountState::Kind::SignedOut) return {"Connect: signed out", Tone::Warn};
      return {"Copy at Connect deleted", Tone::Warn};
    }
  };
  return std::visit(Tag{}, status.value);
}

// Works from the specific to the general. The switch settles the errors whose kind is enough; the
// default lets the rest go on to the comparisons with whole vault errors, and what matches none of
// them gets the general sentence.
std::string adopt_error(SyncError error) {
  switch (error.kind()) {
    case SyncErrorKind::NotDownloaded:
      return "The file is not on this computer yet. Try again when the sync service has downloaded it.";
    case SyncErrorKind::InvalidName: return "Pick a .tovrel file.";
    case SyncErrorKind::TimedOut:
      return "The synced file did not respond in time. No vault was added. Check the sync service and try again.";
    default: break;
  }
  if (error == SyncError::vault(VaultErrorKind::NotFound)) return "Tovrel cannot find this file.";
  if (error == SyncError::vault(VaultErrorKind::WrongKeyOrCorrupt)) {
    return "The passphrase does not open this synced vault, or the file is damaged. Nothing changed on this computer.";
  }
  if (error == SyncError::vault(VaultErrorKind::UnsupportedSchema)) {
    return "This file is from another Tovrel version, or it is not a synced vault. Update Tovrel, then try again.";
  }
  // The format adds the closing full stop, so an error text that ends with its own would show two.
  return fmt::format("Tovrel could not open the synced vault: {}.", error.text());
}

}  // namespace tovrel::desktop::ui::sync
