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

class ProgramDownloads final : public DownloadStarter {
 public:
  explicit ProgramDownloads(std::filesystem::path program) : program_(std::move(program)) {}
  std::optional<process::ChildProcess> start(const std::filesystem::path& path) const override {
    process::ChildProcess::Options options;
    options.input = process::ChildProcess::Options::Input::Null;
    auto child = process::ChildProcess::spawn(program_, {"download", path.string()}, options);
    if (!child) return std::nullopt;
    // Nothing reads its output; a closed pipe stands for the null device.
    child->output().reset();
    return std::optional<process::ChildProcess>(std::move(*child));
  }

 private:
  std::filesystem::path program_;
};

std::mutex& starter_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const DownloadStarter>& installed() {
  static auto* starter = new std::shared_ptr<const DownloadStarter>;
  return *starter;
}

}  // namespace

std::shared_ptr<const DownloadStarter> system_download_starter() { return std::make_shared<NoDownloads>(); }

std::shared_ptr<const DownloadStarter> program_download_starter(std::filesystem::path program) {
  return std::make_shared<ProgramDownloads>(std::move(program));
}

std::shared_ptr<const DownloadStarter> download_starter() {
  std::lock_guard lock(starter_mutex());
  if (!installed()) installed() = system_download_starter();
  return installed();
}

void install_download_starter(std::shared_ptr<const DownloadStarter> starter) {
  std::lock_guard lock(starter_mutex());
  installed() = std::move(starter);
}

}  // namespace tovrel::platform
