// The run proxy against a direct connection on loopback: small HTTPS requests (each on a
// fresh connection, as a command-line tool makes them) and one large download; and the
// throughput of echo replacement over an answer stream with many secrets.
// The download size is TOVREL_BENCH_DOWNLOAD_MIB (default 16; 100 for the full figure).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "broker/proxy/echo.hpp"
#include "broker/proxy/listener.hpp"
#include "broker/proxy/swap.hpp"
#include "common/codec.hpp"
#include "tests/support/loopback_server.hpp"

namespace {

using namespace tovrel;
using namespace std::chrono_literals;
using namespace tovrel::broker::proxy;

std::size_t download_bytes() {
  const char* mib = std::getenv("TOVREL_BENCH_DOWNLOAD_MIB");
  return static_cast<std::size_t>(mib != nullptr ? std::atoi(mib) : 16) << 20;
}

struct Setup {
  testing::TestPki pki = testing::TestPki::make("localhost");
  std::string big_answer;
  testing::LoopbackServer service{[this](testing::Exchange& ex) {
                                    ex.answer = ex.request.starts_with("GET /big") ? big_answer
                                                                                   : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                                  },
                                  pki.server};
  std::string placeholder = *swap::mint_placeholder("real-token-0123456789abcdef");
  std::optional<listener::RunProxy> proxy;
  tls::ClientConfig direct_client;
  tls::ClientConfig proxy_client;
  std::string basic;

  Setup() {
    auto size = download_bytes();
    big_answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'd');
    std::vector<ProxySecret> secrets;
    secrets.push_back({"API_KEY", placeholder, SecretBytes(std::string_view("real-token-0123456789abcdef")),
                       {*HostRule::parse("localhost:" + std::to_string(service.port()))}});
    std::vector<broker::http::Bytes> roots{pki.ca.der};
    proxy.emplace(listener::RunProxy::start_with_access(
                      std::move(secrets), {broker::http::TlsClient::build(roots).value(), false, false}, std::nullopt,
                      false)
                      .value());
    std::vector<x509::Bytes> service_root{pki.ca.der}, run_root{proxy->core()->run_ca().der()};
    direct_client = tls::ClientConfig::verified(service_root, false).value();
    proxy_client = tls::ClientConfig::verified(run_root, false).value();
    auto url = std::string(proxy->network().env.front().second.view());
    auto pw = url.substr(url.find("tovrel:") + 7, 32);
    basic = "Basic " + codec::base64_encode(codec::as_bytes("tovrel:" + pw));
  }

  tls::Stream open(bool through_proxy) {
    if (!through_proxy) {
      auto s = io::connect_tcp(io::SocketAddr::loopback_v4(service.port()), 2000ms).value();
      return tls::Stream::connect(std::move(s), direct_client, "localhost").value();
    }
    auto s = io::connect_tcp(proxy->addr(), 2000ms).value();
    auto connect = "CONNECT localhost:" + std::to_string(service.port()) + " HTTP/1.1\r\nProxy-Authorization: " + basic +
                   "\r\n\r\n";
    (void)s.write_all(codec::as_bytes(connect));
    std::string reply;
    std::uint8_t c = 0;
    while (!reply.ends_with("\r\n\r\n") && s.read_some(std::span(&c, 1)).value_or(0) == 1) reply.push_back(char(c));
    return tls::Stream::connect(std::move(s), proxy_client, "localhost").value();
  }

  std::size_t request(bool through_proxy, std::string_view path) {
    auto stream = open(through_proxy);
    auto req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost:" + std::to_string(service.port()) +
               "\r\nAuthorization: Bearer " + placeholder + "\r\nConnection: close\r\n\r\n";
    (void)stream.write_all(codec::as_bytes(req));
    std::vector<std::uint8_t> buf(64 << 10);
    std::size_t total = 0;
    for (auto n = stream.read_some(buf); n && *n > 0; n = stream.read_some(buf)) total += *n;
    return total;
  }
};

// A service that keeps each connection open and answers every request on it.
class KeepAliveService {
 public:
  explicit KeepAliveService(const tls::ServerConfig& config)
      : listener_(io::listen_loopback(io::SocketAddr::loopback_v4(0)).value()), config_(config) {
    port_ = listener_.local_addr()->port();
    thread_ = std::thread([this] {
      while (!stop_) {
        auto s = io::accept_from(listener_, 200ms);
        if (!s || stop_) continue;
        std::thread([this, sock = std::move(*s)]() mutable { serve(std::move(sock)); }).detach();
      }
    });
  }
  ~KeepAliveService() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(io::Socket s) {
    auto stream = tls::Stream::accept(std::move(s), config_);
    if (!stream) return;
    std::string buf;
    std::vector<std::uint8_t> area(16384);
    static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        buf.erase(0, end + 4);
        if (!stream->write_all(codec::as_bytes(kAnswer))) return;
        continue;
      }
      auto n = stream->read_some(area);
      if (!n || *n == 0) return;
      buf.append(reinterpret_cast<char*>(area.data()), *n);
    }
  }

  io::Socket listener_;
  tls::ServerConfig config_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_SmallHttpsRequest(benchmark::State& state) {
  bool through_proxy = state.range(0) == 1;
  auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s.request(through_proxy, "/small"));
  state.SetLabel(through_proxy ? "through the run proxy" : "direct");
}
BENCHMARK(BM_SmallHttpsRequest)->Arg(0)->Arg(1)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LargeDownload(benchmark::State& state) {
  bool through_proxy = state.range(0) == 1;
  auto& s = setup();
  std::size_t got = 0;
  for (auto _ : state) got = s.request(through_proxy, "/big");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * got));
  state.SetLabel(through_proxy ? "through the run proxy" : "direct");
}
BENCHMARK(BM_LargeDownload)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Requests on one kept-alive connection: what the proxy adds per request once connected.
void BM_KeptAliveRequest(benchmark::State& state) {
  bool through_proxy = state.range(0) == 1;
  auto& s = setup();
  static KeepAliveService service(s.pki.server);
  std::optional<listener::RunProxy> proxy;
  std::optional<tls::Stream> stream;
  auto host = "localhost:" + std::to_string(service.port());
  if (through_proxy) {
    std::vector<ProxySecret> secrets;
    secrets.push_back({"API_KEY", s.placeholder, SecretBytes(std::string_view("real-token-0123456789abcdef")),
                       {*HostRule::parse(host)}});
    std::vector<broker::http::Bytes> roots{s.pki.ca.der};
    proxy.emplace(listener::RunProxy::start_with_access(
                      std::move(secrets), {broker::http::TlsClient::build(roots).value(), false, false}, std::nullopt,
                      false)
                      .value());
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
  } else {
    auto sock = io::connect_tcp(io::SocketAddr::loopback_v4(service.port()), 2000ms).value();
    stream.emplace(tls::Stream::connect(std::move(sock), s.direct_client, "localhost").value());
  }
  auto req = "GET /small HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + s.placeholder + "\r\n\r\n";
  std::vector<std::uint8_t> buf(4096);
  for (auto _ : state) {
    (void)stream->write_all(codec::as_bytes(req));
    std::size_t got = 0;
    while (got < 40) {  // the whole 40-byte answer
      auto n = stream->read_some(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
  }
  state.SetLabel(through_proxy ? "through the run proxy" : "direct");
}
BENCHMARK(BM_KeptAliveRequest)->Arg(0)->Arg(1)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
