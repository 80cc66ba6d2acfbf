// The run proxy against a direct connection on loopback: small HTTPS requests (each on a
// fresh connection, as a command-line tool makes them), one large download and one large
// upload (BM_LargeUpload, direct and the run proxy only), side by
// side with mitmproxy doing the same interception (its CA trusted by the client, the
// placeholder swapped into the request header and the secret swapped out of the answer);
// requests on one kept-alive connection beside two floors of any relay on that road (a bare
// TLS relay and a bare byte relay), which split what the proxy adds into the extra hop, the
// second TLS session and the proxy's own checks; and the throughput of echo replacement
// over an answer stream with many secrets.
// Argument 0 is direct, 1 the run proxy, 2 mitmproxy, which this program starts itself
// (mitmdump on a loopback port, its confdir in a temporary folder) and skips when
// mitmdump is not on PATH (Debian package mitmproxy).
// The download size is TOVREL_BENCH_DOWNLOAD_MIB (default 16; 100 for the full figure).
// Where the parties run: by default every thread keeps the program's CPU set (pinned with
// `taskset -c N`, client, service and proxy then share one core). With
// TOVREL_BENCH_PARTY_CORES="C,S,P" the client runs on core C, the service on S and the
// proxy (the run proxy's threads, or mitmdump) on P, as three programs on one machine would.
// The large bodies also count the program's CPU per iteration (every party is a thread of
// it): the proxy road less direct is what the run proxy spent on the body.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "bench/loopback_services.hpp"
#include "broker/proxy_per_run/echo.hpp"
#include "broker/proxy_per_run/listener.hpp"
#include "broker/proxy_per_run/network.hpp"
#include "broker/proxy_per_run/swap.hpp"
#include "common/child_process.hpp"
#include "common/codec.hpp"
#include "common/files.hpp"
#include "common/x509.hpp"
#include "platform/sandbox.hpp"
#include "tests/support/process.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tovrel;
using namespace std::chrono_literals;
using namespace tovrel::broker::proxy;
using tovrel::bench::find_mitmdump;
using tovrel::bench::Mitmdump;
using tovrel::bench::Nginx;

std::size_t download_bytes() {
  const char* mib = std::getenv("TOVREL_BENCH_DOWNLOAD_MIB");
  return static_cast<std::size_t>(mib != nullptr ? std::atoi(mib) : 16) << 20;
}

// The cores of TOVREL_BENCH_PARTY_CORES, client, service and proxy; none when unset.
enum Party { kClient = 0, kService = 1, kProxy = 2 };
std::optional<std::array<int, 3>> party_cores() {
  const char* text = std::getenv("TOVREL_BENCH_PARTY_CORES");
  if (text == nullptr || *text == 0) return std::nullopt;
  std::array<int, 3> cores{};
  if (std::sscanf(text, "%d,%d,%d", &cores[0], &cores[1], &cores[2]) != 3) {
    throw std::runtime_error("TOVREL_BENCH_PARTY_CORES takes three core numbers: client,service,proxy");
  }
  return cores;
}

// Moves the calling thread to the party's core; threads and children it starts afterwards
// inherit that core.
void run_as(Party party) {
  static const auto cores = party_cores();
  if (!cores) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET((*cores)[party], &set);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) != 0) {
    throw std::runtime_error("cannot pin a thread to the core of TOVREL_BENCH_PARTY_CORES");
  }
}

constexpr std::string_view kRealToken = "real-token-0123456789abcdef";

// A TLS service on loopback that serves each connection on a thread of its own with `serve`.
class ThreadedService {
 public:
  using Serve = std::function<void(tls::Stream&)>;
  ThreadedService(const tls::ServerConfig& config, Serve serve, tls::Transfer transfer = tls::Transfer::messages)
      : listener_(io::listen_loopback(io::SocketAddr::loopback_v4(0)).value()), config_(config),
        serve_(std::move(serve)), transfer_(transfer) {
    port_ = listener_.local_addr()->port();
    thread_ = std::thread([this] {
      while (!stop_) {
        auto s = io::accept_from(listener_, 200ms);
        if (!s || stop_) continue;
        std::thread([this, sock = std::move(*s)]() mutable {
          auto stream = tls::Stream::accept(std::move(sock), config_, {}, transfer_);
          if (stream) serve_(*stream);
        }).detach();
      }
    });
  }
  ~ThreadedService() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  io::Socket listener_;
  tls::ServerConfig config_;
  Serve serve_;
  tls::Transfer transfer_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Keeps each connection open and answers every request on it.
void answer_every_request(tls::Stream& stream) {
  std::string buf;
  std::vector<std::uint8_t> area(16384);
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      buf.erase(0, end + 4);
      if (!stream.write_all(codec::as_bytes(kOk))) return;
      continue;
    }
    auto n = stream.read_some(area);
    if (!n || *n == 0) return;
    buf.append(reinterpret_cast<char*>(area.data()), *n);
  }
}

