/*
 * Copies sync files into new private local files while hashing them, and supplies the device name,
 * the time and the candidate cloud folders to the passes. A copy opens its source through
 * open_regular and creates its destination exclusively, so an existing file is never overwritten;
 * when copying fails, the destination it created is removed. Reads from a cloud folder can stall,
 * so they go first into a nameless file under a deadline and only then to the named destination.
 * TempFile owns a path and unlinks it unless the file is kept.
 */
#include "sync/work_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/child_process.hpp"
#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "vault/sync_copies/sync_meta.hpp"

namespace tovrel::sync {
namespace {

// O_NONBLOCK keeps the open of a FIFO without a writer from hanging before its type can be
// checked, and O_NOCTTY keeps a terminal from becoming the controlling one.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// A name or host text longer than this is not a name.
constexpr std::size_t kMaxNameSource = 64 * 1024;

// write may take fewer bytes than asked, so the loop goes on from where it stopped. A return of 0
// counts as failure, as retrying it could loop forever.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t read_some(int fd, std::uint8_t* data, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Copies the rest of `in` into `out` while hashing and flushes `out`; the hex SHA-256.
std::optional<std::string> copy_hashing(int in, int out) {
  auto digest = vault::sync::copy_hashing(in, out);
  if (!digest) return std::nullopt;
  return codec::hex_encode(*digest);
}

// O_EXCL fails when the name exists, even as a symbolic link. Callers rely on this: after success
// the file is their own, and they may unlink it when a later step fails. The error value is the
// errno.
std::expected<files::UniqueFd, int> create_new(const fs::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno);
  return fd;
}

// A file without a name in `dir`, mode 0600.
std::optional<files::UniqueFd> nameless_file(const fs::path& dir) {
  files::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) {
    // File systems without nameless files: create a private name and unlink it at once.
    std::string name = (dir / ".tovrel-snapshot-XXXXXX").string();
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return std::nullopt;
    (void)::unlink(name.c_str());  // a left name would only be a stray private file
  }
  // The umask can take bits away from the mode given at creation; this sets it exactly.
  if (::fchmod(fd.get(), 0600) != 0) return std::nullopt;
  return fd;
}

// Returns the program's output only if it exited with status 0 and wrote valid UTF-8 within the
// size limit. The output is read to its end before waiting, so a child that fills the pipe cannot
// block both sides.
std::optional<std::string> run_for_text(const fs::path& program, const std::vector<std::string>& args) {
  process::ChildProcess::Options options;
  options.input = process::ChildProcess::Options::Input::Null;
  auto child = process::ChildProcess::spawn(program, args, options);
  if (!child) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    const ssize_t n = read_some(child->output().get(), buffer.data(), buffer.size());
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    if (out.size() > kMaxNameSource) return std::nullopt;  // the child is stopped with its owner
  }
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(child->pid(), &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != child->pid()) return std::nullopt;
  // waitpid has reaped the child, so its pid may be reused and the owner must no longer act on it.
  child->forget();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

// Clears a leftover of an earlier run, so that the name is free for an exclusive create. No file
// is made here; a missing one is fine.
SyncResult<TempFile> TempFile::make(fs::path path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(SyncErrorKind::Io);
  return TempFile(std::move(path));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), kept_(other.kept_) {
  // Marks the source as kept so that only the new owner unlinks the path.
  other.kept_ = true;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file owned so far goes first, since its path is about to be overwritten and nothing else
    // would remove it.
    if (!kept_) (void)::unlink(path_.c_str());
    path_ = std::move(other.path_);
    kept_ = std::exchange(other.kept_, true);
  }
  return *this;
}

TempFile::~TempFile() {
  if (!kept_ && !path_.empty()) (void)::unlink(path_.c_str());  // removal errors are not the caller's
}

std::expected<files::UniqueFd, int> open_regular(const fs::path& path, bool follow) {
  files::UniqueFd fd(::open(path.c_str(), kReadFlags | (follow ? 0 : O_NOFOLLOW)));
  if (!fd) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  // Checked on the open descriptor, not the path, so the file cannot be swapped between check and
  // use. Directories, FIFOs and devices give ENODEV.
  if (!S_ISREG(info.st_mode)) return std::unexpected(ENODEV);
  // Regular files never block; plain reads from here on.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return fd;
}

SyncResult<CopyResult> copy_to_new(const fs::path& source, const fs::path& destination) {
  // The destination comes first: if it already exists, the call fails here and the existing file
  // stays untouched.
  auto out = create_new(destination);
  if (!out) return fail(SyncErrorKind::Io);
  auto in = open_regular(source, false);
  std::optional<std::string> hash;
  if (in) hash = copy_hashing(in->get(), out->get());
  // A source that did not open also lands here, as hash is still empty. The rewind lets the caller
  // read the returned descriptor from the start.
  if (!hash || ::lseek(out->get(), 0, SEEK_SET) != 0) {
    out->reset();
    (void)::unlink(destination.c_str());
    return fail(SyncErrorKind::Io);
  }
  return CopyResult{std::move(*out), std::move(*hash)};
}

