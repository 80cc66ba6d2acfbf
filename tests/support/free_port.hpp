// A loopback port that nothing listens on now, for a server that a test starts as a child
// and that must be told its port. It is drawn below the system's range of ephemeral ports:
// there, any socket that binds port 0 or connects (every other test's) could take it before
// the server binds; here only another draw could, which is rare among some ten thousand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

#include "common/socket.hpp"

namespace tovrel::testing {

namespace free_port_detail {

// Whether `port` (0: any) binds on loopback now; its number.
inline std::uint16_t bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t length = sizeof addr;
  std::uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace free_port_detail

inline std::uint16_t free_port() {
  // Below 32768, where Linux starts its ephemeral ports by default, and above the ports that
  // services usually take.
  constexpr std::uint16_t kLowest = 20000;
  constexpr std::uint16_t kHighest = 32000;
  thread_local std::minstd_rand draw(std::random_device{}());
  std::uniform_int_distribution<int> port(kLowest, kHighest);
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (auto bound = free_port_detail::bind_loopback(static_cast<std::uint16_t>(port(draw)))) return bound;
  }
  return free_port_detail::bind_loopback(0);
}

// Something else listening on every address at `port`; not valid when the port was taken.
inline io::Socket occupy(std::uint16_t port) {
  io::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (!s.valid() || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(s.fd(), 4) != 0) {
    return {};
  }
  return s;
}

}  // namespace tovrel::testing
