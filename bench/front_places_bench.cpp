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
//
// The same for a visitor of a node's public name through the hosted service's ingress (a
// fresh address each time, as visitors come, its TLS handshake with the node through the
// tunnel and one round trip): the relay runs in-process with the tunnel on, and the node's
// own tunnel service holds the name with a certificate for it. Argument:
//   0 quiet;
//   1 240 addresses that keep two connections each sending half a ClientHello and waiting,
//     opening them again as the ingress cuts them, within 30 new connections a minute each.
// Counters and goal as above.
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

#include "bench/front_origin.hpp"
#include "common/socket.hpp"
#include "common/tls.hpp"
#include "net/sealed_key.hpp"
#include "net/certificate.hpp"
#include "net/tls_front.hpp"
#include "node/certs/public_cert.hpp"
#include "node/tunnel_link/registration.hpp"
#include "node/tunnel_link/service.hpp"
#include "relay/serving/relay.hpp"
#include "tests/e2e/relay_tunnel_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tovrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMostAttackConnections = 20'000;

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
  auto stream = tls::Stream::connect(std::move(socket), bench::any_certificate_client(), "node");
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

// The answered share and latency figures of one run.
void report(benchmark::State& state, std::vector<double> answered_ms, std::size_t asked) {
  std::sort(answered_ms.begin(), answered_ms.end());
  const auto at_share = [&](double share) {
    if (answered_ms.empty()) return 0.0;
    return answered_ms[std::min(answered_ms.size() - 1, static_cast<std::size_t>(share * answered_ms.size()))];
  };
  state.counters["answered"] = asked == 0 ? 0.0 : static_cast<double>(answered_ms.size()) / static_cast<double>(asked);
  state.counters["p50_ms"] = at_share(0.50);
  state.counters["p99_ms"] = at_share(0.99);
}

void BM_ClientBesideAnAttack(benchmark::State& state) {
  bench::FrontOrigin origin;
  auto front = net::tls_front::start(bench::loopback_front(origin));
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
    auto stream = tls::Stream::connect(std::move(socket), bench::any_certificate_client(), "node");
    if (!stream) continue;
    if (ask(*stream, "GET /healthz HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n") != "HTTP/1.1 200 OK") continue;
    answered_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    // A command runs now and then, not back to back.
    std::this_thread::sleep_for(20ms);
  }
  attack.reset();
  report(state, std::move(answered_ms), asked);
}
BENCHMARK(BM_ClientBesideAnAttack)
    ->ArgName("attack")
    ->DenseRange(0, 3)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

namespace relay_server = tovrel_relay::server;
namespace tunnel_e2e = tovrel_relay::server::tunnel_e2e;
namespace node_tunnel = tovrel::node::tunnel;

// The hosted service with the tunnel on and a node that holds its public name through it,
// with a certificate for the name from a test CA.
class IngressRig {
 public:
  IngressRig() { fault_ = start(); }
  IngressRig(const IngressRig&) = delete;
  IngressRig& operator=(const IngressRig&) = delete;
  ~IngressRig() {
    if (handle_) handle_->stop();
    if (relay_) relay_->stop();
  }

  const std::string& fault() const { return fault_; }
  const io::SocketAddr& ingress() const { return ingress_; }
  const std::string& name() const { return name_; }
  const std::vector<std::uint8_t>& leaf() const { return pki_->leaf.der; }

