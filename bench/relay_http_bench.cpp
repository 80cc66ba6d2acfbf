// Requests per second of the relay's HTTP server with a trivial handler: one kept-alive
// connection, and 64 of them at once (one per benchmark thread). The server admits every
// connection for keep-alive, as it does for the node's tunnel; four serving threads take
// the requests and answer each with a small JSON body.
#include <atomic>
#include <charconv>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/socket.hpp"
#include "relay/plainhttp/server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tovrel_relay::plainhttp;

constexpr std::string_view kBody = R"({"ok":true})";
constexpr int kServingThreads = 4;

class BenchServer {
 public:
  BenchServer() {
    ConfigListenAddr config{std::vector{tovrel::io::SocketAddr::loopback_v4(0)}};
    auto listener = config.bind();
    if (!listener) std::abort();
    ServerSettings settings;
    settings.keep_alive = KeepAlivePolicy{[](const auto&, const auto&) { return true; }, 45s};
    auto server = Server::from_listener_deadlines(std::move(*listener), std::move(settings));
    if (!server) std::abort();
    server_ = std::move(*server);
    for (int i = 0; i < kServingThreads; ++i) {
      serving_.emplace_back([this] {
        while (!stop_) {
          auto next = server_->recv_timeout(50ms);
          if (!next || !*next) continue;
          auto response = Response::from_string(kBody);
          response.add_header(*Header::from_bytes("Content-Type", "application/json"));
          (void)(*next)->respond(std::move(response));
        }
      });
    }
  }
  ~BenchServer() {
    stop_ = true;
    for (auto& thread : serving_) thread.join();
  }
  std::uint16_t port() const { return server_->server_addr().ip()->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> serving_;
};

BenchServer& bench_server() {
  static BenchServer server;
  return server;
}

// Sends one request and reads its whole answer; false when the connection failed.
bool round_trip(const tovrel::io::Socket& socket, std::string& pending) {
  static constexpr std::string_view kRequest = "GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n";
  if (!socket.write_all({reinterpret_cast<const std::uint8_t*>(kRequest.data()), kRequest.size()})) return false;
  std::uint8_t piece[4096];
  for (;;) {
    auto head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto at = pending.find("Content-Length: ");
      std::size_t length = 0;
      if (at == std::string::npos || at > head_end) return false;
      std::from_chars(pending.data() + at + 16, pending.data() + head_end, length);
      if (pending.size() >= head_end + 4 + length) {
        pending.erase(0, head_end + 4 + length);
        return true;
      }
    }
    auto n = socket.read_some(piece);
    if (!n || *n == 0) return false;
    pending.append(reinterpret_cast<const char*>(piece), *n);
  }
}

void BM_KeptAliveRequests(benchmark::State& state) {
  auto port = bench_server().port();
  auto socket = tovrel::io::connect_tcp(tovrel::io::SocketAddr::loopback_v4(port), 2s);
  if (!socket) {
    state.SkipWithError("cannot connect");
    return;
  }
  (void)socket->set_read_timeout(10s);
  std::string pending;
  for (auto _ : state) {
    if (!round_trip(*socket, pending)) {
      state.SkipWithError("the connection failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeptAliveRequests)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
