// Small shared pieces of sync: the work file that removes itself, copies into a new private
// file with the SHA-256 of what was copied, the careful read of a file in a cloud-drive
// folder, the SHA-256 of a file, this computer's name as other devices see it, the Unix
// time, and the starting points for choosing a sync folder.
//
// Files that come from a folder are opened without blocking and without taking a terminal,
// checked with fstat, and refused unless they are regular files: a FIFO planted under a
// vault's name must not hang a sync thread. Every failure is a SyncError.
// Thread-safety: no shared state except the device name, computed once per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "platform/computer_name.hpp"
#include "sync/directory.hpp"
#include "sync/folder.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::sync {

namespace fs = std::filesystem;

// Reads and copies go through one buffer of this size.
inline constexpr std::size_t kCopyChunk = 65536;
inline constexpr std::string_view kUnknownDevice = "Unknown device";

// A work file that is removed when dropped, unless whoever moved it into its final place
// marked it kept.
class TempFile {
 public:
  // Removes whatever is at `path` (Io when that fails for another reason than absence).
  static SyncResult<TempFile> make(fs::path path);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  bool kept_ = false;
};

// A new file, open for reading and writing at its start, and the lower-case hex SHA-256
// of the bytes copied into it.
struct CopyResult {
  files::UniqueFd file;
  std::string sha256;
};

// Opens `path` for reading without blocking on it; a final symbolic link is refused when
// `follow` is false. Fails (with the errno) unless it is a regular file (ENODEV then).
std::expected<files::UniqueFd, int> open_regular(const fs::path& path, bool follow);

// Creates `destination` (exclusive, 0600) and copies `source` into it while hashing; the
// copy is flushed to disk. A failure removes the destination; every failure is Io.
SyncResult<CopyResult> copy_to_new(const fs::path& source, const fs::path& destination);
// The copy of a file in a cloud-drive folder: a snapshot into a nameless private file
// beside the destination on the deadline thread, then into the destination, the two
// hashes compared.
SyncResult<CopyResult> copy_cloud_to_new(const fs::path& source, const fs::path& destination);
// Reads `source` into `target` in 64 KiB steps while hashing, refusing a file that grows
// or shrinks while it is read and stopping with TimedOut at the deadline. The target is
// flushed and positioned at its start.
SyncResult<CopyResult> snapshot_cloud_file(const fs::path& source, files::UniqueFd target,
                                           std::optional<directory::Clock::time_point> deadline);
// The lower-case hex SHA-256 of a file; Vault(NotFound) when it does not exist.
SyncResult<std::string> hash_path(const fs::path& path);

// This computer's name, computed on first use and kept for the process.
std::string device_name();
// The first non-empty of: the computer name, the kernel's host name, the host name
// program; "Unknown device" otherwise. Each candidate trimmed and stripped of controls.
std::string read_device_name(const platform::ComputerName& computer_name);
// A candidate as a device name: trimmed, control characters removed.
std::string clean_device_name(std::string_view candidate);

// Whole seconds since 1970; 0 for a clock before that.
std::int64_t unix_now();
std::int64_t unix_seconds(std::chrono::system_clock::time_point at);

// HOME's iCloud Drive folder joined with "Tovrel"; none without HOME.
std::optional<fs::path> icloud_folder();
// The drives under HOME, detected on the deadline thread; empty without HOME.
SyncResult<std::vector<folder::SyncFolder>> try_detect_folders();

}  // namespace tovrel::sync