// Takes one upload: reads the request's Content-Length body, drops it, answers "ok" and
// closes, as the client asked (the recording loopback server would keep every body).
void drop_upload(tls::Stream& stream) {
  std::string head;
  std::vector<std::uint8_t> area(1 << 18);
  std::uint64_t body_left = 0;
  for (;;) {
    auto n = stream.read_some(area);
    if (!n || *n == 0) return;
    std::size_t at = 0;
    while (at < *n) {
      if (body_left > 0) {
        const auto take = std::min<std::uint64_t>(body_left, *n - at);
        body_left -= take;
        at += take;
        if (body_left == 0) return (void)stream.write_all(codec::as_bytes(kOk));
        continue;
      }
      head.push_back(static_cast<char>(area[at++]));
      if (!head.ends_with("\r\n\r\n")) continue;
      const auto length = head.find("Content-Length: ");
      body_left = length == std::string::npos ? 0 : std::stoull(head.substr(length + 16));
      head.clear();
      if (body_left == 0) return (void)stream.write_all(codec::as_bytes(kOk));
    }
  }
}


struct Setup {
  testing::TestPki pki = testing::TestPki::make("localhost");
  std::string big_answer;
  std::optional<testing::LoopbackServer> service_thread;
  const testing::LoopbackServer& service;
  std::optional<ThreadedService> upload;
  std::string placeholder = *swap::mint_placeholder(kRealToken);
  std::optional<listener::RunProxy> proxy;
  tls::ClientConfig direct_client;
  tls::ClientConfig proxy_client;
  std::string basic;
  std::unique_ptr<Mitmdump> mitm;
  std::string mitm_missing;  // why the mitmproxy comparison is skipped

