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
#include <utility>

#include "common/socket.hpp"

namespace tovrel::testing {

namespace free_port_detail {

// A socket bound to `port` (0: any) on loopback now, with the port it got; an invalid socket
// and 0 when the port is taken.
inline std::pair<io::Socket, std::uint16_t> bound_loopback(std::uint16_t port) {
  io::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return {io::Socket{}, 0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t length = sizeof addr;
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return {io::Socket{}, 0};
  }
  return {std::move(s), ntohs(addr.sin_port)};
}

// A socket bound to a drawn port that nothing holds now. Below 32768, where Linux starts its
// ephemeral ports by default, and above the ports that services usually take.
inline std::pair<io::Socket, std::uint16_t> draw_bound() {
  constexpr std::uint16_t kLowest = 20000;
  constexpr std::uint16_t kHighest = 32000;
  thread_local std::minstd_rand draw(std::random_device{}());
  std::uniform_int_distribution<int> port(kLowest, kHighest);
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto bound = bound_loopback(static_cast<std::uint16_t>(port(draw)));
    if (bound.second != 0) return bound;
  }
  return bound_loopback(0);
}

}  // namespace free_port_detail

inline std::uint16_t free_port() { return free_port_detail::draw_bound().second; }

// A free port kept from every other draw until it is dropped: its socket stays bound to it,
// never listening, and lets a server that binds with SO_REUSEADDR (as this system's servers
// do) listen on it. A port of `free_port` can be drawn by another test until its server binds.
struct HeldPort {
  std::uint16_t port = 0;
  io::Socket hold;
};

inline HeldPort held_free_port() {
  auto [hold, port] = free_port_detail::draw_bound();
  int one = 1;
  if (hold.valid()) ::setsockopt(hold.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return {port, std::move(hold)};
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
