// Tests of the HTTP server on loopback: a server on 127.0.0.1 whose serving thread hands
// each request to a handler on a thread of its own, or that runs the handler on the worker
// that read the request (as the relay serves), and a raw client that writes bytes and
// reads answers as they come off the socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/socket.hpp"
#include "relay/plainhttp/server.hpp"

namespace tovrel_relay::plainhttp::testing {

using namespace std::chrono_literals;

// Answers with "ok" after reading the whole body.
inline void answer_ok(Request request) {
  std::string body;
  (void)request.as_reader().read_to_string(body);
  (void)request.respond(Response::from_string("ok"));
}

class ServedServer {
 public:
  using Handler = std::function<void(Request)>;

  explicit ServedServer(Handler handler = answer_ok, ServerSettings settings = {}, bool on_connection_workers = false)
      : handler_(std::move(handler)) {
    ConfigListenAddr config{std::vector{tovrel::io::SocketAddr::loopback_v4(0)}};
    auto listener = config.bind();
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().detail);
    auto server = Server::from_listener_deadlines(std::move(*listener), std::move(settings));
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    if (on_connection_workers) {
      server_->serve_inline(std::make_shared<const RequestHandler>([this](Request request) {
        ++requests_;
        ++running_;
        handler_(std::move(request));
        --running_;
      }));
    }
    serving_ = std::thread([this] { serve(); });
  }
  ServedServer(const ServedServer&) = delete;
  ServedServer& operator=(const ServedServer&) = delete;
  ~ServedServer() { stop(); }

  void stop() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    server_.reset();
    // Handlers on the server's workers end once their connections were shut down.
    for (int i = 0; i < 2000 && running_.load() > 0; ++i) std::this_thread::sleep_for(10ms);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(handlers_);
    }
    for (auto& thread : threads) thread.join();
  }

  std::uint16_t port() const { return server_->server_addr().ip()->port(); }
  int requests() const { return requests_.load(); }
  const Server& server() const { return *server_; }

 private:
  void serve() {
    while (!stop_) {
      auto next = server_->recv_timeout(20ms);
      if (!next || !*next) continue;
      ++requests_;
      std::lock_guard lock(mutex_);
      handlers_.emplace_back([this, request = std::move(**next)]() mutable { handler_(std::move(request)); });
    }
  }

  Handler handler_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> running_{0};
  std::mutex mutex_;
  std::vector<std::thread> handlers_;
  std::thread serving_;
};

// One answer as read off the wire.
struct Answer {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds limit = 10s) {
    auto socket = tovrel::io::connect_tcp(tovrel::io::SocketAddr::loopback_v4(port), 2s);
    EXPECT_TRUE(socket);
    if (!socket) return;
    socket_ = std::move(*socket);
    (void)socket_.set_read_timeout(limit);
  }

  // From `source`, a loopback address of the client's own (127.0.0.0/8 holds many).
  RawClient(std::uint16_t port, const char* source, std::chrono::milliseconds limit = 10s) {
    tovrel::io::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    const auto to = tovrel::io::SocketAddr::loopback_v4(port);
    const bool connected = ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                           ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to.storage), to.length) == 0;
    EXPECT_TRUE(connected) << source;
    socket_ = std::move(socket);
    (void)socket_.set_read_timeout(limit);
  }

  bool send(std::string_view bytes) {
    return socket_.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).has_value();
  }
  void finish_sending() const { socket_.shutdown_write(); }

  // The next answer; nothing when the connection ended (or timed out) before a whole one.
  // `no_body` reads only the head (an answer to HEAD or an interim answer).
  std::optional<Answer> answer(bool no_body = false) {
    Answer out;
    auto line = read_line();
    if (!line) return std::nullopt;
    out.status_line = *line;
    for (;;) {
      auto header = read_line();
      if (!header) return std::nullopt;
      if (header->empty()) break;
      auto colon = header->find(':');
      out.headers.emplace_back(header->substr(0, colon), header->substr(colon + 2));
    }
    if (no_body) return out;
    if (auto length = out.header("Content-Length")) {
      auto body = read_exact(std::stoull(*length));
      if (!body) return std::nullopt;
      out.body = *body;
    } else if (out.header("Transfer-Encoding")) {
      for (;;) {
        auto size_line = read_line();
        if (!size_line) return std::nullopt;
        auto size = std::stoull(*size_line, nullptr, 16);
        auto data = read_exact(size + 2);
        if (!data) return std::nullopt;
        if (size == 0) break;
        out.body += data->substr(0, size);
      }
    }
    return out;
  }

  // Everything up to the end of the stream; nothing when the read limit passed first.
  std::optional<std::string> rest() {
    std::string out = std::move(pending_);
    pending_.clear();
    for (;;) {
      std::uint8_t piece[4096];
      auto n = socket_.read_some(piece);
      if (!n) {
        if (n.error().kind == tovrel::io::IoKind::connection_reset) return out;
        return std::nullopt;
      }
      if (*n == 0) return out;
      out.append(reinterpret_cast<const char*>(piece), *n);
    }
  }

  // True when the server ended the connection (end of stream or reset) with nothing more sent.
  bool closed_without_answer() {
    auto bytes = rest();
    return bytes && bytes->empty();
  }

  const tovrel::io::Socket& socket() const { return socket_; }

 private:
  bool fill() {
    std::uint8_t piece[4096];
    auto n = socket_.read_some(piece);
    if (!n || *n == 0) return false;
    pending_.append(reinterpret_cast<const char*>(piece), *n);
    return true;
  }
  std::optional<std::string> read_line() {
    for (;;) {
      auto end = pending_.find("\r\n");
      if (end != std::string::npos) {
        auto line = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> read_exact(std::size_t size) {
    while (pending_.size() < size) {
      if (!fill()) return std::nullopt;
    }
    auto out = pending_.substr(0, size);
    pending_.erase(0, size);
    return out;
  }

  tovrel::io::Socket socket_;
  std::string pending_;
};

}  // namespace tovrel_relay::plainhttp::testing
