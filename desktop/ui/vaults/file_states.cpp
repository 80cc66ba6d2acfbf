/*
 * Answers questions about files from a map in memory while one worker thread does the disk work. A
 * question notes the path in `asked_` and returns its entry in `known_`; the worker takes the
 * noted paths as one batch, probes them with the mutex released and writes the results back under
 * it. A path is probed again only after it has been asked about again.
 */
#include "desktop/ui/vaults/file_states.hpp"

#include <sys/stat.h>

#include <vector>

namespace tovrel::desktop::ui::vaults {

FileState probe_file(const std::filesystem::path& path) {
  struct stat st {};
  // Every stat failure counts as Missing, a denied folder too; stat follows links, so a dangling
  // link is Missing.
  if (::stat(path.c_str(), &st) != 0) return FileState::Missing;
  return S_ISREG(st.st_mode) ? FileState::Regular : FileState::Other;
}

FileStates::FileStates(FileProbe probe) : probe_(std::move(probe)) {
  worker_ = NamedThread("tovrel-vault-file-states", [this] { run(); });
}

FileStates::~FileStates() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

FileState FileStates::state(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  const bool fresh = asked_.insert(path).second;
  auto [it, added] = known_.try_emplace(path, FileState::Unknown);
  if (added && fresh) {
    unseen_ = true;  // a new path is looked at at once
    changed_.notify_all();
  }
  return it->second;
}

void FileStates::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void FileStates::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    changed_.wait(lock, [&] { return stop_ || !asked_.empty(); });
    if (stop_) break;
    const std::vector<std::filesystem::path> paths(asked_.begin(), asked_.end());
    asked_.clear();
    // Reset before the unlock, so a new path that arrives during the probes sets it again and cuts
    // the pause below short.
    unseen_ = false;
    lock.unlock();
    std::vector<FileState> states;
    states.reserve(paths.size());
    for (const auto& p : paths) states.push_back(probe_(p));  // may hang; the GUI never waits for it
    lock.lock();
    bool any = false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto& slot = known_[paths[i]];
      if (slot != states[i]) any = true;
      slot = states[i];
    }
    if (any && wake_) {
      // Copied and called without the mutex, so the callback can itself call `state` or
      // `set_wake`.
      auto wake = wake_;
      lock.unlock();
      wake();
      lock.lock();
    }
    // Paths asked about again are looked at once more after the refresh pause.
    changed_.wait_for(lock, kRefresh, [&] { return stop_ || unseen_; });
  }
}

}  // namespace tovrel::desktop::ui::vaults
