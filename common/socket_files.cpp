/*
 * Prepares, creates and checks Unix-domain sockets that live as files. A server needs
 * prepare_directory first, because bind_private makes its staging folder inside that directory,
 * and remove_stale_socket before bind_private, because the final rename replaces a socket already
 * at the path. Once clients connect, peer_uid tells who is at the other end and readable_before
 * bounds the wait for their data. Nothing is kept between calls; results travel through return
 * values, and errno for the wait.
 */
#include "common/socket_files.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/random.hpp"

namespace tovrel::socket_files {

namespace fs = std::filesystem;

namespace {

Status refuse(std::string code, std::string message) { return std::unexpected(Error{std::move(code), std::move(message)}); }

}  // namespace

Result<files::UniqueFd> bind_private(const fs::path& path) {
  const auto fail = [](std::string code) { return std::unexpected(Error{std::move(code), "the socket cannot be bound"}); };
  // ".", 7 letters and "/s": the staged path is no longer than the final one.
  auto staging_name = random_id(".", 4);
  if (!staging_name) return fail("io");
  const fs::path staging = path.parent_path() / *staging_name;
  // mkdir fails on an existing name, so the folder is always a new one. Its 0700 mode keeps other
  // users away from the socket between bind and chmod, when the file's mode still depends on the
  // umask.
  if (::mkdir(staging.c_str(), 0700) != 0) return fail("io");
  const fs::path staged = staging / "s";
  const auto address = socket_address(staged);
  // The folder must be empty before rmdir can remove it, hence the order; an unlink of a file that
  // was never made does no harm.
  const auto cleanup = [&] {
    (void)::unlink(staged.c_str());
    (void)::rmdir(staging.c_str());
  };
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!address || !fd.valid() ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    cleanup();
    return fail("io");
  }
  if (::chmod(staged.c_str(), 0600) != 0) {
    cleanup();
    return fail("mode");
  }
  // Both names are under the same parent directory, so the rename is a single atomic step. The
  // socket stays bound to the file, so clients reach it by the new name, though getsockname still
  // reports the staged one. Until listen succeeds, connects are refused.
  if (::rename(staged.c_str(), path.c_str()) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    cleanup();
    (void)::unlink(path.c_str());
    return fail("io");
  }
  (void)::rmdir(staging.c_str());
  return fd;
}

// An existing directory is only checked, never altered; modes are set just on one made here.
Status prepare_directory(const fs::path& socket_path) {
  const fs::path dir = socket_path.parent_path();
  if (dir.empty()) return refuse("invalid_input", "no socket directory");
  struct stat info {};
  // lstat does not follow a symbolic link in the last component, so a link to a directory fails
  // the next test.
  if (::lstat(dir.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return refuse("invalid_input", "the socket directory is not a real directory");
    // Tests the group and other bits: 0750 & 077 leaves 050 and is refused, 0700 leaves 0 and
    // passes.
    if ((info.st_mode & 077) != 0) return refuse("permission_denied", "the socket directory must have mode 0700");
    // Another user's folder would let that user put a socket of their own in its place.
    if (info.st_uid != ::geteuid()) {
      return refuse("permission_denied", "the socket directory must belong to the user running Tovrel");
    }
    return {};
  }
  if (errno != ENOENT) return refuse("io", std::string("cannot read the socket directory: ") + std::strerror(errno));
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return refuse("io", "cannot create the socket directory: " + error.message());
  // create_directories leaves modes to the umask, so the last directory is narrowed here; parents
  // made on the way keep theirs.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return refuse("io", std::string("cannot set the mode of the socket directory: ") + std::strerror(errno));
  }
  return {};
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The strict bound leaves room for a closing NUL, which the zeroed struct supplies: with Linux's
  // 108-byte sun_path, the longest path is 107 bytes.
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

// Tells a live socket from a leftover by connecting to it, since the file outlives the server that
// bound it. A missing path is already the wanted state and succeeds.
Status remove_stale_socket(const fs::path& socket_path) {
  struct stat info {};
  if (::lstat(socket_path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return refuse("io", std::string("cannot read the socket path: ") + std::strerror(errno));
  }
  if (!S_ISSOCK(info.st_mode)) return refuse("already_exists", "a file that is not a socket is at the socket path");
  const auto address = socket_address(socket_path);
  if (!address) return refuse("invalid_input", "the socket path is too long");
  files::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return refuse("io", std::string("cannot make a socket: ") + std::strerror(errno));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) == 0) {
    return refuse("address_in_use", "another Tovrel broker uses this socket");
  }
  // ENOENT means someone else removed the file after the probe, which is just as good.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return refuse("io", std::string("cannot remove the stale socket: ") + std::strerror(errno));
  }
  return {};
}

std::optional<uid_t> peer_uid(int fd) {
  // For a stream socket the kernel recorded these credentials when the connection was made, so
  // later changes of uid by the peer do not show.
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

bool readable_before(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounds up, so 0.4 ms left waits 1 ms; rounding down would give 0 and report the time-out
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd readable{fd, POLLIN, 0};
    // The cap keeps the count within int. With 90 s left the first poll waits up to 60 s, then the
    // loop measures again and waits for the rest.
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;
    // A poll that ran out or was interrupted goes round again with the time recomputed, so signals
    // cannot stretch the deadline. Other failures leave poll's errno for the caller.
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace tovrel::socket_files
