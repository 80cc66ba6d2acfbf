// A legitimate client of the hosted service, quiet and beside each attack of a hostile
// client on another loopback address: the built `tovrel relay`, a new connection per request
// (GET /v1/account without a token, answered 401 unless a limit refuses it). Each run
// reports the share of requests answered and the 99th percentile of their time, beside
// the quiet figures; the goal is every request answered and a p99 under three times quiet.
// Every attack is bounded: it stops with its benchmark, and after a fixed count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLegitimate = "127.0.0.3";
constexpr const char* kAttacker = "127.0.0.2";
// The most requests or connections an attack makes in one benchmark.
constexpr int kAttackBound = 20'000;

int connect_from(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of one request that closes its connection; 0 when none came.
int exchange(const char* source, std::uint16_t port, const std::string& request) {
  const int fd = connect_from(source, port);
  if (fd < 0) return 0;
  int status = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) status = std::atoi(answer.substr(9, 3).c_str());
  }
  ::close(fd);
  return status;
}

// The built hosted service on a data directory of its own.
class Service {
 public:
  Service() {
    port_ = tovrel::testing::free_port();
    const fs::path data = dir_.path() / "hosted";
    fs::create_directories(data);
    std::ofstream(data / "relay.json") << R"({"public_url": "http://127.0.0.1:)" << port_
                                       << R"(", "listen": "127.0.0.1:)" << port_ << R"("})";
    child_ = tovrel::testing::spawn_piped(TOVREL_APP_PROGRAM, {"relay", "--data-dir", data.string()}, environ);
    ::close(child_.in);
    ::close(child_.out);
    const std::string mine = "\"pid\": " + std::to_string(child_.pid) + ",";
    for (int i = 0; i < 1200; ++i) {
      const auto text = tovrel::files::read_text_file(data / "state.json", 1 << 16);
      if (text && text->find(mine) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    ::kill(child_.pid, SIGKILL);
    std::string ignored;
    (void)tovrel::testing::reap(child_, ignored);
    ::close(child_.err);
  }
  std::uint16_t port() const { return port_; }

 private:
  tovrel::testing::TempDir dir_;
  std::uint16_t port_ = 0;
  tovrel::testing::PipedChild child_;
};

Service& service() {
  static Service* running = new Service();  // ended with the program, after the benchmarks
  return *running;
}

enum Attack : int { quiet, made_up_tokens, unfinished_heads, made_up_accounts };

// Runs the attack until `stop`, at most kAttackBound times.
void attack(Attack kind, std::uint16_t port, const std::atomic<bool>& stop) {
  std::vector<int> held;
  for (int i = 0; i < kAttackBound && !stop.load(); ++i) {
    switch (kind) {
      case made_up_tokens:
        (void)exchange(kAttacker, port,
                       "GET /v1/sync/head?since=0 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                       "Authorization: Bearer tovrel_sto_made_up_" + std::to_string(i) + "\r\n\r\n");
        break;
      case unfinished_heads: {
        // 1,100 held at a time; each cut one is opened again.
        if (held.size() >= 1100) {
          ::close(held.front());
          held.erase(held.begin());
        }
        const int fd = connect_from(kAttacker, port);
        if (fd >= 0 && ::send(fd, "GET / HTTP/1.1\r\nHost: h\r\n", 25, MSG_NOSIGNAL) > 0) held.push_back(fd);
        if (held.size() >= 1100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        break;
      }
      case made_up_accounts:
        (void)exchange(kAttacker, port,
                       "POST /v1/account HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
        break;
      case quiet: return;
    }
  }
  for (const int fd : held) ::close(fd);
}

void BM_LegitimateClient(benchmark::State& state) {
  const auto kind = static_cast<Attack>(state.range(0));
  const std::uint16_t port = service().port();
  std::atomic<bool> stop{false};
  std::thread attacker(attack, kind, port, std::cref(stop));
  std::this_thread::sleep_for(std::chrono::milliseconds(kind == quiet ? 0 : 500));  // the attack under way
  const std::string request = "GET /v1/account HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::vector<double> times;
  int answered = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    answered += exchange(kLegitimate, port, request) == 401;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  stop.store(true);
  attacker.join();
  std::sort(times.begin(), times.end());
  state.counters["answered"] = static_cast<double>(answered) / static_cast<double>(times.size());
  state.counters["p99_ms"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  state.counters["p50_ms"] = times[times.size() / 2];
}

BENCHMARK(BM_LegitimateClient)
    ->ArgName("attack")
    ->Arg(quiet)
    ->Arg(made_up_tokens)
    ->Arg(unfinished_heads)
    ->Arg(made_up_accounts)
    ->Iterations(400)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