// Copies exactly as many bytes as the file had when opened, and fails if it grew or shrank
// meanwhile. Without a deadline it runs until done; target is owned here and closes on failure.
SyncResult<CopyResult> snapshot_cloud_file(const fs::path& source, files::UniqueFd target,
                                           std::optional<directory::Clock::time_point> deadline) {
  auto in = open_regular(source, false);
  if (!in) return fail(SyncErrorKind::Io);
  struct stat info {};
  if (::fstat(in->get(), &info) != 0) return fail(SyncErrorKind::Io);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto past = [&] { return deadline && directory::Clock::now() >= *deadline; };

  crypto::Sha256 hash;
  std::array<std::uint8_t, kCopyChunk> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    // Checked on both sides of the read, because a read in progress cannot be interrupted here and
    // may return long after the deadline.
    if (past()) return fail(SyncErrorKind::TimedOut);
    const std::uint64_t expected = size - std::min(size, total);
    // Asks for one byte more than is left, to notice growth. With size 10 and a larger buffer the
    // first read asks for 11; once 10 have arrived the next asks for 1, and getting 0 ends the
    // loop while getting 1 makes total 11 and fails.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), expected + 1));
    const ssize_t n = read_some(in->get(), buffer.data(), want);
    if (past()) return fail(SyncErrorKind::TimedOut);
    if (n < 0) return fail(SyncErrorKind::Io);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) return fail(SyncErrorKind::Io);  // the file grew while it was read
    if (!write_all(target.get(), buffer.data(), static_cast<std::size_t>(n))) return fail(SyncErrorKind::Io);
    hash.update({buffer.data(), static_cast<std::size_t>(n)});
  }
  // The file ended early, for example after 7 of 10 bytes.
  if (total != size) return fail(SyncErrorKind::Io);
  if (::fsync(target.get()) != 0 || ::lseek(target.get(), 0, SEEK_SET) != 0) return fail(SyncErrorKind::Io);
  return CopyResult{std::move(target), codec::hex_encode(hash.finish())};
}

SyncResult<CopyResult> copy_cloud_to_new(const fs::path& source, const fs::path& destination) {
  // The nameless file is made in the destination's folder, so a bare file name without a folder is
  // refused.
  if (!destination.has_parent_path()) return fail(SyncErrorKind::Io);
  auto nameless = nameless_file(destination.parent_path());
  if (!nameless) return fail(SyncErrorKind::Io);
  // The work owns the nameless file: a caller that gave up never closes what it writes.
  auto snapshot = directory::read_until(
      [source, target = std::move(*nameless)](directory::Clock::time_point deadline) mutable {
        return snapshot_cloud_file(source, std::move(target), deadline);
      });
  if (!snapshot) return fail(snapshot.error());
  auto out = create_new(destination);
  if (!out) return fail(SyncErrorKind::Io);
  auto hash = copy_hashing(snapshot->file.get(), out->get());
  // The second copy is hashed again and must match what was read from the cloud folder, otherwise
  // the destination is removed.
  if (!hash || *hash != snapshot->sha256 || ::lseek(out->get(), 0, SEEK_SET) != 0) {
    out->reset();
    (void)::unlink(destination.c_str());
    return fail(SyncErrorKind::Io);
  }
  return CopyResult{std::move(*out), std::move(*hash)};
}

SyncResult<std::string> hash_path(const fs::path& path) {
  auto in = open_regular(path, false);
  // Only a missing file is NotFound. A symbolic link at the path is not followed and ends as Io,
  // as does a directory.
  if (!in) return fail(in.error() == ENOENT ? SyncError::vault(vault::VaultErrorKind::NotFound) : SyncErrorKind::Io);
  auto digest = vault::sync::hash_open_file(in->get());
  if (!digest) return fail(SyncErrorKind::Io);
  return codec::hex_encode(*digest);
}

// Trimming drops the line end that host name sources add, so "Mac A\n" becomes "Mac A". The result
// can be empty, which read_device_name treats as no name.
std::string clean_device_name(std::string_view candidate) {
  return text::remove_controls(text::trim_white_space(candidate));
}

// Tries the computer name, then the kernel's host name, then the hostname program. A source that
// fails or is empty after cleaning gives way to the next, and kUnknownDevice ends the chain.
std::string read_device_name(const platform::ComputerName& computer_name) {
  if (auto name = computer_name.read(); name && text::is_valid_utf8(*name)) {
    if (auto cleaned = clean_device_name(*name); !cleaned.empty()) return cleaned;
  }
  if (auto host = files::read_text_file("/proc/sys/kernel/hostname", kMaxNameSource, false)) {
    if (auto cleaned = clean_device_name(*host); !cleaned.empty()) return cleaned;
  }
  if (auto host = run_for_text("/bin/hostname", {})) {
    if (auto cleaned = clean_device_name(*host); !cleaned.empty()) return cleaned;
  }
  return std::string(kUnknownDevice);
}

std::string device_name() {
  // Read once per process, so a renamed computer shows its new name after a restart. The string is
  // never freed, so threads still running at exit can use it.
  static const std::string* name = new std::string(read_device_name(*platform::computer_name_source()));
  return *name;
}

// Fractions are cut off, so 1999 ms gives 1, and times before 1970 give 0.
std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::int64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

// Only builds the path and does not check that the folder exists; without a home directory there
// is none.
std::optional<fs::path> icloud_folder() {
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return folder::icloud_drive(*home) / folder::kAppFolder;
}

SyncResult<std::vector<folder::SyncFolder>> try_detect_folders() {
  auto home = paths::home_dir();
  // No home directory means no candidates, which is an empty success and not an error.
  if (!home) return std::vector<folder::SyncFolder>();
  return folder::try_detect_folders_in(*home);
}

}  // namespace tovrel::sync
