// What the vault lists know about each listed vault file: a regular file, something else,
// or missing. The lists draw every frame, and a stat on a hung volume would freeze the
// window, so the answer is always the last known state; a worker thread looks again, at
// most once a second for each path that the lists still ask about, and wakes the window
// when a state changed.
//
// Thread-safety: `state` and `set_wake` may be called from any thread; the worker touches
// only the shared map under its mutex. The destructor stops and joins the worker (a
// worker stuck in the file system is waited for only at shutdown).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "common/thread.hpp"

namespace tovrel::desktop::ui::vaults {

enum class FileState : std::uint8_t {
  Unknown,  // not looked at yet
  Regular,
  Other,    // present, but not a regular file
  Missing,  // the file system gives no metadata for the path
};

using FileProbe = std::function<FileState(const std::filesystem::path&)>;

// The probe of the real file system.
FileState probe_file(const std::filesystem::path& path);

class FileStates {
 public:
  static constexpr std::chrono::milliseconds kRefresh{1000};

  explicit FileStates(FileProbe probe = probe_file);
  FileStates(const FileStates&) = delete;
  FileStates& operator=(const FileStates&) = delete;
  ~FileStates();

  // The last known state of `path`; never touches the disk.
  FileState state(const std::filesystem::path& path);
  // Called from the worker when a state changed.
  void set_wake(std::function<void()> wake);

 private:
  void run();

  FileProbe probe_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::filesystem::path, FileState> known_;
  std::set<std::filesystem::path> asked_;
  std::function<void()> wake_;
  bool unseen_ = false;  // a path never looked at is waiting
  bool stop_ = false;
  NamedThread worker_;
};

// A regular file, or not yet known (then the lists do not mark it).
inline bool looks_regular(FileState s) { return s == FileState::Regular || s == FileState::Unknown; }
// The file system can give its metadata, or not yet known.
inline bool looks_present(FileState s) { return s != FileState::Missing; }

}  // namespace tovrel::desktop::ui::vaults
