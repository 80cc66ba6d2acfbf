// The store folder holds the vault file itself: its lock and temp files, keying, the
// schema and its steps, backup, the shared vault slot and the SQL helpers of the records.
//
// The files of one vault on disk: the rules for vault paths, the lock file that makes one
// process the only user of a vault, the SQLite companion-file test, and the exclusive
// byte copy used by backup and restore. No shared state; thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/unique_fd.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {

namespace fs = std::filesystem;

// The longest canonical vault path the engine can open: its 512-byte path limit must also
// fit the "-journal" name beside the file.
inline constexpr std::size_t kMaxVaultPathBytes = 512 - std::string_view("-journal").size();

// An open lock file with an exclusive advisory lock (flock, so a second open in the same
// process is refused too). Closing it releases the lock; the file itself is never deleted.
//
// Once the vault file exists, the lock also holds that file open under the same kind of
// lock: a lock file deleted or replaced behind a holder's back then still keeps a second
// writer out, and the file the engine opens can be proved to be the one that was checked.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}

  bool is_held() const { return fd_.valid(); }
  // Closing a descriptor drops its flock. It also drops this process's engine locks on the
  // file, so a Vault releases its lock only after its connection is closed.
  void release() {
    file_fd_.reset();
    fd_.reset();
  }
  // Removes the lock file of `vault_path` while it is still the held one, then releases it:
  // for a file that nobody opens in place (a backup), so that no lock file stays beside it.
  void release_removing(const fs::path& vault_path);

  // Opens the vault file itself without following a link, requires a regular file with one
  // link that `vault_path` still names, and locks it without waiting: Busy when another
  // holder has it, InvalidInput for anything else at the path, Io on other failures.
  Status hold_vault_file(const fs::path& vault_path);
  // InvalidInput unless `vault_path` still names the held vault file (itself, not a link:
  // same device and inode).
  Status check_vault_file(const fs::path& vault_path) const;
  // The held vault file's descriptor, -1 before hold_vault_file.
  int vault_fd() const { return file_fd_.get(); }

 private:
  files::UniqueFd fd_;
  files::UniqueFd file_fd_;
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;
};

// InvalidInput when the path holds a NUL byte: the system would see only the part before
// it, another file than the one checked. Every vault path operation starts with it.
Status require_no_nul(const fs::path& path);

// The final file name must exist and must not end (case-insensitively) in ".lock",
// "-journal", "-wal" or "-shm"; otherwise InvalidInput.
Status require_database_name(const fs::path& path);

// The canonical path of an existing vault file: a regular file with one hard link, reached
// without a final symbolic link (NotFound, InvalidInput, Io). A canonical path longer than
// kMaxVaultPathBytes is InvalidInput.
Result<fs::path> canonical_existing_db(const fs::path& path);

// The canonical path of a vault file that is to be created; neither it nor a companion
// file may exist (AlreadyExists). A canonical path longer than kMaxVaultPathBytes is
// InvalidInput, before anything is made.
Result<fs::path> canonical_new_target(const fs::path& path);

// Fails with `kind` when path + "-journal", "-wal" or "-shm" exists (Io when the lookup fails).
Status refuse_sqlite_companions(const fs::path& path, VaultErrorKind kind);

// The same for a file about to be copied, except that a journal the engine would not roll
// back (empty, or with a zeroed header, as a killed writer can leave one) does not count:
// the file alone is then what the engine reads.
Status refuse_hot_companions(const fs::path& path, VaultErrorKind kind);

// Creates or opens path + ".lock" (mode 0600, regular, one link) and locks it without
// waiting: Busy when another holder has it.
Result<LockFile> acquire_sidecar_lock(const fs::path& vault_path);

// Opens an existing file read-write without creating it and without following a final
// symbolic link; returns the descriptor (Io on failure).
Result<int> open_existing_unaliased(const fs::path& path);

// Creates `target` exclusively (0600) and copies every byte of `source` (never through a
// final link) into it, then flushes it. A failed copy removes the target (Io); an existing
// target is AlreadyExists.
Status copy_into_new_file(const fs::path& source, const fs::path& target);

// True when the path names an existing entry (without following links); Io on failure.
Result<bool> path_exists(const fs::path& path);

// Removes a file that this process created, ignoring a failure.
void remove_quietly(const fs::path& path);

}  // namespace tovrel::vault
