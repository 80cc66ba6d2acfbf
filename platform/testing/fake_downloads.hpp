// A stand-in for the cloud download program, for tests that install it through the
// download starter's process-wide slot.
// Thread-safety: immutable once made.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/download_starter.hpp"

namespace tovrel::platform {

// Runs `program` with "download" and the path, all three standard streams on the null
// device (its output pipe closed).
inline std::shared_ptr<const DownloadStarter> program_download_starter(std::filesystem::path program) {
  class ProgramDownloads final : public DownloadStarter {
   public:
    explicit ProgramDownloads(std::filesystem::path p) : program_(std::move(p)) {}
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
  return std::make_shared<ProgramDownloads>(std::move(program));
}

}  // namespace tovrel::platform
