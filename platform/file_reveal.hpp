// Shows a file to the owner in the system's file manager. Linux has no "reveal and select",
// so the file's folder is opened with xdg-open, started with an argument vector (no shell)
// and the null device on all three standard streams; a detached thread reaps it, so the
// caller never waits.
//
// Thread-safety: `reveal` may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovrel::platform {

class FileReveal {
 public:
  virtual ~FileReveal() = default;
  // Starts the file manager on the file's folder; the error is the system's text when the
  // program cannot be started.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& file) = 0;
};

std::shared_ptr<FileReveal> system_file_reveal();

class FakeFileReveal final : public FileReveal {
 public:
  std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex);
    shown.push_back(file);
    if (!error.empty()) return std::unexpected(error);
    return {};
  }
  std::mutex mutex;
  std::vector<std::filesystem::path> shown;
  std::string error;  // non-empty: the start fails with it
};

}  // namespace tovrel::platform
