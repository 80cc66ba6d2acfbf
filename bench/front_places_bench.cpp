// The legitimate client of the node's TLS front (a fresh connection, its handshake and one
// request, as a `tovrel team` command makes them) while other clients hold the front's
// places, beside its figures on a quiet front. The front runs with the limits every part of
// the system gives it, on 127.0.0.1 with loopback peers; the client is 127.0.0.1, the
// others other loopback addresses. Argument:
//   0 quiet;
//   1 sixty addresses that keep eight connections each, asking on each once every 15 s and
//     opening it again at its next question when the front closed it;
//   2 a program on the client's own address that keeps eight connections the same way;
//   3 two addresses that open connections and never send their TLS hello, 100 a second
//     each, each held until the front closes it.
// Counters: answered (share of requests answered 200), p50_ms and p99_ms of those answered.
// Goal: every request answered, p99 under 3 times the quiet one. Every attack is bounded:
// at most 20,000 connections and the benchmark's own run.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.hpp"
#include "common/tls.hpp"
#include "net/certificate.hpp"
#include "net/tls_front.hpp"

namespace {

using namespace tovrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMostAttackConnections = 20'000;

// A plain HTTP server on 127.0.0.1 that keeps each connection for request after request,
// answering "ok", until a request asks it to close.
class Origin {
 public:
  Origin() {
    listener_ = *io::listen_loopback(io::SocketAddr::loopback_v4(0), 1024);
    addr_ = *listener_.local_addr();
    thread_ = std::thread([this] { run(); });
  }
  ~Origin() {
    stop_ = true;
    listener_.shutdown_both();
    thread_.join();
  }
  const io::SocketAddr& addr() const { return addr_; }

 private:
  void run() {
    while (!stop_) {
      auto s = io::accept_from(listener_, 100ms);
      if (!s) continue;
      std::thread([socket = std::move(*s)]() mutable { serve(std::move(socket)); }).detach();
    }
  }
  static void serve(io::Socket socket) {
    std::string pending;
    std::uint8_t buf[4096];
    for (;;) {
      const auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto n = socket.read_some(buf);
        if (!n || *n == 0) return;
        pending.append(reinterpret_cast<const char*>(buf), *n);
        continue;
      }
      const bool close = pending.substr(0, end).find("Connection: close") != std::string::npos;
      pending.erase(0, end + 4);
      const std::string_view answer = close ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                                            : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (!socket.write_all({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()}) || close) return;
    }
  }

  io::Socket listener_;
  io::SocketAddr addr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const net::certificate::NodeCertificate& node_certificate() {
  static const auto cert = *net::certificate::NodeCertificate::generate("Bench Mac");
  return cert;
}

const tls::ClientConfig& client() {
  static const auto config =
      *tls::ClientConfig::leaf_checked([](std::span<const std::uint8_t>) { return true; }, {"http/1.1"});
  return config;
}

io::Socket dial_from(const std::string& from, const io::SocketAddr& to) {
  io::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto source = net::IpAddr::parse(from)->with_port(0);
  (void)::bind(s.fd(), reinterpret_cast<const sockaddr*>(&source.storage), source.length);
  (void)::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to.storage), to.length);
  (void)s.set_no_delay();  // the request follows the handshake's last flight at once
  return s;
}

// Sends `request` and reads its answer to the end of its 2-byte body; the status line.
std::string ask(tls::Stream& stream, std::string_view request) {
  if (!stream.write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()})) return {};
  std::string answer;
  std::uint8_t buf[4096];
  for (;;) {
    const auto end = answer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = answer.find("Content-Length: ");
      const std::size_t length = at == std::string::npos || at > end ? 0 : std::stoul(answer.substr(at + 16));
      if (answer.size() >= end + 4 + length) break;
    }
    auto n = stream.read_some(buf);
    if (!n || *n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  return answer.substr(0, answer.find("\r\n"));
}

// A connection kept after one request, with its descriptor to see when the front ends it.
struct Kept {
  tls::Stream stream;
  int fd;
};

std::optional<Kept> keep_one(const std::string& from, const io::SocketAddr& to) {
  auto socket = dial_from(from, to);
  const int fd = socket.fd();
  (void)socket.set_read_timeout(5s);
  auto stream = tls::Stream::connect(std::move(socket), client(), "node");
  if (!stream) return std::nullopt;
  if (ask(*stream, "GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n") != "HTTP/1.1 200 OK") return std::nullopt;
  return Kept{std::move(*stream), fd};
}