  Setup() : service(start_service()) {
    auto size = download_bytes();
    big_answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'd');
    run_as(kService);
    upload.emplace(pki.server, drop_upload, tls::Transfer::bulk);
    std::vector<ProxySecret> secrets;
    secrets.push_back({"API_KEY", placeholder, SecretBytes(kRealToken),
                       {*HostRule::parse("localhost:" + std::to_string(service.port())),
                        *HostRule::parse("localhost:" + std::to_string(upload->port()))}});
    std::vector<http::Bytes> roots{pki.ca.der};
    run_as(kProxy);
    proxy.emplace(listener::RunProxy::start_with_access(
                      std::move(secrets), {http::TlsClient::build(roots).value(), false, false}, std::nullopt,
                      false)
                      .value());
    std::vector<x509::Bytes> service_root{pki.ca.der}, run_root{proxy->core()->run_ca().der()};
    direct_client = tls::ClientConfig::verified(service_root, false).value();
    proxy_client = tls::ClientConfig::verified(run_root, false).value();
    auto url = std::string(proxy->network().env.front().second.view());
    auto pw = url.substr(url.find("tovrel:") + 7, 32);
    basic = "Basic " + codec::base64_encode(codec::as_bytes("tovrel:" + pw));
    if (auto program = find_mitmdump()) {
      auto started = Mitmdump::start(*program, pki.ca, placeholder, kRealToken);
      if (started) mitm = std::move(*started);
      else mitm_missing = started.error();
    } else {
      mitm_missing = "mitmdump is not on PATH (Debian package mitmproxy): the mitmproxy comparison is skipped";
    }
    run_as(kClient);
  }

  const testing::LoopbackServer& start_service() {
    run_as(kService);
    return service_thread.emplace(
        [this](testing::Exchange& ex) {
          ex.answer = ex.request.starts_with("GET /big") ? big_answer : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        },
        pki.server);
  }

  // 0 direct, 1 the run proxy, 2 mitmproxy.
  tls::Stream open(int road) { return open(road, service.port()); }
  tls::Stream open(int road, std::uint16_t port) {
    if (road == 0) {
      auto s = io::connect_tcp(io::SocketAddr::loopback_v4(port), 2000ms).value();
      return tls::Stream::connect(std::move(s), direct_client, "localhost").value();
    }
    if (road == 2) {
      auto s = io::connect_tcp(io::SocketAddr::loopback_v4(mitm->port()), 2000ms).value();
      auto connect = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(port) + "\r\n\r\n";
      (void)s.write_all(codec::as_bytes(connect));
      std::string reply;
      std::uint8_t c = 0;
      while (!reply.ends_with("\r\n\r\n") && s.read_some(std::span(&c, 1)).value_or(0) == 1) reply.push_back(char(c));
      return tls::Stream::connect(std::move(s), mitm->client(), "localhost").value();
    }
    auto s = io::connect_tcp(proxy->addr(), 2000ms).value();
    auto connect = "CONNECT localhost:" + std::to_string(port) + " HTTP/1.1\r\nProxy-Authorization: " + basic +
                   "\r\n\r\n";
    (void)s.write_all(codec::as_bytes(connect));
    std::string reply;
    std::uint8_t c = 0;
    while (!reply.ends_with("\r\n\r\n") && s.read_some(std::span(&c, 1)).value_or(0) == 1) reply.push_back(char(c));
    return tls::Stream::connect(std::move(s), proxy_client, "localhost").value();
  }

  std::size_t request(int road, std::string_view path) {
    auto stream = open(road);
    auto req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost:" + std::to_string(service.port()) +
               "\r\nAuthorization: Bearer " + placeholder + "\r\nConnection: close\r\n\r\n";
    (void)stream.write_all(codec::as_bytes(req));
    std::vector<std::uint8_t> buf(64 << 10);
    std::size_t total = 0;
    for (auto n = stream.read_some(buf); n && *n > 0; n = stream.read_some(buf)) total += *n;
    return total;
  }

  // One upload of `size` bytes to the upload service on `road`; the answer's byte count.
  std::size_t upload_once(int road, std::size_t size) {
    auto stream = open(road, upload->port());
    auto req = "POST /upload HTTP/1.1\r\nHost: localhost:" + std::to_string(upload->port()) +
               "\r\nAuthorization: Bearer " + placeholder + "\r\nContent-Length: " + std::to_string(size) +
               "\r\nConnection: close\r\n\r\n";
    (void)stream.write_all(codec::as_bytes(req));
    // Made of the placeholder's first byte, the text on which a placeholder scan that stops
    // at each copy of that byte is slowest; the placeholder is drawn anew in each process,
    // so a fixed byte met it in one run of 62.
    static const std::vector<std::uint8_t> piece(1 << 20, static_cast<std::uint8_t>(placeholder.front()));
    for (std::size_t sent = 0; sent < size; sent += piece.size()) {
      (void)stream.write_all(std::span(piece).first(std::min(piece.size(), size - sent)));
    }
    std::vector<std::uint8_t> buf(16 << 10);
    std::size_t total = 0;
    for (auto n = stream.read_some(buf); n && *n > 0; n = stream.read_some(buf)) total += *n;
    return total;
  }
};


Setup& setup() {
  static Setup s;
  return s;
}

// The floor of a proxy on the kept-alive road: one connection relayed to the service with
// no HTTP work at all, each request and answer passed on as read. With `tls` it ends the
// client's TLS and opens its own to the service, as the run proxy does; without, it copies
// the encrypted bytes, so only the extra hop's reads, writes and wake-ups remain.
class FloorRelay {
 public:
  FloorRelay(bool tls, std::uint16_t service_port, const tls::ServerConfig& server, const tls::ClientConfig& client)
      : listener_(io::listen_loopback(io::SocketAddr::loopback_v4(0)).value()) {
    port_ = listener_.local_addr()->port();
    thread_ = std::thread([this, tls, service_port, server, client] {
      auto from = io::accept_from(listener_, 5000ms);
      if (!from) return;
      auto to = io::connect_tcp(io::SocketAddr::loopback_v4(service_port), 2000ms);
      if (!to) return;
      if (!tls) return copy_both(*from, *to);
      auto program = tls::Stream::accept(std::move(*from), server, {}, tls::Transfer::bulk);
      if (!program) return;
      auto service = tls::Stream::connect(std::move(*to), client, "localhost", {}, tls::Transfer::bulk);
      if (service) relay(*program, *service);
    });
  }
  ~FloorRelay() { thread_.join(); }
  std::uint16_t port() const { return port_; }

