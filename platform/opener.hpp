// Opens a web address or a file with the desktop's default program. Linux has no
// "/usr/bin/open", so "xdg-open" is started with an argument vector (no shell), the null
// device on all three standard streams, and a detached thread that reaps it, so the caller
// never waits.
//
// Thread-safety: `open` may be called from any thread.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the opener on `target`; the error is the system's text when it cannot start.
  virtual std::expected<void, std::string> open(std::string_view target) = 0;
};

std::shared_ptr<Opener> system_opener();

class FakeOpener final : public Opener {
 public:
  std::expected<void, std::string> open(std::string_view target) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(target);
    if (!error.empty()) return std::unexpected(error);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> opened;
  std::string error;  // non-empty: the start fails with it
};

}  // namespace tovrel::platform
