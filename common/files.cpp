/*
 * Wraps POSIX file calls so that failures come back as coded errors instead of exceptions or raw
 * errno values. A write goes to a randomly named sibling file, is synced and closed, and only then
 * renamed over the target, after which the folder is synced as well. A read opens first and then
 * inspects the open descriptor, so the type and size checks concern the same file that is read.
 * The functions share no state beyond the file system itself.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/random.hpp"
#include "common/unique_fd.hpp"

namespace tovrel::files {
namespace {

// `what` is a verb phrase that fits after "Could not", and `err` is taken as an argument so that
// the caller picks errno up before another call can change it. With "create the folder", /a and
// EACCES the message is "Could not create the folder /a: Permission denied."
Error io_error(std::string_view what, const fs::path& path, int err) {
  return Error{"io", fmt::format("Could not {} {}: {}.", what, path.string(), std::strerror(err))};
}

// write may accept fewer bytes than offered, so `done` moves on by what was taken: of 10 bytes, a
// first write of 4 leaves 6 to send from offset 4. An empty span writes nothing and succeeds.
Status write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<FileInfo> lstat_info(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist at the path;
    // it counts as missing, like ENOENT.
    if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
    return fail(io_error("read the metadata of", path, errno));
  }
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::Symlink;
  } else {
    info.type = FileType::Other;
  }
  info.links = st.st_nlink;
  // The mask drops the file type bits and keeps the setuid, setgid and sticky bits along with the
  // nine permission bits.
  info.mode = st.st_mode & 07777;
  info.uid = st.st_uid;
  info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

Status ensure_private_dir(const fs::path& dir) {
  // This ends the recursion for relative paths: the parent of "a" is the empty path, which stands
  // for the current folder.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return fail("io", fmt::format("{} exists but is not a folder. Nothing was created.", dir.string()));
    }
    return {};
  }
  if (errno != ENOENT) return fail(io_error("read the metadata of", dir, errno));
  // The root is its own parent, so without the second test the recursion would not end there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto ok = ensure_private_dir(dir.parent_path()); !ok) return ok;
  }
  // Another process may create the folder between the stat above and this call, so EEXIST is not a
  // failure.
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    return fail(io_error("create the folder", dir, errno));
  }
  // mkdir's mode is narrowed by the umask, never widened; set it exactly.
  if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return fail(io_error("set the mode of", dir, errno));
  return {};
}

Status sync_dir(const fs::path& dir) {
  // A bare file name has an empty parent path, which open would reject; "." names the same folder.
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(io_error("open the folder", d, errno));
  if (::fsync(fd.get()) != 0) return fail(io_error("sync the folder", d, errno));
  return {};
}

Status write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode,
                         bool refuse_symlink) {
  if (refuse_symlink) {
    auto info = lstat_info(path);
    if (!info) return fail(info.error());
    if (info->type == FileType::Symlink) {
      return fail("invalid_input",
                  fmt::format("{} is a symbolic link, so it was not replaced.", path.string()));
    }
  }
  const fs::path dir = path.parent_path();
  auto suffix = random_bytes(6);
  if (!suffix) return fail(suffix.error());
  // The temporary file sits beside the target because rename cannot cross file systems. For
  // "vaults.json" the name is ".vaults.json.tmp-" and 12 hex digits from the 6 random bytes.
  const fs::path temp = (dir.empty() ? fs::path(".") : dir) /
                        fmt::format(".{}.tmp-{}", path.filename().string(), codec::hex_encode(*suffix));
  // O_EXCL makes the open fail if the name is taken, so an existing file is not written into.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(io_error("create", temp, errno));
  // The Error argument is built before this body runs, so its errno text comes from the failed
  // step and not from unlink.
  auto cleanup_fail = [&](Error e) -> Status {
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  // The mode given to open is narrowed by the umask; fchmod sets it exactly, before any content is
  // written.
  if (::fchmod(fd.get(), mode) != 0) return cleanup_fail(io_error("set the mode of", temp, errno));
  if (auto ok = write_all(fd.get(), bytes, temp); !ok) return cleanup_fail(ok.error());
  // The data must reach the disk before the rename does, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) return cleanup_fail(io_error("sync", temp, errno));
  if (const int err = fd.close(); err != 0) return cleanup_fail(io_error("close", temp, err));
  if (::rename(temp.c_str(), path.c_str()) != 0) return cleanup_fail(io_error("replace", path, errno));
  // An error here comes after the rename, so the target already holds the new content.
  return sync_dir(dir);
}

Status write_file_atomic(const fs::path& path, std::string_view text, mode_t mode, bool refuse_symlink) {
  return write_file_atomic(path, codec::as_bytes(text), mode, refuse_symlink);
}

Result<std::vector<std::uint8_t>> read_file(const fs::path& path, std::size_t max_bytes, bool refuse_symlink) {
  // O_NONBLOCK keeps a FIFO from blocking the open; the type check then refuses it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (refuse_symlink) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return fail("not_found", fmt::format("{} does not exist.", path.string()));
    // With O_NOFOLLOW, open reports a symbolic link as the final component through ELOOP.
    if (errno == ELOOP) {
      return fail("invalid_input", fmt::format("{} is a symbolic link, so it was not read.", path.string()));
    }
    return fail(io_error("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error("read the metadata of", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail("invalid_input", fmt::format("{} is not a regular file, so it was not read.", path.string()));
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return fail("too_large", fmt::format("{} is larger than {} bytes, so it was not read.", path.string(), max_bytes));
  }
  // O_NONBLOCK was needed only for the open, so it is cleared again before reading.
  const int plain = ::fcntl(fd.get(), F_GETFL);
  if (plain >= 0) ::fcntl(fd.get(), F_SETFL, plain & ~O_NONBLOCK);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error("read", path, errno));
    }
    if (n == 0) break;
    // The file can grow after fstat, so the limit is checked again before each append: with a
    // limit of 100 and 60 bytes held, a read of 50 is refused.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return fail("too_large", fmt::format("{} is larger than {} bytes, so it was not read.", path.string(), max_bytes));
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<std::string> read_text_file(const fs::path& path, std::size_t max_bytes, bool refuse_symlink) {
  auto bytes = read_file(path, max_bytes, refuse_symlink);
  if (!bytes) return fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

// The error_code overload keeps a failure from throwing; a path that cannot be resolved for any
// reason gives none.
std::optional<fs::path> canonical_existing(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::canonical(path, error);
  if (error) return std::nullopt;
  return out;
}

// Whole names are compared, not characters, so "/a/bc" is not within "/a/b", while "/a/b/c" is.
bool path_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace tovrel::files