 private:
  std::string start() {
    if (!relay_server::Relay::init_empty(tunnel_e2e::tunnel_relay_config(dir_.path()))) return "the relay's folder cannot be made";
    auto config = tunnel_e2e::tunnel_relay_config(dir_.path());
    // Room for every visit of the run: what is measured is the ingress's opening places, not
    // the node's budget of public connections a minute.
    config.connect.tunnel_settings.public_opens_per_minute = 1'000'000;
    auto started = relay_server::Relay::start(std::move(config), {});
    if (!started) return started.error().message;
    relay_.emplace(std::move(*started));
    port_.store(relay_->main_addr().port());
    owner_.create(port_.load(), "acc_frontbench");
    if (owner_.token.empty()) return "the account cannot sign in";
    auto registered = node_tunnel::register_now(*auth_, node_dir_.path(), "bench node", certificate_.pin.text(),
                                                tunnel_e2e::kZone);
    if (!registered) return "the node did not register: " + registered.error().message();
    name_ = registered->public_name;
    pki_.emplace(tovrel::testing::TestPki::make(name_));
    const auto key = pki_->leaf_key.pkcs8_der();
    if (!key || !node::public_cert::store_public(node_dir_.path(), pki_->leaf.pem() + pki_->ca.pem(), key->bytes(), *seal_)) {
      return "the node's certificate cannot be kept";
    }
    node_tunnel::ConnectSetup setup = node_tunnel::ConnectSetup::make(auth_);
    setup.zone = std::string(tunnel_e2e::kZone);
    setup.acme = std::nullopt;
    auto handle = node_tunnel::Tunnel::start({std::move(setup), node_dir_.path(), "bench node",
                                              tunnel_e2e::copy_of(certificate_), echo_.address(), echo_.address(),
                                              seal_});
    if (!handle) return handle.error();
    handle_.emplace(std::move(*handle));
    // Set-up only: the link comes up in the service's own time.
    for (int i = 0; i < 1000 && handle_->status().state.kind != node_tunnel::TunnelState::Kind::Online; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (handle_->status().state.kind != node_tunnel::TunnelState::Kind::Online) {
      return "the node's tunnel did not come online: " + handle_->status().state.reason;
    }
    if (!relay_->tunnel() || !relay_->tunnel()->ingress()) return "the relay has no ingress";
    ingress_ = relay_->tunnel()->ingress()->local_addr();
    return {};
  }

  tovrel::testing::TempDir dir_, node_dir_;
  std::string fault_;
  std::optional<relay_server::RunningRelay> relay_;
  std::atomic<std::uint16_t> port_{0};
  tunnel_e2e::AccountDevice owner_;
  std::shared_ptr<tunnel_e2e::DeviceAuth> auth_ = std::make_shared<tunnel_e2e::DeviceAuth>(owner_, port_);
  tunnel_e2e::EchoServer echo_;
  net::certificate::NodeCertificate certificate_ = *net::certificate::NodeCertificate::generate("bench node");
  std::shared_ptr<const net::sealed_key::SealKey> seal_ = std::make_shared<const net::sealed_key::SealKey>(
      *net::sealed_key::SealKey::derive(std::vector<std::uint8_t>(32, 7), "tovrel ingress bench"));
  std::optional<tovrel::testing::TestPki> pki_;
  std::string name_;
  std::optional<node_tunnel::TunnelHandle> handle_;
  io::SocketAddr ingress_;
};

// One visit from `from`: the node's certificate for its name, then one round trip.
bool visit(const IngressRig& rig, const std::string& from) {
  auto socket = dial_from(from, rig.ingress());
  (void)socket.set_read_timeout(10s);
  const auto leaf = rig.leaf();
  auto config = tls::ClientConfig::leaf_checked(
      [leaf](std::span<const std::uint8_t> der) { return std::ranges::equal(der, leaf); }, {"http/1.1"});
  if (!config) return false;
  auto stream = tls::Stream::connect(std::move(socket), *config, rig.name());
  if (!stream) return false;
  const std::string_view hello = "ok";
  if (!stream->write_all({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()})) return false;
  std::string echoed;
  std::uint8_t buf[16];
  while (echoed.size() < hello.size()) {
    auto n = stream->read_some(buf);
    if (!n || *n == 0) return false;
    echoed.append(reinterpret_cast<const char*>(buf), *n);
  }
  return echoed == hello;
}

void BM_IngressVisitorBesideHalfHellos(benchmark::State& state) {
  IngressRig rig;
  if (!rig.fault().empty()) return state.SkipWithError(rig.fault().c_str());
  std::optional<tunnel_e2e::HalfHellos> attack;
  if (state.range(0) == 1) {
    std::vector<std::string> from;
    for (int a = 0; a < 240; ++a) from.push_back("127.1." + std::to_string(1 + a / 200) + "." + std::to_string(1 + a % 200));
    attack.emplace(std::move(from), rig.ingress(), 2, 30);
    // The attackers fill what they may and hold it a moment.
    std::this_thread::sleep_for(2s);
  }
  std::vector<double> answered_ms;
  std::size_t asked = 0;
  for (auto _ : state) {
    // Each visitor comes from an address of its own, as the ingress counts new connections
    // per address.
    const std::string from = "127.3." + std::to_string(1 + asked / 250) + "." + std::to_string(1 + asked % 250);
    ++asked;
    const auto began = Clock::now();
    if (!visit(rig, from)) continue;
    answered_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    std::this_thread::sleep_for(20ms);
  }
  attack.reset();
  report(state, std::move(answered_ms), asked);
}
BENCHMARK(BM_IngressVisitorBesideHalfHellos)
    ->ArgName("attack")
    ->DenseRange(0, 1)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
