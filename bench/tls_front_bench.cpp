// The node's TLS front against socat doing the same TLS forwarding (TLS 1.3, the same
// certificate and key, forking per connection) to the same loopback HTTP server: requests
// over fresh TLS connections (the handshake rate) and one large answer body through one
// connection (the throughput). Argument 0 is the front, 1 socat (Debian package socat;
// skipped when it is not on PATH). The body size is TOVREL_BENCH_DOWNLOAD_MIB (default 100).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "bench/front_origin.hpp"
#include "common/child_process.hpp"
#include "common/codec.hpp"
#include "common/socket.hpp"
#include "common/tls.hpp"
#include "net/certificate.hpp"
#include "net/tls_front.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tovrel;
using namespace std::chrono_literals;

// The shift turns MiB into bytes: 100 becomes 104,857,600. Text that atoi cannot read as a number
// gives 0.
std::size_t body_bytes() {
  const char* mib = std::getenv("TOVREL_BENCH_DOWNLOAD_MIB");
  return static_cast<std::size_t>(mib != nullptr ? std::atoi(mib) : 100) << 20;
}

// Wraps the base64 text at 64 characters a line, as PEM expects: 100 characters become a line of
// 64 and one of 36.
std::string pem(std::string_view label, std::span<const std::uint8_t> der) {
  auto b64 = codec::base64_encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

// One forwarder under test, listening on a loopback port.
struct Forwarder {
  // Either front is set, or dir and socat are. socat is declared after dir, so it is destroyed
  // before the folder that holds its certificate and key.
  std::optional<net::tls_front::FrontHandle> front;
  std::unique_ptr<testing::TempDir> dir;
  process::ChildProcess socat;
  io::SocketAddr addr;
};

std::optional<Forwarder> start_forwarder(int which, const bench::FrontOrigin& origin) {
  Forwarder f;
  const auto& cert = bench::node_certificate();
  if (which == 0) {
    auto options = bench::loopback_front(origin);
    // Loopback mode's limits: the benchmark is one busy peer.
    options.limits.max_connections = 256;
    options.limits.per_peer = 256;
    // The fresh-connection case makes 1,000 connections from one address in quick succession, so
    // the rate limit has to stay out of the measurement.
    options.limits.peer_rate = 100'000;
    auto front = net::tls_front::start(std::move(options));
    if (!front) return std::nullopt;
    // The address is read before the next line moves the handle away.
    f.addr = front->bound()[0];
    f.front.emplace(std::move(*front));
    return f;
  }
  f.dir = std::make_unique<testing::TempDir>();
  auto cert_path = *f.dir / "cert.pem";
  auto key_path = *f.dir / "key.pem";
  // The temporary stream is closed at the end of this statement, so the certificate is on disk
  // before socat starts.
  std::ofstream(cert_path) << pem("CERTIFICATE", cert.cert_der);
  {
    // The mode is narrowed while the file is still empty, and the block closes the stream so that
    // the whole key is written out before socat reads it.
    std::ofstream key(key_path);
    ::chmod(key_path.c_str(), 0600);
    key << pem("PRIVATE KEY", cert.key_der.bytes());
  }
  // Port 0 lets the system choose a free port; the probe is closed again so that socat can bind
  // that number.
  auto probe = *io::listen_loopback(io::SocketAddr::loopback_v4(0));
  auto port = probe.local_addr()->port();
  probe.close();
  auto spawned = process::ChildProcess::spawn(
      "/usr/bin/socat",
      {"OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
           cert_path.string() + ",key=" + key_path.string() + ",openssl-min-proto-version=TLS1.3",
       "TCP:" + origin.addr().text()},
      {process::ChildProcess::Options::Input::Null});
  if (!spawned) return std::nullopt;
  f.socat = std::move(*spawned);
  f.addr = io::SocketAddr::loopback_v4(port);
  // A successful connect is the sign that socat is listening. When connects are refused at once,
  // the 100 tries with 20 ms pauses wait about two seconds before giving up.
  for (int i = 0; i < 100; ++i) {
    if (io::connect_tcp(f.addr, 100ms)) return f;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// One request over a fresh TLS connection; the number of answer bytes (head and body).
std::size_t fetch(const io::SocketAddr& addr, std::string_view path) {
  auto socket = io::connect_tcp(addr, 5s);
  if (!socket) return 0;
  (void)socket->set_read_timeout(30s);
  auto stream = tls::Stream::connect(std::move(*socket), bench::any_certificate_client(), "127.0.0.1", {}, tls::Transfer::bulk);
  if (!stream) return 0;
  // "Connection: close" makes the end of the stream the end of the answer, so the loop below needs
  // no HTTP parsing.
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n";
  if (!stream->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()})) return 0;
  std::vector<std::uint8_t> buf(1 << 16);
  std::size_t total = 0;
  for (;;) {
    auto n = stream->read_some(buf);
    // A read error and a normal end both return what has arrived so far; callers judge the answer
    // by its size.
    if (!n || *n == 0) return total;
    total += *n;
  }
}

void BM_FreshConnections(benchmark::State& state) {
  if (state.range(0) == 1 && !std::filesystem::exists("/usr/bin/socat")) return state.SkipWithError("socat is not installed");
  bench::FrontOrigin origin(body_bytes());
  // Declared before the forwarder, so it is destroyed after it and the HTTP server outlives
  // whatever forwards to it.
  auto forwarder = start_forwarder(static_cast<int>(state.range(0)), origin);
  if (!forwarder) return state.SkipWithError("the forwarder did not start");
  for (auto _ : state) {
    if (fetch(forwarder->addr, "/small") == 0) return state.SkipWithError("a request failed");
  }
  // The count is divided by the elapsed time: 1,000 iterations in 2 s show as 500. Each one
  // includes the TCP connect and the small request as well as the handshake.
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}
// Real time, because much of the work happens outside this thread, for socat in other processes,
// and this thread's CPU time would miss it.
BENCHMARK(BM_FreshConnections)->Arg(0)->Arg(1)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LargeBody(benchmark::State& state) {
  if (state.range(0) == 1 && !std::filesystem::exists("/usr/bin/socat")) return state.SkipWithError("socat is not installed");
  bench::FrontOrigin origin(body_bytes());
  auto forwarder = start_forwarder(static_cast<int>(state.range(0)), origin);
  if (!forwarder) return state.SkipWithError("the forwarder did not start");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto got = fetch(forwarder->addr, "/big");
    // fetch also counts the response head, so a complete answer is larger than the body alone.
    if (got < body_bytes()) return state.SkipWithError("the body was cut short");
    bytes += got;
  }
  // Gives the bytes per second over the timed loop, in which each iteration also makes its own
  // connection and handshake.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// At the default size, three iterations carry 300 MiB of body through each forwarder.
BENCHMARK(BM_LargeBody)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
