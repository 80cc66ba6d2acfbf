// The relay's HTTP front against nginx on loopback, both loaded by wrk at 64 connections:
// "/healthz" and an authenticated "GET /v1/me", nginx serving the relay's own answer bytes
// from files. Each benchmark reports both servers' requests per second and p99 latency and
// their ratios (the goals: at least 70 % of nginx's requests per second, a p99 at most
// twice nginx's), and nginx's rate when every request comes on a new connection, as the
// relay's listeners serve them. Needs `wrk` and `nginx` on PATH (scripts/bootstrap.sh installs both).
// And the same two routes through the node's TLS front before the relay's tailnet listener,
// against nginx serving the same bytes over TLS 1.3 with the same certificate, both with
// kept connections: 8 connections from one address and 64 from 8 (127.0.0.1 to 127.0.0.8).
// The load comes from the bench's own TLS client, since wrk cannot choose its source
// address (goals: at least 50 % of nginx's requests per second, a p99 at most 3 times).
// nginx as it comes closes a kept connection after 1,000 requests, where the front allows
// 100,000; the same routes on an nginx server given the front's cap are reported beside it
// (`rps_ratio_same_cap`, `p99_ratio_same_cap`), so that the ratio of serving alone shows too.
// Run each of these in a process of its own (--benchmark_filter): the front admits 480 new
// connections a minute from one address, and one case's connections count toward the next
// one's minute. Busy answers (the relay's four health slots) and failed connections
// are counted apart and left out of the rate and the latency. wrk also loads the front
// from one address at 8 connections, as a stock client does.
// And 1,000 sync head long polls held at once over loopback, one per device: the relay's
// resident memory per waiting poll (goal: at most 64 KiB) and the time from a new head to
// the last of the 1,000 answers (goal: within 100 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/tls.hpp"
#include "net/certificate.hpp"
#include "net/tls_front.hpp"
#include "relay/hub/hub.hpp"
#include "relay/plainhttp/deadline.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/serving/relay.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tovrel_relay;
using tovrel_relay::plainhttp::testing::RawClient;

constexpr int kConnections = 64;
constexpr int kWrkThreads = 4;
constexpr int kNginxWorkers = 4;
constexpr std::string_view kLoad = "5s";
constexpr int kPolls = 1000;
constexpr auto kTlsLoad = 5s;

