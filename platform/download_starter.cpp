/*
 * Keeps the process-wide download starter behind a lock and falls back to one that starts nothing.
 * The fallback is created on the first request, and callers share ownership, so replacing the
 * starter leaves theirs alive.
 */
#include "platform/download_starter.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovrel::platform {
namespace {

class NoDownloads final : public DownloadStarter {
 public:
  std::optional<process::ChildProcess> start(const std::filesystem::path&) const override { return std::nullopt; }
};

std::mutex& starter_mutex() {
  // Left allocated so that it stays usable during static destruction.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const DownloadStarter>& installed_starter() {
  static auto* starter = new std::shared_ptr<const DownloadStarter>;
  return *starter;
}

}  // namespace

std::shared_ptr<const DownloadStarter> system_download_starter() { return std::make_shared<NoDownloads>(); }

std::shared_ptr<const DownloadStarter> download_starter() {
  std::lock_guard lock(starter_mutex());
  // Installing null therefore restores the system's starter at the next request.
  if (!installed_starter()) installed_starter() = system_download_starter();
  return installed_starter();
}

void install_download_starter(std::shared_ptr<const DownloadStarter> starter) {
  std::lock_guard lock(starter_mutex());
  installed_starter() = std::move(starter);
}

}  // namespace tovrel::platform
