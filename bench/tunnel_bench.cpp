// The tunnel between the relay's broker and a node, against the stock chain with the same
// hops and against direct TCP on loopback, in one run and alternating in every iteration.
// The relay runs in-process as an account service with the tunnel on; the node's tunnel
// service (the real one, with this program's account device) links to it; a device of the
// same account dials the node, and inside the dial's WebSocket runs TLS to the node's own
// certificate, as the app's dials do. Behind the node is a sink that counts the bytes of each
// transfer and answers one byte when it has them all. "chain" is the same transfer through
// three nginx programs of one worker each (TLS made at the device's end, a stream relay, TLS
// ended at the node's end with the node's certificate, then on to the same sink); "direct"
// is one plain TCP connection to the sink. Without nginx or its stream module the chain is
// skipped and the bench says so.
// - one stream: goal at least the chain's throughput (share_of_chain >= 1.0) in every
//   transfer (min_share_of_chain), on a quiet machine and with one busy thread per core
//   beside it (the second case makes that load itself);
// - 64 streams at once, each with its own sender (64 chain and 64 direct connections at
//   once): goal at least the chain's throughput;
// - a stream's opening: from the device's connect to the upgrade's answer (goal p50 at most
//   2 ms), and on through the TLS handshake with the node to its first answer, against the
//   chain's connect to its first answer (goal at most twice the chain's).
// TOVREL_BENCH_TUNNEL_MIB sets the bytes of the one-stream transfer (default 256; each of
// the 64 streams carries a 64th of it).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_services.hpp"
#include "common/codec.hpp"
#include "common/socket.hpp"
#include "common/tls.hpp"
#include "common/websocket.hpp"
#include "connect/client/client.hpp"
#include "connect/tunnel_access/registration.hpp"
#include "net/certificate.hpp"
#include "net/sealed_key.hpp"
#include "node/tunnel_link/service.hpp"
#include "relay/serving/relay.hpp"
#include "relay/tunnel_broker/frame.hpp"
#include "relay/tunnel_broker/ws.hpp"
#include "tests/e2e/relay_tunnel_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server {
namespace {

using namespace std::chrono_literals;
using namespace tunnel_e2e;
namespace ws = tunnel::ws;
namespace nt = tovrel::node::tunnel;
using Clock = std::chrono::steady_clock;

constexpr double kChainShareGoal = 1.0;  // at least this share of the chain's throughput
constexpr double kOpenGoalMs = 2.0;      // p50 at most
constexpr double kReadyGoal = 2.0;       // the first answer at most this many times the chain's
constexpr int kStreams = 64;
constexpr std::size_t kChunk = 16384;

std::size_t transfer_bytes() {
  const char* mib = std::getenv("TOVREL_BENCH_TUNNEL_MIB");
  return static_cast<std::size_t>(mib != nullptr ? std::atoi(mib) : 256) << 20;
}

// Reads each transfer's 8-byte length and that many bytes, then answers one byte.
class Sink {
 public:
  Sink() : listener_(*io::listen_loopback(io::SocketAddr::loopback_v4(0))) {
    address_ = *listener_.local_addr();
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto socket = io::accept_from(listener_, 200ms);
        if (!socket) continue;
        connections_.emplace_back([s = std::make_shared<io::Socket>(std::move(*socket))] { serve(*s); });
      }
    });
  }
  ~Sink() {
    stop_.store(true);
    thread_.join();
    for (auto& c : connections_) c.join();
  }
  const io::SocketAddr& address() const { return address_; }

 private:
  static void serve(io::Socket& s) {
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
      std::array<std::uint8_t, 8> head{};
      for (std::size_t got = 0; got < head.size();) {
        auto n = s.read_some(std::span(head).subspan(got));
        if (!n || *n == 0) return;
        got += *n;
      }
      std::uint64_t left = 0;
      for (auto b : head) left = left << 8 | b;
      while (left > 0) {
        auto n = s.read_some(std::span(buffer).first(std::min<std::uint64_t>(left, buffer.size())));
        if (!n || *n == 0) return;
        left -= *n;
      }
      const std::uint8_t done = 'k';
      if (!s.write_all(std::span(&done, 1))) return;
    }
  }

  io::Socket listener_;
  io::SocketAddr address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
};

