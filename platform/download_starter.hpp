// Asking a cloud service to download a file whose data is only in the cloud (brctl
// "download" on the original system). One abstract starter so that the folder sync never
// starts the OS program itself; tests use a starter that runs a script
// (platform/testing/fake_downloads.hpp).
// Thread-safety: starters are immutable; the process-wide starter is guarded by a lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "common/child_process.hpp"

namespace tovrel::platform {

class DownloadStarter {
 public:
  virtual ~DownloadStarter() = default;
  // Starts the download program for `path`; the running child, or none when no program
  // could be started. The caller reaps the child.
  virtual std::optional<process::ChildProcess> start(const std::filesystem::path& path) const = 0;
};

// This system's: no cloud service downloads on request here, so none starts.
std::shared_ptr<const DownloadStarter> system_download_starter();

// The starter that downloads go through; the system's unless one was installed.
std::shared_ptr<const DownloadStarter> download_starter();
void install_download_starter(std::shared_ptr<const DownloadStarter> starter);

}  // namespace tovrel::platform
