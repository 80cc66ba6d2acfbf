// The files behind local server sockets: the private folder a socket lives in, the
// leftover socket file of a server that is gone, the Unix address of a path, the uid of a
// connected peer, and an owned file descriptor. Shared by every server that listens on a
// Unix socket, so they check their folders and peers the same way. Thread-safe (no state).
#pragma once

#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "common/error.hpp"

namespace tovrel::socket_files {

// A file descriptor closed when dropped; move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// The socket's folder exists as a real directory of this user with no group or other
// permission bits; a missing one is made with its parents and given mode 0700.
Status prepare_directory(const std::filesystem::path& socket_path);
// Removes a socket file that nothing listens on; refuses a live socket or any other file.
Status remove_stale_socket(const std::filesystem::path& socket_path);
// The address of a path, or none when it does not fit in sun_path.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path);
// The uid of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd);

}  // namespace tovrel::socket_files