 private:
  // One request, then its answer, in turn: the client sends the next only after the answer.
  template <class S>
  static void relay(S& program, S& service) {
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      auto n = program.read_some(buf);
      if (!n || *n == 0 || !service.write_all(std::span(buf).first(*n))) return;
      auto m = service.read_some(buf);
      if (!m || *m == 0 || !program.write_all(std::span(buf).first(*m))) return;
    }
  }

  // Whatever arrives on either socket, as it comes (the handshakes' flights and tickets too).
  static void copy_both(const io::Socket& a, const io::Socket& b) {
    std::vector<std::uint8_t> buf(1 << 16);
    std::array<pollfd, 2> fds{pollfd{a.fd(), POLLIN, 0}, pollfd{b.fd(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) return;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const auto& from = i == 0 ? a : b;
        const auto& to = i == 0 ? b : a;
        auto n = from.read_some(buf);
        if (!n || *n == 0 || !to.write_all(std::span(buf).first(*n))) return;
      }
    }
  }

  io::Socket listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

constexpr std::array<const char*, 3> kRoadLabels{"direct", "through the run proxy", "through mitmproxy"};

// Seconds per iteration of each road, kept so that the later roads report their ratios.
std::array<double, 3> small_seconds{}, download_seconds{};
std::array<double, 4> kept_alive_seconds{};
// CPU seconds of this whole program (client, service and run proxy threads alike) per
// iteration of a large body on roads 0 and 1: the run proxy's road less direct's is what the
// proxy spends on the body, and direct's share of the proxy road's CPU is the throughput
// ratio left when every core is busy, whatever the wall clock showed.
std::array<double, 3> download_cpu{}, upload_cpu{};

double process_cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(used.ru_utime) + seconds(used.ru_stime);
}

void count_cpu(benchmark::State& state, int road, const std::array<double, 3>& cpu) {
  if (road == 2) return;  // mitmdump is another program
  state.counters["cpu_ms"] = cpu[road] * 1e3;
  if (road == 1 && cpu[0] > 0 && cpu[1] > 0) {
    state.counters["proxy_cpu_ms"] = (cpu[1] - cpu[0]) * 1e3;
    state.counters["direct_cpu_share"] = cpu[0] / cpu[1];
  }
}

bool skip_without_mitm(benchmark::State& state, int road) {
  if (road != 2 || setup().mitm) return false;
  state.SkipWithError(setup().mitm_missing.c_str());
  return true;
}