// One transfer of `bytes` on a connection to the sink, ended by its one-byte answer.
template <class Conn>
bool transfer(Conn& conn, std::size_t bytes) {
  std::array<std::uint8_t, 8> head{};
  for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(std::uint64_t(bytes) >> (56 - 8 * i));
  if (!conn.write_all(head)) return false;
  static const std::vector<std::uint8_t> chunk(kChunk, 'd');
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    if (!conn.write_all(std::span(chunk).first(std::min(kChunk, bytes - sent)))) return false;
  }
  std::uint8_t done = 0;
  auto n = conn.read_some(std::span(&done, 1));
  return n && *n == 1 && done == 'k';
}

// A device's dial of the node: the WebSocket to the relay, and TLS to the node over one end
// of a socket pair whose other end two threads pump into and out of the WebSocket.
class Dial {
 public:
  struct Times {
    double upgraded_ms = 0;   // connect to the upgrade's answer
    double handshake_ms = 0;  // and on to the end of the TLS handshake with the node
    double ready_ms = 0;      // and on through one round trip
  };

  static std::unique_ptr<Dial> open(std::uint16_t port, const std::string& node_id, const std::string& token,
                                    const std::vector<std::uint8_t>& node_cert, Times* times = nullptr) {
    const auto began = Clock::now();
    auto socket = io::connect_tcp(io::SocketAddr::loopback_v4(port), 2000ms);
    if (!socket) return nullptr;
    (void)socket->set_read_timeout(30s);
    (void)socket->set_no_delay();
    auto dial = std::unique_ptr<Dial>(new Dial(std::move(*socket)));
    const auto request = ws::client::request("127.0.0.1", "/v1/tunnel/dial/" + node_id, kKey, token);
    if (!dial->socket_.write_all(bytes_of(request))) return nullptr;
    if (!ws::client::finish(dial->io_, kKey)) return nullptr;
    const auto upgraded = Clock::now();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    io::Socket client_end(fds[0]);
    dial->pump_ = std::make_shared<io::Socket>(fds[1]);
    dial->up_ = std::thread([d = dial.get()] { d->pump_up(); });
    dial->down_ = std::thread([d = dial.get()] { d->pump_down(); });
    static const auto config = tovrel::tls::ClientConfig::leaf_checked(
        [](std::span<const std::uint8_t>) { return true; }, {"http/1.1"});
    (void)client_end.set_read_timeout(30s);
    auto stream = tovrel::tls::Stream::connect(std::move(client_end), *config, "127.0.0.1", {},
                                               tovrel::tls::Transfer::bulk);
    if (!stream) return nullptr;
    if (!std::ranges::equal(stream->peer_certificate(), node_cert)) return nullptr;
    const auto handshaken = Clock::now();
    dial->tls_.emplace(std::move(*stream));
    if (!transfer(*dial->tls_, 0)) return nullptr;
    if (times) {
      times->upgraded_ms = std::chrono::duration<double, std::milli>(upgraded - began).count();
      times->handshake_ms = std::chrono::duration<double, std::milli>(handshaken - began).count();
      times->ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    }
    return dial;
  }
  ~Dial() {
    tls_.reset();
    if (pump_) pump_->shutdown_both();
    socket_.shutdown_both();
    if (up_.joinable()) up_.join();
    if (down_.joinable()) down_.join();
  }
  bool send(std::size_t bytes) { return transfer(*tls_, bytes); }

 private:
  struct Io final : ws::Readable, ws::Writable {
    explicit Io(io::Socket& s) : socket(s) {}
    io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override { return socket.read_some(out); }
    io::IoResult<void> write_all(std::span<const std::uint8_t> data) override { return socket.write_all(data); }
    io::Socket& socket;
  };
  explicit Dial(io::Socket socket) : socket_(std::move(socket)), io_(socket_) {}

