// Opens a web address in the owner's default browser: xdg-open with the address as its only
// argument, started as `start_detached` starts programs (no shell, the null device on the
// standard streams, nothing else inherited, reaped by a thread of its own).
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

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Starts the browser on `url`; the error is the system's text when it cannot start.
  [[nodiscard]] virtual std::expected<void, std::string> open(std::string_view url) = 0;
};

std::shared_ptr<UrlOpener> system_url_opener();

class FakeUrlOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open(std::string_view url) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(url);
    if (!error.empty()) return std::unexpected(error);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> opened;
  std::string error;  // non-empty: the start fails with it
};

}  // namespace tovrel::platform
