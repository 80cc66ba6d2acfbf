// File helpers with the project's safety rules built in: private modes, writes that
// either fully replace a file or leave the old one intact, and metadata read without
// following links. Thread-safe (no shared state).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.hpp"

namespace tovrel::files {

namespace fs = std::filesystem;

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// A regular file, after links; false where there is none or it cannot be looked at.
inline bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

enum class FileType { Missing, Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Missing;
  std::uint64_t links = 0;
  mode_t mode = 0;  // permission bits only
  uid_t uid = 0;
  std::uint64_t size = 0;
};

// Metadata of `path` itself (a final symbolic link is not followed). A missing path is
// FileType::Missing, not an error; other failures are code "io".
Result<FileInfo> lstat_info(const fs::path& path);

// The canonical form of a path that exists (links resolved), or none.
std::optional<fs::path> canonical_existing(const fs::path& path);

// `path` is `dir` or lies in it, compared name by name as written (make both canonical
// first where links or "." and ".." may occur).
bool path_within(const fs::path& path, const fs::path& dir);

// Creates `dir` and any missing parents; the folders it creates get mode 0700. A path that
// exists but is not a directory is an error. Existing folders keep their modes.
Status ensure_private_dir(const fs::path& dir);

// Writes `bytes` to `path` through a temporary file in the same folder: write, fsync,
// rename over the target, fsync the folder. A crash at any point leaves either the old
// file or the new one. The file gets `mode`. With `refuse_symlink`, a target that is a
// symbolic link is refused (code "invalid_input") instead of being replaced.
Status write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes,
                         mode_t mode = kPrivateFileMode, bool refuse_symlink = true);
Status write_file_atomic(const fs::path& path, std::string_view text, mode_t mode = kPrivateFileMode,
                         bool refuse_symlink = true);

// Reads a whole regular file of at most `max_bytes`. With `refuse_symlink` the final
// component must not be a symbolic link. A missing file is code "not_found"; a larger one
// "too_large"; a non-regular file (FIFO, device, directory) "invalid_input", checked without
// blocking on it.
Result<std::vector<std::uint8_t>> read_file(const fs::path& path, std::size_t max_bytes,
                                            bool refuse_symlink = true);
Result<std::string> read_text_file(const fs::path& path, std::size_t max_bytes, bool refuse_symlink = true);

// fsync of a folder, so that a rename or create in it is durable.
Status sync_dir(const fs::path& dir);

}  // namespace tovrel::files