  // As the app's dial does: what one read brings goes in one write, as messages of at most
  // one tunnel frame's payload each.
  void pump_up() {
    std::vector<std::uint8_t> buffer(262'144);
    tovrel::SecretBytes wire;
    for (;;) {
      auto n = pump_->read_some(buffer);
      if (!n || *n == 0) break;
      ws::append_masked_messages(wire, std::span(buffer).first(*n), tunnel::frame::kMaxPayload);
      if (!io_.write_all(wire.bytes())) break;
      wire.resize(0);
    }
  }
  void pump_down() {
    ws::Reader reader(io_, 1 << 20, false);
    for (;;) {
      auto m = reader.read_message();
      if (!m || m->kind == ws::Message::Kind::Close) break;
      if (m->kind == ws::Message::Kind::Binary && !pump_->write_all(m->bytes.bytes())) break;
    }
    pump_->shutdown_both();
  }

  io::Socket socket_;
  Io io_;
  std::shared_ptr<io::Socket> pump_;
  std::thread up_, down_;
  std::optional<tovrel::tls::Stream> tls_;
};

std::unique_ptr<io::Socket> plain_to(const io::SocketAddr& address) {
  auto socket = io::connect_tcp(address, 2000ms);
  if (!socket) return nullptr;
  (void)socket->set_read_timeout(30s);
  (void)socket->set_no_delay();
  return std::make_unique<io::Socket>(std::move(*socket));
}
std::unique_ptr<io::Socket> direct(const Sink& sink) { return plain_to(sink.address()); }

// The account of this program's node: its one device's token, and the registration over the
// account routes.
class NodeAuth final : public nt::TunnelAuth {
 public:
  NodeAuth(const AccountDevice& device, std::uint16_t port) : device_(device), port_(port) {}
  std::string origin() const override { return "http://127.0.0.1:" + std::to_string(port_); }
  std::expected<void, nt::Failure> with_token(const Step& step) override {
    return step(tovrel::SecretText(std::string_view(device_.token)));
  }
  bool has_account() const override { return true; }
  std::optional<std::string> device_id() const override { return device_.device_id; }
  void sign_out() override {}
  std::expected<api::TunnelNodeView, nt::Failure> register_node(const tovrel::SecretText& token, std::string_view name,
                                                                std::string_view pin) override {
    const auto client = tovrel::connect::client::ConnectClient(*tovrel::connect::client::RelayUrl::parse(origin()));
    return tovrel::connect::tunnel::register_node(client, token, name, pin);
  }

 private:
  const AccountDevice& device_;
  std::uint16_t port_;
};

class Rig {
 public:
  Rig() { fault_ = start(); }
  ~Rig() {
    if (handle_) handle_->stop();
    if (relay_) relay_->stop();
  }

  const std::string& fault() const { return fault_; }
  const Sink& sink() const { return sink_; }
  // Why the stock chain is not measured, or nothing.
  const std::string& chain_fault() const { return chain_fault_; }
  // A connection into the stock chain's device end; nothing without the chain.
  std::unique_ptr<io::Socket> chain() const {
    return chain_ ? plain_to(io::SocketAddr::loopback_v4(chain_->port())) : nullptr;
  }
  std::unique_ptr<Dial> dial(Dial::Times* times = nullptr) {
    return Dial::open(port_, node_id_, owner_.token, certificate_.cert_der, times);
  }

