// A scripted relay on 127.0.0.1 for the relay client's tests: every accepted connection is
// served on a thread of its own by the test's handler, which reads and writes the
// connection as it likes (several requests on one connection, a cut body, silence), in
// plain TCP or TLS with a test certificate. Joins its threads in its destructor.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sync/relay_http/transport.hpp"
#include "tests/support/loopback_server.hpp"

namespace tovrel::sync::relay_http::testing {

class ScriptedRelay {
 public:
  // Gets the connection; returning ends it (closed with the TLS closing alert unless the
  // handler dropped it itself).
  using Handler = std::function<void(Conn&)>;

  explicit ScriptedRelay(Handler handler, std::optional<tls::ServerConfig> tls = std::nullopt)
      : handler_(std::move(handler)), tls_(std::move(tls)) {
    listener_ = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
    port_ = listener_.local_addr().value().port();
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedRelay() {
    stop_ = true;
    listener_.shutdown_both();
    acceptor_.join();
    std::vector<std::thread> served;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, s] : open_) s.shutdown_both();
      served.swap(served_);
    }
    for (auto& t : served) t.join();
  }
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string tls_origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

  // One request head and its Content-Length body, or "" when the client ended first.
  static std::string read_request(Conn& conn) {
    std::vector<std::uint8_t> buf(16'384);
    return tovrel::testing::read_http_request([&]() -> std::optional<std::string> {
      auto n = conn.read(buf);
      if (!n || *n == 0) return std::nullopt;
      return std::string(reinterpret_cast<char*>(buf.data()), *n);
    });
  }
  static void write(Conn& conn, std::string_view text) {
    (void)conn.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // An envelope answer with a length.
  static std::string answer(int status, std::string_view body, std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
  }

 private:
  void accept_loop() {
    while (!stop_) {
      auto socket = io::accept_from(listener_, std::chrono::milliseconds(100));
      if (stop_) return;
      if (!socket) continue;
      int id = ++connections_;
      std::lock_guard lock(mutex_);
      if (auto dup = socket->duplicate()) open_.emplace(id, std::move(*dup));
      served_.emplace_back([this, id, s = std::move(*socket)]() mutable {
        serve(std::move(s));
        std::lock_guard done(mutex_);
        open_.erase(id);
      });
    }
  }
  void serve(io::Socket socket) {
    (void)socket.set_read_timeout(std::chrono::seconds(20));
    if (!tls_) {
      Conn conn(std::move(socket));
      handler_(conn);
      return;
    }
    auto stream = tls::Stream::accept(std::move(socket), *tls_);
    if (!stream) return;
    Conn conn(std::move(*stream));
    handler_(conn);
    conn.close();
  }

  Handler handler_;
  std::optional<tls::ServerConfig> tls_;
  io::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::map<int, io::Socket> open_;  // duplicates of the served sockets, to wake handlers at the end
  std::vector<std::thread> served_;
  std::thread acceptor_;
};

}  // namespace tovrel::sync::relay_http::testing
