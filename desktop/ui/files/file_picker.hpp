// The file panels of the window's path fields. A field asks for a panel with `start`; the
// panel runs as a task owned by the one `FilePickerState` of the app, polled by that field
// once per frame and woken by a repaint. Before the panel opens, a worker thread
// ("tovrel-file-panel-directory") turns the typed path into a starting folder, waited for
// at most 2 seconds, so a path on a slow or unreachable volume never freezes the frame.
//
// Thread-safety: GUI thread only, except the directory worker, which touches only the
// shared directory result and the process-wide worker slot, each under its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_panel.hpp"

namespace tovrel::desktop::ui::files {

enum class PanelKind : std::uint8_t { PickExport, PickBackup, SaveBackup, PickVault, PickSyncedVault, SaveNewVault };

// The panel's title, filter and proposed name for a kind.
platform::PanelRequest panel_request(PanelKind kind);

inline constexpr std::chrono::seconds kDirectoryWait{2};

// How a task asks for the next frame: now, or after a delay.
struct Waker {
  std::function<void()> now;
  std::function<void(std::chrono::nanoseconds)> after;
};

// A leading "~/" replaced by HOME; every other text unchanged.
std::filesystem::path expand_home(std::string_view text);

class PanelTask;

class FilePickerState {
 public:
  FilePickerState();
  explicit FilePickerState(std::shared_ptr<platform::FilePanels> panels);
  FilePickerState(FilePickerState&&) noexcept;
  FilePickerState& operator=(FilePickerState&&) noexcept;
  ~FilePickerState();

  // Requests a panel for the field `key`; ignored while a panel is pending.
  void start(const Waker& waker, std::string_view key, std::string_view text, PanelKind kind);
  // For the field `key`: when its panel has ended, takes the chosen path into `text` if the
  // field still holds what it held at `start`; true when the text changed.
  bool poll(const Waker& waker, std::string_view key, std::string& text);
  bool pending() const { return task_ != nullptr; }
  // Ends a pending panel without looking at its result.
  void drop();

 private:
  std::shared_ptr<platform::FilePanels> panels_;
  std::string snapshot_;
  std::string key_;
  std::unique_ptr<PanelTask> task_;
};

}  // namespace tovrel::desktop::ui::files
