// The listening socket that this process holds on a loopback port, for tests that make a
// server's listener fail under it (shutting it down makes every later accept fail).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tovrel::testing {

// The descriptor of the IPv4 socket that listens on `port` in this process, or -1.
inline int listening_fd(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
    sockaddr_storage address{};
    socklen_t address_length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) continue;
    if (address.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) == port) return fd;
  }
  return -1;
}

}  // namespace tovrel::testing
