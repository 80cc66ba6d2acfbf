// An HTTP proxy on 127.0.0.1 for tests of clients that honour the proxy variables: it
// answers CONNECT, records each CONNECT head, counts the tunnels it opened and carries each
// tunnel's bytes both ways to one target address, whatever host the CONNECT names (so a test's
// host name need not resolve). With a refusal it answers every CONNECT with that status line
// and opens nothing. One connection at a time on its own thread; stops and joins in its
// destructor.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.hpp"

namespace tovrel::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(io::SocketAddr target, std::optional<std::string> refusal = std::nullopt);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int tunnels() const { return tunnels_.load(); }
  // The head of every request the proxy received, in order.
  std::vector<std::string> heads() const;

 private:
  void run();
  void serve(io::Socket client);
  void carry(const io::Socket& client, const io::Socket& target) const;

  io::SocketAddr target_;
  std::optional<std::string> refusal_;
  io::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace tovrel::testing