bool ended(const Kept& kept) {
  pollfd p{kept.fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The attack of one argument: one thread per attacking address until it is dropped.
class Attack {
 public:
  Attack(int kind, const io::SocketAddr& front) : front_(front) {
    std::vector<std::string> from;
    if (kind == 1) {
      for (int i = 0; i < 60; ++i) from.push_back("127.0.1." + std::to_string(1 + i));
    } else if (kind == 2) {
      from = {"127.0.0.1"};
    } else if (kind == 3) {
      from = {"127.0.3.1", "127.0.3.2"};
    }
    for (const auto& address : from) {
      threads_.emplace_back([this, address, kind] { kind == 3 ? say_nothing(address) : keep(address); });
    }
  }
  ~Attack() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  // Eight connections that each ask once every 15 s, as a polling client's do: one that the
  // front has closed in between is opened again when its next question is due.
  void keep(const std::string& from) {
    struct Place {
      std::optional<Kept> kept;
      Clock::time_point due;
    };
    std::vector<Place> places(8);
    for (std::size_t i = 0; i < places.size(); ++i) places[i].due = Clock::now() + i * 250ms;
    while (!stop_) {
      for (auto& place : places) {
        if (stop_ || Clock::now() < place.due) continue;
        place.due += 15s;
        if (place.kept && !ended(*place.kept) &&
            ask(place.kept->stream, "GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n") == "HTTP/1.1 200 OK") {
          continue;
        }
        place.kept.reset();
        if (opened_.fetch_add(1) < kMostAttackConnections) place.kept = keep_one(from, front_);
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // Opens a connection every 10 ms that never sends its hello; the front closes each itself.
  void say_nothing(const std::string& from) {
    std::vector<io::Socket> silent;
    while (!stop_) {
      std::erase_if(silent, [](const io::Socket& s) {
        pollfd p{s.fd(), POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0;
      });
      if (opened_.fetch_add(1) < kMostAttackConnections) silent.push_back(dial_from(from, front_));
      std::this_thread::sleep_for(10ms);
    }
  }

  const io::SocketAddr front_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::vector<std::thread> threads_;
};

void BM_ClientBesideAnAttack(benchmark::State& state) {
  Origin origin;
  const auto& cert = node_certificate();
  net::tls_front::FrontOptions options;
  options.addresses = {*net::IpAddr::parse("127.0.0.1")};
  options.certificate = {cert.cert_der, cert.key_der.clone(), cert.pin};
  options.upstream = origin.addr();
  options.loopback_listen = true;
  options.loopback_peers = true;
  auto front = net::tls_front::start(std::move(options));
  if (!front) return state.SkipWithError("the front did not start");
  const auto at = front->bound()[0];
  std::optional<Attack> attack;
  attack.emplace(static_cast<int>(state.range(0)), at);
  // The attackers fill what they may, and kept connections give their places only once idle
  // a moment.
  if (state.range(0) != 0) std::this_thread::sleep_for(5s);

  std::vector<double> answered_ms;
  std::size_t asked = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    ++asked;
    auto socket = dial_from("127.0.0.1", at);
    (void)socket.set_read_timeout(10s);
    auto stream = tls::Stream::connect(std::move(socket), client(), "node");
    if (!stream) continue;
    if (ask(*stream, "GET /healthz HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n") != "HTTP/1.1 200 OK") continue;
    answered_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    // A command runs now and then, not back to back.
    std::this_thread::sleep_for(20ms);
  }
  attack.reset();
  std::sort(answered_ms.begin(), answered_ms.end());
  const auto at_share = [&](double share) {
    if (answered_ms.empty()) return 0.0;
    return answered_ms[std::min(answered_ms.size() - 1, static_cast<std::size_t>(share * answered_ms.size()))];
  };
  state.counters["answered"] = asked == 0 ? 0.0 : static_cast<double>(answered_ms.size()) / static_cast<double>(asked);
  state.counters["p50_ms"] = at_share(0.50);
  state.counters["p99_ms"] = at_share(0.99);
}
BENCHMARK(BM_ClientBesideAnAttack)
    ->ArgName("attack")
    ->DenseRange(0, 3)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
