// The store folder holds the vault file itself: its lock and temp files, keying, the
// schema and its steps, backup, the shared vault slot and the SQL helpers of the records.
//
// The files of one vault on disk: the rules for vault paths, the lock file that makes one
// process the only user of a vault, the SQLite companion-file test, and the exclusive
// byte copy used by backup and restore. No shared state; thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "vault/types.hpp"

namespace tovrel::vault {

namespace fs = std::filesystem;

// An open lock file with an exclusive advisory lock (flock, so a second open in the same
// process is refused too). Closing it releases the lock; the file itself is never deleted.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  bool is_held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// The final file name must exist and must not end (case-insensitively) in ".lock",
// "-journal", "-wal" or "-shm"; otherwise InvalidInput.
Status require_database_name(const fs::path& path);

// The canonical path of an existing vault file: a regular file with one hard link, reached
// without a final symbolic link (NotFound, InvalidInput, Io).
Result<fs::path> canonical_existing_db(const fs::path& path);

// The canonical path of a vault file that is to be created; neither it nor a companion
// file may exist (AlreadyExists).
Result<fs::path> canonical_new_target(const fs::path& path);

// Fails with `kind` when path + "-journal", "-wal" or "-shm" exists (Io when the lookup fails).
Status refuse_sqlite_companions(const fs::path& path, VaultErrorKind kind);

// Creates or opens path + ".lock" (mode 0600, regular, one link) and locks it without
// waiting: Busy when another holder has it.
Result<LockFile> acquire_sidecar_lock(const fs::path& vault_path);

// Opens an existing file read-write without creating it and without following a final
// symbolic link; returns the descriptor (Io on failure).
Result<int> open_existing_unaliased(const fs::path& path);

// Creates `target` exclusively (0600) and copies every byte of `source` into it, then
// flushes it. A failed copy removes the target (Io); an existing target is AlreadyExists.
Status copy_into_new_file(const fs::path& source, const fs::path& target);

// True when the path names an existing entry (without following links); Io on failure.
Result<bool> path_exists(const fs::path& path);

// Removes a file that this process created, ignoring a failure.
void remove_quietly(const fs::path& path);

}  // namespace tovrel::vault