std::optional<fs::path> on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/usr/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  for (const char* dir : {"/usr/sbin", "/sbin"}) {
    const fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A connected loopback socket, or -1.
int connected(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

bool accepts(std::uint16_t port) {
  const int fd = connected(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// This process's resident memory in KiB, from /proc.
std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void write_private(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// One answer of the relay, as the bytes nginx is to serve in its place.
struct Served {
  std::string content_type;
  std::string body;
};

// What wrk measured.
struct Load {
  double requests_per_second = 0;
  double p99_ms = 0;
  double refused = 0;  // answers other than 2xx and 3xx (the relay's health probe has 4 slots)
  std::string fault;   // non-empty when wrk failed or its output did not read
  double failed = 0;   // connections that failed or closed before an answer (wrk: its socket errors)
};

double milliseconds(std::string_view value) {
  const double number = std::strtod(std::string(value).c_str(), nullptr);
  if (value.ends_with("us")) return number / 1000;
  if (value.ends_with("ms")) return number;
  if (value.ends_with("s")) return number * 1000;
  return number;
}

Load parse_wrk(const std::string& out) {
  Load load;
  std::istringstream lines(out);
  bool in_distribution = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Latency" && line.find("Distribution") != std::string::npos) in_distribution = true;
    if (in_distribution && first == "99%") {
      std::string value;
      words >> value;
      load.p99_ms = milliseconds(value);
    }
    if (first == "Requests/sec:") words >> load.requests_per_second;
    if (first == "Non-2xx") load.refused = std::strtod(line.substr(line.rfind(' ') + 1).c_str(), nullptr);
    // "Socket errors: connect 0, read 0, write 0, timeout 0"
    if (first == "Socket") {
      for (std::string word; words >> word;) {
        if (word == "connect" || word == "read" || word == "write" || word == "timeout") {
          double count = 0;
          words >> count;
          load.failed += count;
        }
      }
    }
  }
  if (load.requests_per_second == 0 && load.fault.empty()) load.fault = "wrk printed no rate: " + out;
  return load;
}

// The relay in-process with one team and its manager's token, and nginx in its own folder.
class Servers {
 public:
  Servers() {
    config_ = settings();
    if (!server::Relay::init_empty(config_)) {
      fault("the relay's folder cannot be made");
      return;
    }
    auto team = server::testing::make_team(config_);
    if (!team) {
      fault(team.error().message);
      return;
    }
    token_ = team->manager_token;
    team_ = team->id;
    // Room for every poll besides the general slots, as an operator sizes a node for them.
    server::ServeOptions options;
    options.slots.total = kPolls + 256;
    auto relay = server::Relay::start(settings(), std::move(options));
    if (!relay) {
      fault(relay.error().message);
      return;
    }
    relay_.emplace(std::move(*relay));
    relay_port_ = relay_->main_addr().port();
    auto health = fetch("/healthz");
    auto me = fetch("/v1/me");
    if (!health || !me) return;
    start_front();
    start_nginx(*health, *me);
  }
  ~Servers() {
    if (front_) front_->stop();
    if (nginx_) {
      (void)tovrel::testing::run_process(nginx_program_, {"-p", nginx_dir(), "-c", nginx_dir() + "/nginx.conf", "-s", "stop"});
      (void)nginx_->wait(10s);
    }
    if (relay_) relay_->stop();
  }

  const std::string& fault_text() const { return fault_; }
  std::uint16_t front_port() const { return front_ ? front_->bound()[0].port() : 0; }
  std::uint16_t nginx_tls_port() const { return nginx_tls_port_; }
  std::uint16_t nginx_same_cap_port() const { return nginx_same_cap_port_; }
  const std::string& token() const { return token_; }
  static const tovrel::net::certificate::NodeCertificate& certificate() {
    static const auto cert = *tovrel::net::certificate::NodeCertificate::generate("bench node");
    return cert;
  }
  std::uint16_t relay_port() const { return relay_port_; }
  std::uint16_t nginx_port() const { return nginx_port_; }
  server::CoreHandle team() const { return relay_->hub()->team(team_); }

  // wrk at 64 connections on `path`, with the manager's token in a script file (not argv);
  // `close` asks for a new connection per request, `tls` speaks HTTPS.
  Load load(std::uint16_t port, std::string_view path, bool close = false, bool tls = false,
            int connections = kConnections, int threads = kWrkThreads) {
    const auto wrk = on_path("wrk");
    if (!wrk) return Load{0, 0, 0, "wrk is not installed"};
    const fs::path script = dir_.path() / "token.lua";
    std::string headers = fmt::format("wrk.headers[\"Authorization\"] = \"Bearer {}\"\n", token_);
    if (close) headers += "wrk.headers[\"Connection\"] = \"close\"\n";
    write_private(script, headers);
    auto run = tovrel::testing::run_process(
        *wrk, {"-t", std::to_string(threads), "-c", std::to_string(connections), "-d", std::string(kLoad),
               "--latency", "-s", script.string(), fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", port, path)},
        {}, 60s);
    if (run.exit_status != 0) return Load{0, 0, 0, "wrk failed: " + run.err};
    return parse_wrk(run.out);
  }

 private:
  config::RelayConfig settings() const {
    config::RelayConfig config;
    config.data_dir = dir_.path() / "relay";
    config.backups_dir = dir_.path() / "relay" / "backups";
    config.public_url = "http://127.0.0.1:8444";
    config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = tovrel::io::SocketAddr::loopback_v4(0);
    config.tailnet_listener = tovrel::io::SocketAddr::loopback_v4(0);
    return config;
  }

  void fault(std::string text) {
    if (fault_.empty()) fault_ = std::move(text);
  }

  std::optional<Served> fetch(std::string_view path) {
    RawClient client(relay_port_);
    const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n",
                                            path, token_);
    auto answer = client.send(request) ? client.answer() : std::nullopt;
    if (!answer || answer->status_line != "HTTP/1.1 200 OK") {
      fault(fmt::format("the relay does not answer {}", path));
      return std::nullopt;
    }
    return Served{answer->header("Content-Type").value_or("application/octet-stream"), answer->body};
  }

  std::string nginx_dir() const { return (dir_.path() / "nginx").string(); }

  // The node's front on 127.0.0.1 as `tovrel serve` sets it up, before the tailnet listener.
  void start_front() {
    tovrel::net::tls_front::FrontOptions options;
    options.addresses = {tovrel::net::IpAddr::v4({127, 0, 0, 1})};
    const auto& c = certificate();
    options.certificate = {c.cert_der, c.key_der.clone(), c.pin};
    options.upstream = *relay_->tailnet_addr();
    options.loopback_listen = true;
    options.loopback_peers = true;
    auto front = tovrel::net::tls_front::start(std::move(options));
    if (!front) return fault(tovrel::net::tls_front::message(front.error()));
    front_.emplace(std::move(*front));
  }

  static std::string pem(std::string_view label, std::span<const std::uint8_t> der) {
    const std::string text = tovrel::codec::base64_encode(der);
    std::string out = fmt::format("-----BEGIN {}-----\n", label);
    for (std::size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
    return out + fmt::format("-----END {}-----\n", label);
  }

  void start_nginx(const Served& health, const Served& me) {
    const auto program = on_path("nginx");
    if (!program) {
      fault("nginx is not installed");
      return;
    }
    nginx_program_ = *program;
    const fs::path root = nginx_dir();
    fs::create_directories(root / "temp");
    write_private(root / "healthz", health.body);
    write_private(root / "me.json", me.body);
    write_private(root / "cert.pem", pem("CERTIFICATE", certificate().cert_der));
    write_private(root / "key.pem", pem("PRIVATE KEY", certificate().key_der.bytes()));
    nginx_port_ = tovrel::testing::free_port();
    nginx_tls_port_ = tovrel::testing::free_port();
    nginx_same_cap_port_ = tovrel::testing::free_port();
    // Workers of a master started as root read the files as root too: they live in a 0700 folder.
    const std::string user = ::geteuid() == 0 ? "user root root;\n" : "";
    // The same two routes in each server: plain, TLS as nginx comes, TLS with the front's cap.
    const std::string routes = fmt::format(
        "    location = /healthz {{ default_type \"{}\"; alias {}/healthz; }}\n"
        "    location = /v1/me {{ default_type \"{}\"; alias {}/me.json; }}\n  }}\n",
        health.content_type, root.string(), me.content_type, root.string());
    const std::string tls = fmt::format("    ssl_protocols TLSv1.3;\n    ssl_certificate {0}/cert.pem;\n"
                                        "    ssl_certificate_key {0}/key.pem;\n",
                                        root.string());
    const std::string conf = fmt::format(
        "daemon off;\n{user}worker_processes {workers};\npid {root}/nginx.pid;\nerror_log {root}/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  client_body_temp_path {root}/temp/body;\n  proxy_temp_path {root}/temp/proxy;\n"
        "  fastcgi_temp_path {root}/temp/fastcgi;\n  uwsgi_temp_path {root}/temp/uwsgi;\n  scgi_temp_path {root}/temp/scgi;\n"
        "  server {{\n    listen 127.0.0.1:{port};\n{routes}"
        "  server {{\n    listen 127.0.0.1:{tls_port} ssl;\n{tls}{routes}"
        "  server {{\n    listen 127.0.0.1:{same_cap_port} ssl;\n    keepalive_requests {kept};\n{tls}{routes}}}\n",
        fmt::arg("user", user), fmt::arg("workers", kNginxWorkers), fmt::arg("root", root.string()),
        fmt::arg("port", nginx_port_), fmt::arg("tls_port", nginx_tls_port_), fmt::arg("same_cap_port", nginx_same_cap_port_),
        fmt::arg("kept", plainhttp::KeepAlivePolicy{}.max_requests), fmt::arg("tls", tls), fmt::arg("routes", routes));
    write_private(root / "nginx.conf", conf);
    nginx_.emplace(nginx_program_, std::vector<std::string>{"-p", root.string(), "-c", (root / "nginx.conf").string(),
                                                            "-e", (root / "error.log").string()});
    for (int i = 0; i < 100 && !accepts(nginx_port_); ++i) std::this_thread::sleep_for(50ms);
    if (!accepts(nginx_port_) || !accepts(nginx_tls_port_) || !accepts(nginx_same_cap_port_)) {
      fault("nginx does not start: " + nginx_->error_output());
    }
  }

  tovrel::testing::TempDir dir_;
  config::RelayConfig config_;
  std::string fault_;
  std::string token_;
  ids::TeamId team_;
  std::optional<server::RunningRelay> relay_;
  std::uint16_t relay_port_ = 0;
  std::optional<tovrel::net::tls_front::FrontHandle> front_;
  std::uint16_t nginx_tls_port_ = 0;
  std::uint16_t nginx_same_cap_port_ = 0;
  fs::path nginx_program_;
  std::optional<tovrel::testing::ChildProcess> nginx_;
  std::uint16_t nginx_port_ = 0;
};

// Made on first use; `main` drops it before the program's statics end, since the relay's
// threads use libraries that clean up at exit.
std::unique_ptr<Servers> the_servers;

Servers& servers() {
  if (!the_servers) the_servers = std::make_unique<Servers>();
  return *the_servers;
}

// Both servers' rate, p99 and refusals, and the ratios of `ours` to nginx's.
void report(benchmark::State& state, const std::string& ours_name, const Load& ours, const Load& nginx) {
  state.counters[ours_name + "_refused"] = ours.refused;
  state.counters["nginx_refused"] = nginx.refused;
  state.counters[ours_name + "_rps"] = ours.requests_per_second;
  state.counters["nginx_rps"] = nginx.requests_per_second;
  state.counters["rps_ratio"] = ours.requests_per_second / nginx.requests_per_second;
  state.counters[ours_name + "_p99_ms"] = ours.p99_ms;
  state.counters["nginx_p99_ms"] = nginx.p99_ms;
  state.counters["p99_ratio"] = nginx.p99_ms > 0 ? ours.p99_ms / nginx.p99_ms : 0;
}

void against_nginx(benchmark::State& state, std::string_view path) {
  Servers& s = servers();
  if (!s.fault_text().empty()) {
    state.SkipWithError(s.fault_text().c_str());
    return;
  }
  for (auto _ : state) {
    const Load relay = s.load(s.relay_port(), path);
    const Load nginx = s.load(s.nginx_port(), path);
    // The relay's listeners keep no connection open past its answer (only tunnelled ones
    // are kept), so wrk connects anew for each request; nginx under the same rule shows
    // what that costs on this machine.
    const Load nginx_closing = s.load(s.nginx_port(), path, true);
    for (const auto* load : {&relay, &nginx, &nginx_closing}) {
      if (!load->fault.empty()) {
        state.SkipWithError(load->fault.c_str());
        return;
      }
    }
    report(state, "relay", relay, nginx);
    state.counters["nginx_closing_rps"] = nginx_closing.requests_per_second;
    state.counters["rps_ratio_closing"] = relay.requests_per_second / nginx_closing.requests_per_second;
  }
}

void BM_HealthzAgainstNginx(benchmark::State& state) { against_nginx(state, "/healthz"); }
void BM_MeAgainstNginx(benchmark::State& state) { against_nginx(state, "/v1/me"); }

BENCHMARK(BM_HealthzAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MeAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One kept TLS connection from a chosen loopback source address.
std::optional<tovrel::tls::Stream> tls_connect(std::uint16_t port, std::uint8_t source) {
  tovrel::io::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u | source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return std::nullopt;
  }
  (void)socket.set_no_delay();
  (void)socket.set_read_timeout(10s);
  static const auto config = [] {
    const auto pin = Servers::certificate().pin;
    return *tovrel::tls::ClientConfig::leaf_checked(
        [pin](std::span<const std::uint8_t> der) { return pin.matches(der); }, {"http/1.1"});
  }();
  auto stream = tovrel::tls::Stream::connect(std::move(socket), config, "127.0.0.1");
  if (!stream) return std::nullopt;
  return std::move(*stream);
}

// Requests one after another on kept connections (a new one when the server closes), for
// `kTlsLoad`, from `connections` threads spread over `addresses` source addresses.
Load tls_load(std::uint16_t port, std::string_view path, const std::string& token, int connections, int addresses) {
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", path, token);
  std::atomic<std::uint64_t> refused{0}, failed{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  const auto until = std::chrono::steady_clock::now() + kTlsLoad;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = latencies[static_cast<std::size_t>(i)];
      const auto source = static_cast<std::uint8_t>(1 + i % addresses);
      std::optional<tovrel::tls::Stream> stream;
      std::string buffer;
      std::uint8_t piece[16384];
      while (std::chrono::steady_clock::now() < until) {
        if (!stream) {
          stream = tls_connect(port, source);
          buffer.clear();
          if (!stream) {
            ++failed;
            std::this_thread::sleep_for(10ms);
            continue;
          }
        }
        const auto began = std::chrono::steady_clock::now();
        bool ok = stream->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}).has_value();
        std::size_t head_end = std::string::npos;
        while (ok && (head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
          auto n = stream->read_some(piece);
          ok = n && *n > 0;
          if (ok) buffer.append(reinterpret_cast<const char*>(piece), *n);
        }
        std::size_t length = 0;
        if (ok) {
          const auto at = buffer.find("Content-Length: ");
          ok = at != std::string::npos && at < head_end;
          if (ok) length = std::strtoull(buffer.c_str() + at + 16, nullptr, 10);
        }
        while (ok && buffer.size() < head_end + 4 + length) {
          auto n = stream->read_some(piece);
          ok = n && *n > 0;
          if (ok) buffer.append(reinterpret_cast<const char*>(piece), *n);
        }
        if (!ok) {
          ++failed;
          stream.reset();
          continue;
        }
        // Only answers that served the route count toward the rate and the latency.
        if (buffer.starts_with("HTTP/1.1 200 ")) {
          mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        } else {
          ++refused;
        }
        const bool closing = buffer.substr(0, head_end).find("\r\nConnection: close") != std::string::npos;
        buffer.erase(0, head_end + 4 + length);
        if (closing) stream.reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
  Load load;
  if (all.empty()) {
    return Load{0, 0, 0, fmt::format("no request was answered ({} refused, {} failed)", refused.load(), failed.load())};
  }
  std::sort(all.begin(), all.end());
  load.requests_per_second = static_cast<double>(all.size()) / std::chrono::duration<double>(kTlsLoad).count();
  load.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  load.refused = static_cast<double>(refused.load());
  load.failed = static_cast<double>(failed.load());
  return load;
}

// The front against nginx, each loaded by `load_of` (port): both rates, p99s and failures.
template <class LoadOf>
void front_against_nginx(benchmark::State& state, const Servers& s, LoadOf load_of) {
  for (auto _ : state) {
    const Load front = load_of(s.front_port());
    const Load nginx = load_of(s.nginx_tls_port());
    const Load same_cap = load_of(s.nginx_same_cap_port());
    for (const auto* load : {&front, &nginx, &same_cap}) {
      if (!load->fault.empty()) {
        state.SkipWithError(load->fault.c_str());
        return;
      }
    }
    report(state, "front", front, nginx);
    state.counters["front_failed"] = front.failed;
    state.counters["nginx_failed"] = nginx.failed;
    state.counters["rps_ratio_same_cap"] = front.requests_per_second / same_cap.requests_per_second;
    state.counters["p99_ratio_same_cap"] = same_cap.p99_ms > 0 ? front.p99_ms / same_cap.p99_ms : 0;
  }
}

// Arguments: connections, source addresses.
void through_the_front(benchmark::State& state, std::string_view path) {
  Servers& s = servers();
  if (!s.fault_text().empty()) {
    state.SkipWithError(s.fault_text().c_str());
    return;
  }
  const int connections = static_cast<int>(state.range(0));
  const int addresses = static_cast<int>(state.range(1));
  front_against_nginx(state, s, [&](std::uint16_t port) { return tls_load(port, path, s.token(), connections, addresses); });
}

void BM_HealthzThroughTheFront(benchmark::State& state) { through_the_front(state, "/healthz"); }
void BM_MeThroughTheFront(benchmark::State& state) { through_the_front(state, "/v1/me"); }

// wrk's connections from one address, as a stock client loads the front: its connections run
// in step on two threads. Argument: connections.
void by_wrk_through_the_front(benchmark::State& state, std::string_view path) {
  Servers& s = servers();
  if (!s.fault_text().empty()) {
    state.SkipWithError(s.fault_text().c_str());
    return;
  }
  const int connections = static_cast<int>(state.range(0));
  front_against_nginx(state, s, [&](std::uint16_t port) { return s.load(port, path, false, true, connections, 2); });
}

void BM_HealthzByWrkThroughTheFront(benchmark::State& state) { by_wrk_through_the_front(state, "/healthz"); }
void BM_MeByWrkThroughTheFront(benchmark::State& state) { by_wrk_through_the_front(state, "/v1/me"); }

BENCHMARK(BM_HealthzByWrkThroughTheFront)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MeByWrkThroughTheFront)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_HealthzThroughTheFront)->Args({8, 1})->Args({64, 8})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MeThroughTheFront)->Args({8, 1})->Args({64, 8})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

error::RelayStatus on_store(server::Core& team, const std::string& sql) {
  return team.store()->with([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
    if (auto ok = conn.exec(sql.c_str()); !ok) return tovrel::fail("relay_error", ok.error().message);
    return {};
  });
}

// `count` devices of the owner, each signed in as a device's sign-in would leave it: their
// access tokens.
error::RelayResult<std::vector<std::string>> signed_in_devices(server::Core& team, int count) {
  const std::string add = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO device (member_id, name, public_key, created_at) SELECT 1, 'poller', randomblob(65), 1 FROM n",
      count);
  if (auto ok = on_store(team, add); !ok) return std::unexpected(ok.error());
  auto ids = team.store()->with([](tovrel::sql::Connection& conn) -> error::RelayResult<std::vector<std::uint64_t>> {
    auto st = conn.prepare("SELECT id FROM device WHERE name = 'poller' ORDER BY id");
    if (!st) return tovrel::fail("relay_error", st.error().message);
    std::vector<std::uint64_t> out;
    while (true) {
      auto row = st->step();
      if (!row) return tovrel::fail("relay_error", row.error().message);
      if (!*row) return out;
      out.push_back(static_cast<std::uint64_t>(st->column_int(0)));
    }
  });
  if (!ids) return std::unexpected(ids.error());
  const std::uint64_t now = now_unix();
  std::vector<std::string> tokens;
  for (const auto id : *ids) {
    auto token = secret::new_token(secret::TokenKind::account, team.id());
    if (!token) return std::unexpected(token.error());
    team.device_auth().add_token(secret::token_hash(token->view()), ids::DeviceId(id), now + 3600, now);
    tokens.emplace_back(token->view());
  }
  return tokens;
}

std::size_t seen_devices(server::Core& team) {
  auto count = team.store()->with([](tovrel::sql::Connection& conn) -> error::RelayResult<std::size_t> {
    auto st = conn.prepare("SELECT count(*) FROM device WHERE name = 'poller' AND last_seen_at IS NOT NULL");
    if (!st) return tovrel::fail("relay_error", st.error().message);
    auto row = st->step();
    if (!row || !*row) return tovrel::fail("relay_error", "no count");
    return static_cast<std::size_t>(st->column_int(0));
  });
  return count.value_or(0);
}

// How many polls answered with the new head before the deadline, and when the last did.
struct Woken {
  std::size_t count = 0;
  std::chrono::steady_clock::time_point last;
  std::string fault;  // an answer that is not the new head
};

Woken wake_of(std::vector<int>& sockets, std::chrono::steady_clock::time_point deadline) {
  Woken woken;
  std::vector<std::string> got(sockets.size());
  std::vector<bool> done(sockets.size(), false);
  std::vector<pollfd> fds;
  while (woken.count < sockets.size() && woken.fault.empty()) {
    fds.clear();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (!done[i]) fds.push_back(pollfd{sockets[i], POLLIN, 0});
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (ms.count() <= 0 || ::poll(fds.data(), fds.size(), static_cast<int>(ms.count())) <= 0) break;
    for (std::size_t i = 0, f = 0; i < sockets.size(); ++i) {
      if (done[i]) continue;
      const pollfd& p = fds[f++];
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(sockets[i], buffer, sizeof buffer);
      if (n > 0) got[i].append(buffer, static_cast<std::size_t>(n));
      if (got[i].find("\r\n\r\n") == std::string::npos && n > 0) continue;
      done[i] = true;
      // The new head is version 1, which the answer names as its ETag.
      if (!got[i].starts_with("HTTP/1.1 200") || got[i].find("\"1\"") == std::string::npos) {
        woken.fault = "a poll was answered without the new head: " + got[i];
        break;
      }
      ++woken.count;
      woken.last = std::chrono::steady_clock::now();
    }
  }
  return woken;
}

void BM_ThousandHeadPollsWokenByOneHead(benchmark::State& state) {
  Servers& s = servers();
  if (!s.fault_text().empty()) {
    state.SkipWithError(s.fault_text().c_str());
    return;
  }
  const server::CoreHandle team = s.team();
  auto tokens = signed_in_devices(*team, kPolls);
  if (!tokens) {
    state.SkipWithError(tokens.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<int> sockets;
    const std::uint64_t before = resident_kib();
    for (const auto& token : *tokens) {
      const int fd = connected(s.relay_port());
      if (fd < 0) break;
      sockets.push_back(fd);
      const std::string request = fmt::format(
          "GET /v1/sync/head?since=0&wait=25 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", token);
      if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
    }
    // Each poll marks its device seen (a store write) before it takes its seat and waits:
    // the head comes once every device is marked and nothing has answered.
    const auto admitted = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < admitted && seen_devices(*team) < sockets.size()) {
      std::this_thread::sleep_for(50ms);
    }
    std::vector<pollfd> fds;
    for (int fd : sockets) fds.push_back(pollfd{fd, POLLIN, 0});
    const bool answered_early = ::poll(fds.data(), fds.size(), 500) > 0;
    const std::uint64_t after = resident_kib();
    const auto written = std::chrono::steady_clock::now();
    auto head = on_store(*team,
                         "INSERT INTO sync_head VALUES (1, 'v', zeroblob(32), 1, zeroblob(32), zeroblob(32), 1, 0, 'h', "
                         "x'01', 5)");
    team->notifier().notify();
    if (!head) {
      state.SkipWithError(head.error().message.c_str());
      return;
    }
    // Well before the polls' own 25 seconds run out.
    const Woken woken = wake_of(sockets, written + std::chrono::seconds(20));
    for (int fd : sockets) ::close(fd);
    if (sockets.size() != tokens->size() || answered_early || !woken.fault.empty()) {
      state.SkipWithError(fmt::format("{} of {} polls sent; {}", sockets.size(), tokens->size(),
                                      answered_early ? "one was answered before the head" : woken.fault)
                              .c_str());
      return;
    }
    state.counters["polls"] = static_cast<double>(sockets.size());
    state.counters["rss_kib_per_poll"] = static_cast<double>(after - before) / static_cast<double>(sockets.size());
    state.counters["woken_in_20s"] = static_cast<double>(woken.count);
    state.counters["last_woken_ms"] = std::chrono::duration<double, std::milli>(woken.last - written).count();
  }
}

BENCHMARK(BM_ThousandHeadPollsWokenByOneHead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  the_servers.reset();
  benchmark::Shutdown();
  return 0;
}