 private:
  // What failed, or nothing.
  std::string start() {
    if (!Relay::init_empty(tunnel_relay_config(dir_.path()))) return std::string("the relay's folder cannot be made");
    auto config = tunnel_relay_config(dir_.path());
    // Room for every stream and opening of the run; the flow-control settings keep their
    // defaults, since they are what is measured.
    config.connect.tunnel_settings.dials_per_minute = 1'000'000;
    config.connect.tunnel_settings.own_streams_per_account = 4 * kStreams;
    auto started = Relay::start(std::move(config), {});
    if (!started) return (started.error().message);
    relay_.emplace(std::move(*started));
    port_ = relay_->main_addr().port();
    owner_.create(port_, "acc_tunnelbnch");
    if (owner_.token.empty()) return std::string("the account cannot sign in");
    nt::Tunnel tunnel{nt::ConnectSetup::make(std::make_shared<NodeAuth>(owner_, port_)), node_dir_.path(),
                      "bench node", {certificate_.cert_der, certificate_.key_der.clone(), certificate_.pin},
                      sink_.address(), sink_.address(), seal_key_};
    tunnel.setup.zone = std::string(kZone);
    tunnel.setup.acme = std::nullopt;
    auto& limits = tunnel.setup.limits;
    limits.max_connections = limits.per_client = limits.per_peer = 4 * kStreams;
    limits.client_rate = limits.peer_rate = 1'000'000;
    auto handle = nt::Tunnel::start(std::move(tunnel));
    if (!handle) return (handle.error());
    handle_.emplace(std::move(*handle));
    // Set-up only: the link comes up in the service's own time.
    for (int i = 0; i < 1000 && handle_->status().state.kind != nt::TunnelState::Kind::Online; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (handle_->status().state.kind != nt::TunnelState::Kind::Online) {
      return std::string("the node's tunnel did not come online: " + handle_->status().state.reason);
    }
    const Json listed = result_of(send(port_, "GET", "/v1/tunnel/nodes", "", owner_.token));
    if (!listed.is_array() || listed.empty()) return std::string("the node is not listed");
    node_id_ = listed[0]["node_id"];
    auto chain = tovrel::bench::NginxStreamChain::start(certificate_.cert_der, certificate_.key_der.bytes(),
                                                        sink_.address());
    if (chain) {
      chain_ = std::move(*chain);
    } else {
      chain_fault_ = "the stock chain is skipped: " + chain.error();
      std::fprintf(stderr, "%s\n", chain_fault_.c_str());
    }
    return {};
  }

  tovrel::testing::TempDir dir_, node_dir_;
  std::string fault_;
  Sink sink_;
  std::optional<RunningRelay> relay_;
  std::uint16_t port_ = 0;
  AccountDevice owner_;
  tovrel::net::certificate::NodeCertificate certificate_ = *tovrel::net::certificate::NodeCertificate::generate("bench node");
  std::shared_ptr<const tovrel::net::sealed_key::SealKey> seal_key_ = std::make_shared<tovrel::net::sealed_key::SealKey>(
      *tovrel::net::sealed_key::SealKey::derive(std::vector<std::uint8_t>(32, 7), "tovrel tunnel bench"));
  std::optional<nt::TunnelHandle> handle_;
  std::string node_id_;
  std::unique_ptr<tovrel::bench::NginxStreamChain> chain_;
  std::string chain_fault_;
};

std::unique_ptr<Rig> the_rig;

Rig& rig() {
  if (!the_rig) the_rig = std::make_unique<Rig>();
  return *the_rig;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The time `send` takes, or nothing when it failed.
std::optional<double> timed(const std::function<bool()>& send) {
  const auto start = Clock::now();
  if (!send()) return std::nullopt;
  return seconds_since(start);
}

// What the stock chain's figures add to a case: its rate and the tunnel's share of it, or
// why it is not there.
struct ChainFigures {
  double seconds = 0;
  double min_share = std::numeric_limits<double>::infinity();
  void add(double chain_seconds, double tunnel_seconds) {
    seconds += chain_seconds;
    min_share = std::min(min_share, chain_seconds / tunnel_seconds);
  }
  void report(benchmark::State& state, const Rig& r, double mib, double tunnel) const {
    if (!r.chain_fault().empty()) return state.SetLabel(r.chain_fault());
    state.counters["chain_MiB_per_s"] = mib / seconds;
    state.counters["share_of_chain"] = seconds / tunnel;
    state.counters["min_share_of_chain"] = min_share;
    state.counters["goal_min_share_of_chain"] = kChainShareGoal;
  }
};

void one_stream(benchmark::State& state) {
  Rig& r = rig();
  if (!r.fault().empty()) return state.SkipWithError(r.fault().c_str());
  auto dial = r.dial();
  auto plain = direct(r.sink());
  if (!dial || !plain) return state.SkipWithError("the dial or the direct connection failed");
  auto chain = r.chain();
  if (!chain && r.chain_fault().empty()) return state.SkipWithError("the connection into the stock chain failed");
  const std::size_t bytes = transfer_bytes();
  double tunnel = 0, tcp = 0;
  ChainFigures chained;
  for (auto _ : state) {
    const auto t = timed([&] { return dial->send(bytes); });
    if (!t) return state.SkipWithError("the transfer through the tunnel failed");
    const auto d = timed([&] { return transfer(*plain, bytes); });
    if (!d) return state.SkipWithError("the direct transfer failed");
    if (chain) {
      const auto c = timed([&] { return transfer(*chain, bytes); });
      if (!c) return state.SkipWithError("the transfer through the stock chain failed");
      chained.add(*c, *t);
    }
    tunnel += *t;
    tcp += *d;
    state.SetIterationTime(*t);
  }
  const double mib = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / (1 << 20);
  state.counters["tunnel_MiB_per_s"] = mib / tunnel;
  state.counters["direct_MiB_per_s"] = mib / tcp;
  state.counters["share_of_direct"] = tcp / tunnel;
  chained.report(state, r, mib, tunnel);
}
void BM_OneStream(benchmark::State& state) { one_stream(state); }

// The cores this program may run on: under `taskset` that is fewer than the machine's, and
// a busy thread for each of the machine's cores put several on each of them.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// One thread per usable core that spins for as long as it lives.
class BusyThreads {
 public:
  BusyThreads() {
    const unsigned cores = usable_cores();
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;
  ~BusyThreads() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

void BM_OneStreamBesideABusyThreadPerCore(benchmark::State& state) {
  BusyThreads busy;
  state.counters["busy_threads"] = usable_cores();
  one_stream(state);
}
BENCHMARK(BM_OneStream)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneStreamBesideABusyThreadPerCore)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// All connections transfer at once, each on its own thread; the time is the last one's end.
template <class Conn>
std::optional<double> all_at_once(std::vector<std::unique_ptr<Conn>>& conns, std::size_t each) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (auto& c : conns) {
    threads.emplace_back([&, conn = c.get()] {
      bool sent = false;
      if constexpr (std::is_same_v<Conn, Dial>) sent = conn->send(each);
      else sent = transfer(*conn, each);
      if (!sent) ok.store(false);
    });
  }
  for (auto& t : threads) t.join();
  if (!ok.load()) return std::nullopt;
  return seconds_since(start);
}

void BM_SixtyFourStreams(benchmark::State& state) {
  Rig& r = rig();
  if (!r.fault().empty()) return state.SkipWithError(r.fault().c_str());
  std::vector<std::unique_ptr<Dial>> dials;
  std::vector<std::unique_ptr<io::Socket>> plains, chains;
  for (int i = 0; i < kStreams; ++i) {
    dials.push_back(r.dial());
    plains.push_back(direct(r.sink()));
    if (!dials.back() || !plains.back()) return state.SkipWithError("a dial or a direct connection failed");
    if (r.chain_fault().empty()) {
      chains.push_back(r.chain());
      if (!chains.back()) return state.SkipWithError("a connection into the stock chain failed");
    }
  }
  const std::size_t each = transfer_bytes() / kStreams;
  double tunnel = 0, tcp = 0;
  ChainFigures chained;
  for (auto _ : state) {
    auto t = all_at_once(dials, each);
    auto d = all_at_once(plains, each);
    if (!t || !d) return state.SkipWithError("a transfer failed");
    if (!chains.empty()) {
      auto c = all_at_once(chains, each);
      if (!c) return state.SkipWithError("a transfer through the stock chain failed");
      chained.add(*c, *t);
    }
    tunnel += *t;
    tcp += *d;
    state.SetIterationTime(*t);
  }
  const double mib = static_cast<double>(each * kStreams) * static_cast<double>(state.iterations()) / (1 << 20);
  state.counters["tunnel_MiB_per_s"] = mib / tunnel;
  state.counters["direct_MiB_per_s"] = mib / tcp;
  state.counters["share_of_direct"] = tcp / tunnel;
  chained.report(state, r, mib, tunnel);
}
BENCHMARK(BM_SixtyFourStreams)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A fresh connection's first answer, from its connect: through the stock chain that
// includes the TLS handshake between its ends, as the tunnel's ready time does.
std::optional<double> first_answer_ms(const std::function<std::unique_ptr<io::Socket>()>& connect) {
  const auto start = Clock::now();
  auto conn = connect();
  if (!conn || !transfer(*conn, 0)) return std::nullopt;
  return seconds_since(start) * 1e3;
}

void BM_StreamOpen(benchmark::State& state) {
  Rig& r = rig();
  if (!r.fault().empty()) return state.SkipWithError(r.fault().c_str());
  std::vector<double> upgraded, first_byte, ready, plain, chained;
  for (auto _ : state) {
    Dial::Times times;
    auto dial = r.dial(&times);
    if (!dial) return state.SkipWithError("a dial failed");
    const auto d = first_answer_ms([&] { return direct(r.sink()); });
    if (!d) return state.SkipWithError("a direct connection failed");
    if (r.chain_fault().empty()) {
      const auto c = first_answer_ms([&] { return r.chain(); });
      if (!c) return state.SkipWithError("a connection into the stock chain failed");
      chained.push_back(*c);
    }
    plain.push_back(*d);
    upgraded.push_back(times.upgraded_ms);
    first_byte.push_back(times.ready_ms - times.handshake_ms);
    ready.push_back(times.ready_ms);
    state.SetIterationTime(times.upgraded_ms / 1e3);
  }
  state.counters["open_p50_ms"] = median(upgraded);
  state.counters["goal_max_open_p50_ms"] = kOpenGoalMs;
  state.counters["first_byte_after_handshake_p50_ms"] = median(first_byte);
  state.counters["ready_p50_ms"] = median(ready);
  state.counters["direct_tcp_p50_ms"] = median(plain);
  if (!r.chain_fault().empty()) return state.SetLabel(r.chain_fault());
  state.counters["chain_ready_p50_ms"] = median(chained);
  state.counters["ready_per_chain"] = median(ready) / median(chained);
  state.counters["goal_max_ready_per_chain"] = kReadyGoal;
}
BENCHMARK(BM_StreamOpen)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovrel_relay::server

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  tovrel_relay::server::the_rig.reset();
  benchmark::Shutdown();
  return 0;
}
