/*
 * Opens a native file panel for a text field and writes the chosen path back into the field. A
 * worker thread first looks for the folder to open in; polling waits for its answer or a deadline,
 * opens the panel, and from then on asks the panel for its result. The text held at the start is
 * remembered, and a result is applied only if the field still holds it. The folder check runs off
 * the GUI thread because it may block on a slow volume.
 */
#include "desktop/ui/files/file_picker.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "common/text.hpp"
#include "common/thread.hpp"

namespace tovrel::desktop::ui::files {
namespace fs = std::filesystem;
namespace {

// Shared by the worker and the panel task, with the mutex guarding every field. Both hold it by
// shared pointer, so a worker that answers late still writes to live memory.
struct DirectoryResult {
  std::mutex mutex;
  bool ready = false;
  std::optional<fs::path> directory;
  std::function<void()> wake;
};

// The one directory worker of the process. A worker that hangs on a dead volume keeps the
// slot busy; later panels then open without a starting folder instead of piling up threads.
struct WorkerSlot {
  std::mutex mutex;
  std::thread handle;
  std::shared_ptr<std::atomic<bool>> done;
};

WorkerSlot& worker_slot() {
  static WorkerSlot* slot = new WorkerSlot;  // never destroyed: a hung worker may outlive main
  return *slot;
}

// For an existing file or a name not yet created, this gives the parent folder if that exists.
// File system errors count as no folder.
std::optional<fs::path> directory_of(const fs::path& path) {
  std::error_code ec;
  if (path.empty()) return std::nullopt;
  if (fs::is_directory(path, ec)) return path;
  const fs::path parent = path.parent_path();
  if (!parent.empty() && fs::is_directory(parent, ec)) return parent;
  return std::nullopt;
}

void set_ready(DirectoryResult& result, std::optional<fs::path> directory) {
  std::function<void()> wake;
  {
    std::lock_guard lock(result.mutex);
    result.ready = true;
    result.directory = std::move(directory);
    wake = std::move(result.wake);
  }
  // Called after the lock is released, because a waker that polls at once would take the same
  // mutex again.
  if (wake) wake();
}

void start_directory_hint(const std::shared_ptr<DirectoryResult>& result, const fs::path& path) {
  WorkerSlot& slot = worker_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.handle.joinable()) {
    // Joining a worker that has not finished would block the GUI thread, so this panel goes
    // without a folder.
    if (!slot.done->load()) {
      set_ready(*result, std::nullopt);
      return;
    }
    slot.handle.join();
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    slot.handle = std::thread([result, path, done] {
      set_thread_name("tovrel-file-panel-directory");
      set_ready(*result, directory_of(path));
      // Set last, so a join that follows waits only for the thread to end.
      done->store(true);
    });
    slot.done = std::move(done);
  } catch (const std::system_error&) {
    set_ready(*result, std::nullopt);
  }
}

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

}  // namespace

platform::PanelRequest panel_request(PanelKind kind) {
  platform::PanelRequest r;
  switch (kind) {
    case PanelKind::PickExport:
      r.title = "Select a 1Password export";
      r.filter = platform::PanelFilter{"1Password export", {"1pux", "csv"}};
      break;
    case PanelKind::PickBackup: r.title = "Select a vault backup"; break;
    case PanelKind::SaveBackup:
      r.save = true;
      r.title = "Save the vault backup";
      r.file_name = "tovrel.backup";
      break;
    case PanelKind::PickVault: r.title = "Select a vault file"; break;
    case PanelKind::PickSyncedVault:
      r.title = "Select a synced vault file";
      r.filter = platform::PanelFilter{"Tovrel synced vault", {"tovrel"}};
      break;
    case PanelKind::SaveNewVault:
      r.save = true;
      r.title = "Select the new vault file";
      r.file_name = "tovrel.db";
      break;
  }
  return r;
}