void BM_SmallHttpsRequest(benchmark::State& state) {
  const int road = static_cast<int>(state.range(0));
  auto& s = setup();
  if (skip_without_mitm(state, road)) return;
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(s.request(road, "/small"));
  small_seconds[road] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() /
                        static_cast<double>(state.iterations());
  if (road == 1 && small_seconds[0] > 0) state.counters["added_us"] = (small_seconds[1] - small_seconds[0]) * 1e6;
  if (road == 2 && small_seconds[1] > 0) state.counters["run_proxy_time_vs_mitmproxy"] = small_seconds[1] / small_seconds[2];
  state.SetLabel(kRoadLabels[road]);
}
BENCHMARK(BM_SmallHttpsRequest)->Arg(0)->Arg(1)->Arg(2)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LargeDownload(benchmark::State& state) {
  const int road = static_cast<int>(state.range(0));
  auto& s = setup();
  if (skip_without_mitm(state, road)) return;
  std::size_t got = 0;
  const double cpu_began = process_cpu_seconds();
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) got = s.request(road, "/big");
  download_seconds[road] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() /
                           static_cast<double>(state.iterations());
  download_cpu[road] = (process_cpu_seconds() - cpu_began) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * got));
  if (road == 1 && download_seconds[1] > 0) state.counters["throughput_vs_direct"] = download_seconds[0] / download_seconds[1];
  count_cpu(state, road, download_cpu);
  if (road == 2 && download_seconds[2] > 0)
    state.counters["run_proxy_throughput_vs_mitmproxy"] = download_seconds[2] / download_seconds[1];
  state.SetLabel(kRoadLabels[road]);
}
BENCHMARK(BM_LargeDownload)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One large upload (the download's size) to a service that drops it; the ratio is the run
// proxy's throughput as a share of direct's. Roads 0 and 1 (mitmproxy buffers whole bodies).
std::array<double, 2> upload_seconds{};
void BM_LargeUpload(benchmark::State& state) {
  const int road = static_cast<int>(state.range(0));
  auto& s = setup();
  std::size_t got = 0;
  const double cpu_began = process_cpu_seconds();
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) got = s.upload_once(road, download_bytes());
  if (got == 0) return state.SkipWithError("the upload got no answer");
  upload_seconds[road] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() /
                         static_cast<double>(state.iterations());
  upload_cpu[road] = (process_cpu_seconds() - cpu_began) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * download_bytes()));
  if (road == 1 && upload_seconds[1] > 0) state.counters["throughput_vs_direct"] = upload_seconds[0] / upload_seconds[1];
  count_cpu(state, road, upload_cpu);
  state.SetLabel(kRoadLabels[road]);
}
BENCHMARK(BM_LargeUpload)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Requests on one kept-alive connection: what the proxy adds per request once connected.
// Road 0 is direct, 1 the run proxy, 2 a bare TLS relay and 3 a bare byte relay (the floors
// of FloorRelay).
void BM_KeptAliveRequest(benchmark::State& state) {
  const int road = static_cast<int>(state.range(0));
  bool through_proxy = road == 1;
  auto& s = setup();
  static ThreadedService& service = [&]() -> ThreadedService& {
    run_as(kService);
    static ThreadedService started(s.pki.server, answer_every_request);
    run_as(kClient);
    return started;
  }();
  std::optional<listener::RunProxy> proxy;
  std::optional<FloorRelay> floor;
  std::optional<tls::Stream> stream;
  auto host = "localhost:" + std::to_string(service.port());
  if (through_proxy) {
    std::vector<ProxySecret> secrets;
    secrets.push_back({"API_KEY", s.placeholder, SecretBytes(kRealToken),
                       {*HostRule::parse(host)}});
    std::vector<http::Bytes> roots{s.pki.ca.der};
    run_as(kProxy);
    proxy.emplace(listener::RunProxy::start_with_access(
                      std::move(secrets), {http::TlsClient::build(roots).value(), false, false}, std::nullopt,
                      false)
                      .value());
    run_as(kClient);
    auto url = std::string(proxy->network().env.front().second.view());
    auto basic = "Basic " + codec::base64_encode(codec::as_bytes("tovrel:" + url.substr(url.find("tovrel:") + 7, 32)));
    auto sock = io::connect_tcp(proxy->addr(), 2000ms).value();
    auto connect = "CONNECT " + host + " HTTP/1.1\r\nProxy-Authorization: " + basic + "\r\n\r\n";
    (void)sock.write_all(codec::as_bytes(connect));
    std::string reply;
    std::uint8_t c = 0;
    while (!reply.ends_with("\r\n\r\n") && sock.read_some(std::span(&c, 1)).value_or(0) == 1) reply.push_back(char(c));
    std::vector<x509::Bytes> run_root{proxy->core()->run_ca().der()};
    stream.emplace(tls::Stream::connect(std::move(sock), tls::ClientConfig::verified(run_root, false).value(), "localhost").value());
  } else if (road >= 2) {
    run_as(kProxy);
    floor.emplace(road == 2, service.port(), s.pki.server, s.direct_client);
    run_as(kClient);
    auto sock = io::connect_tcp(io::SocketAddr::loopback_v4(floor->port()), 2000ms).value();
    stream.emplace(tls::Stream::connect(std::move(sock), s.direct_client, "localhost").value());
  } else {
    auto sock = io::connect_tcp(io::SocketAddr::loopback_v4(service.port()), 2000ms).value();
    stream.emplace(tls::Stream::connect(std::move(sock), s.direct_client, "localhost").value());
  }
  auto req = "GET /small HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + s.placeholder + "\r\n\r\n";
  std::vector<std::uint8_t> buf(4096);
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    (void)stream->write_all(codec::as_bytes(req));
    std::size_t got = 0;
    while (got < 40) {  // the whole 40-byte answer
      auto n = stream->read_some(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() /
                         static_cast<double>(state.iterations());
  kept_alive_seconds[road] = seconds;
  if (road != 0 && kept_alive_seconds[0] > 0) state.counters["added_us"] = (seconds - kept_alive_seconds[0]) * 1e6;
  constexpr std::array<const char*, 4> kLabels{"direct", "through the run proxy", "through a bare TLS relay (floor)",
                                               "through a bare byte relay (floor)"};
  state.SetLabel(kLabels[road]);
  stream->close_notify();
  stream.reset();
}
BENCHMARK(BM_KeptAliveRequest)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The table an agent's owner sees: curl against nginx (Debian's, on loopback, with the
// test CA's certificate), each benchmark iteration one curl program. Road 0 is curl
// straight to nginx with the real value; 1 curl inside a run, in the run's network
// namespace behind the forwarder and the run proxy, holding the placeholder (the run's own
// proxy variables and trust files); 2 curl through mitmdump, which swaps the same value.
// "small" is 1,000 requests on one kept-alive connection, "large" one download.
struct CurlSetup {
  Setup& base = setup();
  std::unique_ptr<Nginx> nginx;
  std::string missing;  // why the curl table is skipped
  std::optional<listener::RunProxy> run;
  std::optional<platform::BwrapSandbox> sandbox;
  testing::TempDir files;

  CurlSetup() {
    if (::access("/usr/bin/curl", X_OK) != 0) {
      missing = "curl is not installed (Debian package curl)";
      return;
    }
    run_as(kService);
    auto started = Nginx::start(base.pki, download_bytes());
    run_as(kClient);
    if (!started) {
      missing = started.error();
      return;
    }
    nginx = std::move(*started);
    // Direct curl trusts what the run's curl trusts (the run's trust bundle is the system
    // store plus the run CA): the system store plus the service's CA, as a service whose
    // certificate the system store vouches for. Reading some 150 roots costs curl about
    // 50 ms at its start, on every road alike.
    std::ofstream(files / "service-ca.pem") << system_store() << base.pki.ca.pem();
    std::vector<ProxySecret> secrets;
    secrets.push_back({"API_KEY", base.placeholder, SecretBytes(kRealToken),
                       {*HostRule::parse("localhost:" + std::to_string(nginx->port()))}});
    std::vector<http::Bytes> roots{base.pki.ca.der};
    run_as(kProxy);
    run.emplace(listener::RunProxy::start_with_access(
                    std::move(secrets), {http::TlsClient::build(roots).value(), false, true}, std::nullopt, false)
                    .value());
    run_as(kClient);
    sandbox.emplace(std::filesystem::path{}, TOVREL_BENCH_FORWARDER);
    if (base.mitm) std::ofstream(files / "mitm-ca.pem") << system_store() << base.mitm->ca_pem();
  }

  // The system's roots as the run's trust bundle takes them, ending in a line break.
  static std::string system_store() {
    for (const auto& path : network::system_bundles()) {
      if (auto text = files::read_text_file(path, 16 << 20, false)) {
        if (!text->empty() && text->back() != '\n') text->push_back('\n');
        return std::move(*text);
      }
    }
    return {};
  }

  // The command line of one curl program on `road`, as /usr/bin/env's arguments.
  Expected<std::vector<std::string>, std::string> command(int road, std::string_view urls) const {
    const std::string token = road == 0 ? std::string(kRealToken) : base.placeholder;
    std::string script = fmt::format("curl -sS --fail -o /dev/null -H 'Authorization: Bearer {}' ", token);
    const auto where = fmt::format("https://localhost:{}", nginx->port());
    if (road == 0) script += fmt::format("--cacert {} ", (files / "service-ca.pem").string());
    if (road == 2) {
      script += fmt::format("-x http://127.0.0.1:{} --cacert {} ", base.mitm->port(), (files / "mitm-ca.pem").string());
    }
    script += fmt::format("'{}{}'", where, urls);
    if (road != 1) return std::vector<std::string>{"/bin/sh", "-c", script};
    auto confined = network::LinuxNet::command(run->network(), *sandbox, "/bin/sh", {"-c", script}, "/");
    if (!confined) return std::unexpected(confined.error().detail);
    std::vector<std::string> args;
    for (const auto& [name, value] : run->network().env) args.push_back(name + "=" + std::string(value.view()));
    args.push_back(confined->program);
    args.insert(args.end(), confined->args.begin(), confined->args.end());
    return args;
  }
};

CurlSetup& curl_setup() {
  static CurlSetup s;
  return s;
}

// Seconds of one curl program per road and case; negative until measured or skipped.
std::array<std::array<double, 3>, 2> curl_seconds{{{-1, -1, -1}, {-1, -1, -1}}};
double one_request_seconds = 0;

void print_curl_table() {
  static bool printed = false;
  for (const auto& row : curl_seconds) {
    for (double cell : row) {
      if (cell < 0) return;
    }
  }
  if (std::exchange(printed, true)) return;
  auto cell = [](double s) { return s > 0 ? fmt::format("{:.2f} s", s) : std::string("skipped"); };
  auto ratio = [](double s, double direct) { return s > 0 && direct > 0 ? fmt::format(" ({:.1f}x direct)", s / direct) : ""; };
  fmt::print(stderr, "\n| | direct curl -> nginx | through mitmproxy | inside the run (placeholder swapped) |\n");
  fmt::print(stderr, "|---|---|---|---|\n");
  const std::array<std::string, 2> rows{"1,000 small HTTPS requests on one connection",
                                        fmt::format("one {} MiB download", download_bytes() >> 20)};
  for (std::size_t r = 0; r < 2; ++r) {
    const auto& s = curl_seconds[r];
    fmt::print(stderr, "| {} | {} | {}{} | {}{} |\n", rows[r], cell(s[0]), cell(s[2]), ratio(s[2], s[0]), cell(s[1]),
               ratio(s[1], s[0]));
  }
  fmt::print(stderr, "\n");
}

void curl_road(benchmark::State& state, std::size_t row, std::string_view urls) {
  const int road = static_cast<int>(state.range(0));
  auto& s = curl_setup();
  const bool in_table = row < curl_seconds.size();
  auto skip = [&](const std::string& why) {
    if (in_table) curl_seconds[row][road] = 0;
    print_curl_table();
    state.SkipWithError(why.c_str());
  };
  if (!s.nginx) return skip(s.missing);
  if (road == 2 && !s.base.mitm) return skip(s.base.mitm_missing);
  auto args = s.command(road, urls);
  if (!args) return skip(args.error());
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto result = testing::run_process("/usr/bin/env", *args, {}, std::chrono::seconds(300));
    if (result.exit_status != 0) return skip("curl failed: " + result.err);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() /
                         static_cast<double>(state.iterations());
  state.SetLabel(kRoadLabels[road]);
  if (!in_table) {
    if (road == 0) one_request_seconds = seconds;
    if (road != 0 && one_request_seconds > 0) state.counters["added_ms"] = (seconds - one_request_seconds) * 1e3;
    return;
  }
  curl_seconds[row][road] = seconds;
  if (road != 0 && curl_seconds[row][0] > 0) state.counters["vs_direct"] = seconds / curl_seconds[row][0];
  print_curl_table();
}

// One request per curl program: what a run costs once (the sandbox, its namespace and the
// forwarder, the two handshakes), apart from what each request adds.
void BM_CurlOneRequest(benchmark::State& state) { curl_road(state, curl_seconds.size(), "/small/1"); }
BENCHMARK(BM_CurlOneRequest)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlSmallRequests(benchmark::State& state) { curl_road(state, 0, "/small/[1-1000]"); }
BENCHMARK(BM_CurlSmallRequests)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlLargeDownload(benchmark::State& state) { curl_road(state, 1, "/big"); }
BENCHMARK(BM_CurlLargeDownload)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// mitmproxy takes minutes for the full download: once is enough.
BENCHMARK(BM_CurlLargeDownload)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Echo replacement over an answer stream, fed in 16 KiB reads, with N secrets.
void BM_EchoReplacement(benchmark::State& state) {
  auto secrets = static_cast<std::size_t>(state.range(0));
  std::vector<echo::Pair> pairs;
  for (std::size_t i = 0; i < secrets; ++i) {
    auto real = fmt::format("sk-live/{:04}-abcdefghijklmnop", i);
    auto ph = *swap::mint_placeholder(real);
    pairs.push_back(echo::Pair{SecretBytes(real), echo::Bytes(ph.begin(), ph.end())});
  }
  std::string body;
  while (body.size() < (4u << 20)) body += "{\"id\":12345,\"name\":\"an ordinary answer line\",\"ok\":true}\n";
  for (std::size_t i = 0; i < secrets; ++i) body.replace(i * 4096 + 100, 0, fmt::format("sk-live/{:04}-abcdefghijklmnop", i));
  for (auto _ : state) {
    auto replacer = echo::Replacer::with_escapes(echo::clone_pairs(pairs));
    std::size_t out = 0;
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      out += replacer.feed(codec::as_bytes(std::string_view(body).substr(at, 16384))).size();
    }
    out += replacer.finish().size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EchoReplacement)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
