/*
 * Checks the paths of a vault's files, locks those files and copies one into a new name. Paths are
 * tested for NUL bytes first, because the system calls would stop reading at one. What a name
 * shows can change before it is opened, so the locking code tests the opened descriptor again and
 * then compares its device and inode with what the path names. acquire_sidecar_lock yields a
 * LockFile, hold_vault_file adds the vault file's own lock to it, and check_vault_file works only
 * after that.
 */
#include "vault/storage/vault_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "common/files.hpp"

namespace tovrel::vault {
namespace {

// The order matters: refuse_hot_companions takes entry 0 as the journal and the rest as the names
// whose mere presence refuses.
constexpr std::array<std::string_view, 3> kCompanionSuffixes{"-journal", "-wal", "-shm"};
// A vault named "a-wal" would sit at the name SQLite uses for the companion of a vault "a", hence
// these refusals.
constexpr std::array<std::string_view, 4> kRefusedNameEnds{".lock", "-journal", "-wal", "-shm"};

bool ends_with_ignoring_case(std::string_view text, std::string_view end) {
  // Without this test the unsigned subtraction below would wrap and substr would throw.
  if (text.size() < end.size()) return false;
  const auto tail = text.substr(text.size() - end.size());
  return std::equal(tail.begin(), tail.end(), end.begin(), end.end(), [](char a, char b) {
    // The casts are needed because std::tolower is undefined for negative char values, which
    // non-ASCII bytes can be.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  // += extends the last name, giving "a.db-wal" from "a.db", where /= would add a new path
  // component.
  out += std::string(suffix);
  return out;
}

// A regular file with exactly one name: refuses links, folders and hard-linked aliases.
bool is_single_regular(const files::FileInfo& info) {
  return info.type == files::FileType::Regular && info.links == 1;
}

bool is_single_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// The exclusive advisory lock of a vault's files, taken without waiting.
Status lock_without_waiting(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EBUSY) return fail(VaultErrorKind::Busy);
  return fail(VaultErrorKind::Io);
}

// True when `path` itself (not a link's target) is the file `st` describes.
Result<bool> names_same_file(const fs::path& path, const struct stat& st) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) {
    // A missing name is a plain "no", not a failure; only other lstat errors become Io.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(VaultErrorKind::Io);
  }
  // Inode numbers are unique only within one device, so both must match.
  return now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

Status require_engine_length(const fs::path& canonical) {
  // The limit works out at 512 - 8 = 504 bytes: a path of 504 passes and one of 505 is refused.
  if (canonical.native().size() > kMaxVaultPathBytes) return fail(VaultErrorKind::InvalidInput);
  return {};
}

}  // namespace

Status LockFile::hold_vault_file(const fs::path& vault_path) {
  if (auto ok = require_no_nul(vault_path); !ok) return ok;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOFOLLOW
  // makes a final link fail with ELOOP.
  files::UniqueFd fd(::open(vault_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP || errno == ENOENT || errno == ENXIO) return fail(VaultErrorKind::InvalidInput);
    return fail(VaultErrorKind::Io);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(VaultErrorKind::Io);
  if (!is_single_regular(st)) return fail(VaultErrorKind::InvalidInput);
  if (auto locked = lock_without_waiting(fd.get()); !locked) return locked;
  // Failures above close the local descriptor and leave the members as they were. From here the
  // object owns the lock, and keeps it until release() even if the last check fails.
  file_fd_ = std::move(fd);
  file_dev_ = st.st_dev;
  file_ino_ = st.st_ino;
  // The path may have been given another file between the checks and the open.
  return check_vault_file(vault_path);
}

Status LockFile::check_vault_file(const fs::path& vault_path) const {
  if (auto ok = require_no_nul(vault_path); !ok) return ok;
  if (!file_fd_) return fail(VaultErrorKind::InvalidInput);
  // Only the two fields that names_same_file reads are filled in.
  struct stat held {};
  held.st_dev = file_dev_;
  held.st_ino = file_ino_;
  auto same = names_same_file(vault_path, held);
  if (!same) return std::unexpected(same.error());
  if (!*same) return fail(VaultErrorKind::InvalidInput);
  return {};
}

Status require_no_nul(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return fail(VaultErrorKind::InvalidInput);
  return {};
}

Status require_database_name(const fs::path& path) {
  const std::string name = path.filename().string();
  // A path ending in a slash has an empty filename and is refused here.
  if (name.empty() || name == "." || name == "..") return fail(VaultErrorKind::InvalidInput);
  for (const auto end : kRefusedNameEnds) {
    if (ends_with_ignoring_case(name, end)) return fail(VaultErrorKind::InvalidInput);
  }
  return {};
}

Result<fs::path> canonical_existing_db(const fs::path& path) {
  if (auto ok = require_no_nul(path); !ok) return std::unexpected(ok.error());
  auto info = files::lstat_info(path);
  if (!info) return fail(VaultErrorKind::Io);
  if (info->type == files::FileType::Missing) return fail(VaultErrorKind::NotFound);
  // The link test has to come before fs::canonical, which resolves a final link and would hide it.
  if (!is_single_regular(*info)) return fail(VaultErrorKind::InvalidInput);
  if (auto named = require_database_name(path); !named) return std::unexpected(named.error());
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(VaultErrorKind::Io);
  auto again = files::lstat_info(canonical);
  // The file was there a moment ago, so its absence now is Io rather than NotFound.
  if (!again || again->type == files::FileType::Missing) return fail(VaultErrorKind::Io);
  if (!is_single_regular(*again)) return fail(VaultErrorKind::InvalidInput);
  // Length is measured on the canonical form, since a short relative path can grow well past the
  // limit.
  if (auto ok = require_engine_length(canonical); !ok) return std::unexpected(ok.error());
  return canonical;
}

Result<bool> path_exists(const fs::path& path) {
  if (auto ok = require_no_nul(path); !ok) return std::unexpected(ok.error());
  auto info = files::lstat_info(path);
  if (!info) return fail(VaultErrorKind::Io);
  // The entry itself counts, so a dangling link exists too.
  return info->type != files::FileType::Missing;
}

Result<fs::path> canonical_new_target(const fs::path& path) {
  if (auto ok = require_no_nul(path); !ok) return std::unexpected(ok.error());
  auto exists = path_exists(path);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return fail(VaultErrorKind::AlreadyExists);
  if (auto named = require_database_name(path); !named) return std::unexpected(named.error());
  fs::path parent = path.parent_path();
  // A bare name such as "a.db" has an empty parent, which stands for the current folder.
  if (parent.empty()) parent = ".";
  std::error_code ec;
  // Only the parent is resolved, because fs::canonical fails on a path that does not exist yet.
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return fail(VaultErrorKind::Io);
  fs::path target = canonical_parent / path.filename();
  if (auto ok = require_engine_length(target); !ok) return std::unexpected(ok.error());
  // Looks again under the resolved name. This reserves nothing; the exclusive open in
  // copy_into_new_file is what settles a race for the name.
  exists = path_exists(target);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return fail(VaultErrorKind::AlreadyExists);
  // SQLite looks for these names beside the database it opens, so leftovers would be taken for the
  // new vault's own.
  if (auto companions = refuse_sqlite_companions(target, VaultErrorKind::AlreadyExists); !companions) {
    return std::unexpected(companions.error());
  }
  return target;
}

Status refuse_sqlite_companions(const fs::path& path, VaultErrorKind kind) {
  for (const auto suffix : kCompanionSuffixes) {
    auto exists = path_exists(with_suffix(path, suffix));
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return fail(kind);
  }
  return {};
}

Status refuse_hot_companions(const fs::path& path, VaultErrorKind kind) {
  if (auto ok = require_no_nul(path); !ok) return ok;
  const fs::path journal = with_suffix(path, kCompanionSuffixes[0]);
  // The journal is opened, not just looked up, because its first byte decides. ENOENT leaves fd
  // negative and skips that test.
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno != ENOENT) {
    // A link, a FIFO or anything unreadable at the journal's name: not a state to copy from.
    if (errno == ELOOP || errno == ENXIO || errno == EACCES) return fail(kind);
    return fail(VaultErrorKind::Io);
  }
  if (fd >= 0) {
    struct stat st {};
    unsigned char first = 0;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ssize_t got = 0;
    if (regular) {
      do {
        // An empty journal gives got == 0 and passes, as does a first byte of 0; a first byte of 1
        // is refused.
        got = ::pread(fd, &first, 1, 0);
      } while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    // The engine rolls a journal back only when its first byte is not zero.
    if (!regular || got < 0 || (got == 1 && first != 0)) return fail(kind);
  }
  for (const auto suffix : std::span(kCompanionSuffixes).subspan(1)) {
    auto exists = path_exists(with_suffix(path, suffix));
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return fail(kind);
  }
  return {};
}

Result<int> open_existing_unaliased(const fs::path& path) {
  if (auto ok = require_no_nul(path); !ok) return std::unexpected(ok.error());
  // A final link fails here as plain Io, so acquire_sidecar_lock looks at the entry first to
  // answer InvalidInput. The caller must close the returned descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(VaultErrorKind::Io);
  return fd;
}

void LockFile::release_removing(const fs::path& vault_path) {
  struct stat st {};
  if (fd_.valid() && ::fstat(fd_.get(), &st) == 0) {
    const fs::path lock_path = with_suffix(vault_path, ".lock");
    // The unlink comes before release(), while the lock is still held. An opener already holding
    // the old file open may lock it afterwards, but then finds that the path no longer names it
    // and gets Busy.
    if (auto same = names_same_file(lock_path, st); same && *same) (void)::unlink(lock_path.c_str());
  }
  release();
}

Result<LockFile> acquire_sidecar_lock(const fs::path& vault_path) {
  if (auto ok = require_no_nul(vault_path); !ok) return std::unexpected(ok.error());
  const fs::path lock_path = with_suffix(vault_path, ".lock");
  auto info = files::lstat_info(lock_path);
  if (!info) return fail(VaultErrorKind::Io);
  int fd = -1;
  if (info->type == files::FileType::Missing) {
    // O_EXCL lets only one of two racing processes create the file; the other gets EEXIST and goes
    // on to open the existing one.
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, files::kPrivateFileMode);
    if (fd < 0 && errno != EEXIST) return fail(VaultErrorKind::Io);
    if (fd < 0) {
      // Another opener created it between our look and our create: use theirs.
      info = files::lstat_info(lock_path);
      if (!info) return fail(VaultErrorKind::Io);
    }
  }
  if (fd < 0) {
    if (!is_single_regular(*info)) return fail(VaultErrorKind::InvalidInput);
    auto opened = open_existing_unaliased(lock_path);
    if (!opened) return std::unexpected(opened.error());
    fd = *opened;
  }
  // The LockFile owns the descriptor from here on, so every failure return below closes it.
  LockFile lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(VaultErrorKind::Io);
  if (!is_single_regular(st)) return fail(VaultErrorKind::InvalidInput);
  if (auto locked = lock_without_waiting(fd); !locked) return std::unexpected(locked.error());
  // A lock file removed or replaced between our open and our lock is no longer the one
  // other openers find: holding it would keep nobody out.
  auto same = names_same_file(lock_path, st);
  if (!same) return std::unexpected(same.error());
  if (!*same) return fail(VaultErrorKind::Busy);
  return lock;
}

Status copy_into_new_file(const fs::path& source, const fs::path& target) {
  if (auto ok = require_no_nul(source); !ok) return ok;
  if (auto ok = require_no_nul(target); !ok) return ok;
  // The target is created before the source is opened. An existing target therefore returns early,
  // and the removal further down is reached only after this call made the file.
  files::UniqueFd out_fd(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, files::kPrivateFileMode));
  if (!out_fd) return fail(errno == EEXIST ? VaultErrorKind::AlreadyExists : VaultErrorKind::Io);
  files::UniqueFd in_fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  const int out = out_fd.get();
  const int in = in_fd.get();
  // A source that cannot be opened skips the loop and ends in the same cleanup, which removes the
  // empty target.
  bool ok = in_fd.valid();
  std::array<char, 1 << 16> buffer{};
  while (ok) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    // Zero is the end of the file and leaves ok true; a negative count has just cleared it.
    if (got <= 0) break;
    ssize_t done = 0;
    while (ok && done < got) {
      // write may take fewer bytes than offered: of 65536, a first call taking 40000 leaves 25536
      // to send from offset 40000.
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) ok = false;
      else done += put;
    }
  }
  // A successful write may have reached only the system's cache; fsync reports errors met on the
  // way to the disk.
  if (ok && ::fsync(out) != 0) ok = false;
  in_fd.reset();
  // close can still report a write error, so its result counts before the copy is called good.
  if (out_fd.close() != 0) ok = false;
  if (!ok) {
    remove_quietly(target);
    return fail(VaultErrorKind::Io);
  }
  // The new name must survive a crash as well as its bytes.
  (void)files::sync_dir(target.parent_path());
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports failure without throwing, so cleanup cannot replace the error
  // the caller is about to return.
  fs::remove(path, ec);
}

}  // namespace tovrel::vault
