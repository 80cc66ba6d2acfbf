// A scripted server on 127.0.0.1 for tests of clients and proxies: it accepts
// connections one after another on its own thread, optionally does a TLS handshake with a
// certificate from a test CA, records each request (head and body by Content-Length) and
// answers with what the test's handler returns. Stops and joins in its destructor.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.hpp"
#include "common/tls.hpp"
#include "common/x509.hpp"

namespace tovrel::testing {

// A test CA and a server certificate for one host, made with the system's X.509 code.
struct TestPki {
  x509::KeyPair ca_key;
  x509::Certificate ca;
  x509::KeyPair leaf_key;
  x509::Certificate leaf;
  tls::ServerConfig server;

  // `expired` makes the leaf's validity end before now.
  static TestPki make(const std::string& host, bool expired = false);
};

struct Exchange {
  std::string request;  // head and body as received
  // What the handler wants written back; `hold_open` keeps the connection open afterwards
  // until the server stops.
  std::string answer;
  bool hold_open = false;
  // Reads the next request of the same connection after this answer, as a server that
  // keeps connections does; the connection ends when the client closes it.
  bool serve_more = false;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(Exchange&)>;
  // Without `tls` the server speaks plain TCP.
  LoopbackServer(Handler handler, std::optional<tls::ServerConfig> tls = std::nullopt);
  // On another address (port 0: any free one), for a test in a network namespace of its own
  // where that address sits on the loopback interface.
  LoopbackServer(Handler handler, std::optional<tls::ServerConfig> tls, const io::SocketAddr& at);
  ~LoopbackServer();

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void run();
  void serve(io::Socket socket);

  Handler handler_;
  std::optional<tls::ServerConfig> tls_;
  io::Socket listener_;
  io::SocketAddr at_ = io::SocketAddr::loopback_v4(0);
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// Reads one HTTP request (head and Content-Length body) from a reader; "" at end of input.
std::string read_http_request(const std::function<std::optional<std::string>()>& read_more);

}  // namespace tovrel::testing
