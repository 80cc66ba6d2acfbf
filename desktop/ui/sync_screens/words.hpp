// The small shared words of the sync screens: whether a sync link is on, the sync picker's
// choices, the labels of sync folders, the status tag of a folder-synced vault and the
// sentences of a failed adopt. Pure functions of their arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/sync_worker/status.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "sync/folder.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::desktop::ui::sync {

namespace fs = std::filesystem;
using ::tovrel::sync::folder::SyncFolder;

// A sync link counts only with a state name of 1 to 64 ASCII letters, digits, "-" or "_".
bool sync_is_on(std::string_view state);

// One row of the sync picker.
struct Pick {
  struct Off {
    friend bool operator==(const Off&, const Off&) = default;
  };
  struct Folder {
    fs::path path;
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  struct Relay {
    friend bool operator==(const Relay&, const Relay&) = default;
  };
  // The hosted account's own vault store.
  struct Connect {
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Choose {
    friend bool operator==(const Choose&, const Choose&) = default;
  };
  std::variant<Off, Folder, Relay, Connect, Choose> value;
  friend bool operator==(const Pick&, const Pick&) = default;
};

// What the picker shows as chosen: off (none), a folder, the relay or Tovrel Connect.
struct PickerCurrent {
  std::variant<Pick::Off, Pick::Folder, Pick::Relay, Pick::Connect> value;
};

// The picker's rows in order: "Off", each detected folder, "Tovrel relay" when `relay`,
// "Tovrel Connect" when `relay` and `connect`, "Choose folder…".
std::vector<std::pair<Pick, std::string>> picker_choices(const std::vector<SyncFolder>& folders, bool relay,
                                                         bool connect = false);
// Whether the row `pick` shows as the current choice.
bool pick_selected(const Pick& pick, const PickerCurrent& current);
// The name of the detected folder at `path` (equal path components), else the path.
std::string folder_label(const std::vector<SyncFolder>& folders, const fs::path& path);

// The short tag of a folder-synced vault's status: its text and tone.
std::pair<std::string, kit::Tone> status_tag(const sync_worker::UiStatus& status);

// The owner's sentence for a synced file that could not be adopted.
std::string adopt_error(::tovrel::sync::SyncError error);

}  // namespace tovrel::desktop::ui::sync
