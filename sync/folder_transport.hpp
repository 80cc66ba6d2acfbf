// The cloud-drive folder as a snapshot transport: the remote copy of a vault is one file
// in the app's folder of a drive, its head is the SHA-256 of that file, a fetch copies it
// out, and a put writes the new copy under file_name + ".push.nosync", checks its hash and
// renames it into place. Every file-system step runs on the deadline threads, the put's copy
// and rename and the folder's creation included, so a hung drive never stalls the caller
// (which holds the open vault) for more than the deadline.
// Values are cheap and short-lived: one per sync step.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "sync/transport.hpp"

namespace tovrel::sync {

// The temporary name of a put: a suffix that the cloud services leave unsynced.
inline constexpr std::string_view kPushSuffix = ".push.nosync";

class FolderTransport final : public transport::SyncTransport {
 public:
  using Flush = std::function<SyncStatus(const std::filesystem::path&)>;

  FolderTransport(std::filesystem::path folder, std::string file_name)
      : folder_(std::move(folder)), file_name_(std::move(file_name)) {}

  SyncResult<transport::RemoteState> head() override;
  SyncResult<CopyResult> fetch(const transport::RemoteHead& head, const std::filesystem::path& destination) override;
  // Always put_with the folder flush of directory::sync.
  SyncResult<transport::RemoteHead> put(const std::filesystem::path& source, const crypto::Sha256Digest& sha256,
                                        std::optional<std::uint64_t> expected_version) override;
  SyncResult<transport::RemoteHead> put_with(const std::filesystem::path& source, const crypto::Sha256Digest& sha256,
                                             const Flush& flush);
  // Creates the app's folder when only that folder is missing.
  SyncStatus ensure_folder();

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& file_name() const { return file_name_; }
  std::filesystem::path file_path() const { return folder_ / file_name_; }

 private:
  std::filesystem::path folder_;
  std::string file_name_;
};

// The SHA-256 of a folder file as hex, on the deadline thread.
SyncResult<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace tovrel::sync