// Turns ~/a.db into /home/ann/a.db when HOME is /home/ann. The slash is dropped with the tilde,
// because joining an absolute path would replace the home folder. Without HOME the text stays as
// it is.
fs::path expand_home(std::string_view text) {
  if (text.size() > 1 && text.starts_with("~/")) {
    if (const char* home = std::getenv("HOME")) return fs::path(home) / std::string(text.substr(2));
  }
  return fs::path(std::string(text));
}

class PanelTask {
 public:
  PanelTask(std::shared_ptr<platform::FilePanels> panels, PanelKind kind, std::string text)
      : panels_(std::move(panels)), kind_(kind), text_(trimmed(text)), path_(expand_home(text_)),
        deadline_(std::chrono::steady_clock::now() + kDirectoryWait) {
    start_directory_hint(result_, path_);
  }

  // None while the panel is being prepared or open; then the chosen path or none.
  std::optional<std::optional<fs::path>> poll(const Waker& waker) {
    if (!run_) {
      std::optional<fs::path> directory;
      {
        std::lock_guard lock(result_->mutex);
        if (!result_->ready) {
          const auto now = std::chrono::steady_clock::now();
          if (now < deadline_) {
            // Set under the same lock that guards the ready flag, so the worker's answer cannot
            // slip in between unnoticed. The timed wake covers a worker that does not answer
            // before the deadline.
            result_->wake = waker.now;
            if (waker.after) waker.after(deadline_ - now);
            return std::nullopt;
          }
        } else {
          directory = result_->directory;
        }
      }
      platform::PanelRequest request = panel_request(kind_);
      request.directory = directory;
      // For a save panel, /home/ann/new.db offers new.db as the name. If the path is itself the
      // folder, its last part is no file name and the default name stays.
      if (request.save && !text_.empty() && (!directory || path_ != *directory)) {
        const std::string name = path_.filename().string();
        if (!name.empty()) request.file_name = text::to_valid_utf8(name);
      }
      run_ = panels_->start(request, waker.now);
    }
    return run_->poll();
  }

 private:
  std::shared_ptr<platform::FilePanels> panels_;
  PanelKind kind_;
  // Members are initialised in this order: the path is made from the trimmed text, so the text
  // must stay declared before it.
  std::string text_;
  fs::path path_;
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<DirectoryResult> result_ = std::make_shared<DirectoryResult>();
  std::unique_ptr<platform::PanelRun> run_;
};

FilePickerState::FilePickerState() : panels_(platform::system_file_panels()) {}
FilePickerState::FilePickerState(std::shared_ptr<platform::FilePanels> panels) : panels_(std::move(panels)) {}
// Defaulted here, where PanelTask is a complete type, as the owning pointer needs that to delete
// it.
FilePickerState::FilePickerState(FilePickerState&&) noexcept = default;
FilePickerState& FilePickerState::operator=(FilePickerState&&) noexcept = default;
FilePickerState::~FilePickerState() = default;

void FilePickerState::start(const Waker& waker, std::string_view key, std::string_view text, PanelKind kind) {
  // One panel at a time: a start while another is pending is ignored, whatever its key.
  if (task_) return;
  snapshot_.assign(text);
  key_.assign(key);
  task_ = std::make_unique<PanelTask>(panels_, kind, std::string(text));
  (void)task_->poll(waker);  // starts the wait (or the panel) now
}

bool FilePickerState::poll(const Waker& waker, std::string_view key, std::string& text) {
  // Only the field that started the panel may take its result; the others leave it pending.
  if (!task_ || key_ != key) return false;
  auto result = task_->poll(waker);
  if (!result) return false;
  const std::string snapshot = std::exchange(snapshot_, {});
  // Frees the picker before the result is judged, so a cancelled panel or an edited field also
  // allows a new start.
  drop();
  if (!*result || text != snapshot) return false;
  const std::string chosen = text::to_valid_utf8((*result)->string());
  const bool changed = chosen != text;
  text = chosen;
  return changed;
}

void FilePickerState::drop() {
  task_.reset();
  key_.clear();
  snapshot_.clear();
}

}  // namespace tovrel::desktop::ui::files
