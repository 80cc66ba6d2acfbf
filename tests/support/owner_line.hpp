// What end-to-end tests of the window need to watch a running app from outside: a wait for
// a condition, and one owner-wire exchange over "owner.sock" (one line out, one line back),
// as the command line makes it. Test use only.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace tovrel::testing {

// Polls `done` until it holds or `limit` has passed; its last answer.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

// Sends one request line to the socket and returns the answer line without its line
// feed; empty when the socket cannot be reached.
inline std::string ask_line(const std::filesystem::path& socket, std::string line) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    line.push_back('\n');
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char c = 0;
      while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    }
  }
  ::close(fd);
  return answer;
}

// The process that serves the socket, from the connection's peer credentials; 0 when the
// socket cannot be reached.
inline pid_t socket_server_pid(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ucred peer{};
  socklen_t size = sizeof peer;
  pid_t pid = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
    pid = peer.pid;
  }
  ::close(fd);
  return pid;
}

}  // namespace tovrel::testing
