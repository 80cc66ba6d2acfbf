// The built `tovrel serve --data-dir D` from the program's start to its first "/healthz"
// answer through its TLS front (trusted by the node's pin), on a data folder whose relay
// holds 100 teams, against 100 derivations of the team stores' cipher key (PBKDF2-HMAC-SHA512,
// the stores' iteration count) spread over as many threads as the hub opens teams with, in
// one run and alternating in every iteration. Each team store is keyed by a derivation when
// the relay opens it, so the derivations are the floor of the start. The node serves on the
// route "direct" in a network namespace of this program whose loopback carries a tailnet
// address, with a stand-in `tailscale` on PATH, as the node's end-to-end test runs it.
// Goal: at most 1.2 times the floor.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/http.hpp"
#include "common/pin.hpp"
#include "relay/hub/hub.hpp"
#include "relay/operator/operator_socket.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "bench/team_key_floor.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kGoal = 1.2;
constexpr int kTeams = 100;
constexpr std::string_view kTailnetAddress = "100.64.0.7";
const fs::path kTovrel = TOVREL_APP_PROGRAM;


void write_program(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

class Rig {
 public:
  Rig() { fault_ = prepare(); }
  ~Rig() {
    if (serving_ > 0) stop();
  }
  const std::string& fault() const { return fault_; }

  // Seconds from the start of `serve` to its first "/healthz" answer; the node keeps running.
  std::optional<double> start() {
    const auto began = Clock::now();
    launch();
    if (!wait_for([&] { return healthy(); })) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - began).count();
  }

  void stop() {
    tovrel::testing::run_process(kTovrel, {"serve", "--stop", "--data-dir", data_.string()}, {}, 60s);
    int status = 0;
    ::waitpid(serving_, &status, 0);
    ::close(errors_);
    serving_ = -1;
  }

 private:
  void launch() {
    auto child = tovrel::testing::spawn_piped(kTovrel, {"serve", "--data-dir", data_.string()}, environ);
    ::close(child.in);
    ::close(child.out);
    // Kept open until the node is reaped: its few progress lines fit the pipe, and a closed
    // one would end it at its first line.
    errors_ = child.err;
    serving_ = child.pid;
  }

  template <class Ready>
  bool wait_for(Ready&& ready) {
    const auto began = Clock::now();
    while (!ready()) {
      if (Clock::now() - began > 120s || ::waitpid(serving_, nullptr, WNOHANG) != 0) {
        fault_ = "the node did not start";
        return false;
      }
      // The front is not listening yet: a refused connection comes back at once.
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::string prepare() {
    if (::unshare(CLONE_NEWNET) != 0) return "no network namespace of our own";
    if (tovrel::testing::run_process("/usr/sbin/ip", {"link", "set", "lo", "up"}).exit_status != 0 ||
        tovrel::testing::run_process("/usr/sbin/ip",
                                     {"addr", "add", fmt::format("{}/32", kTailnetAddress), "dev", "lo"})
                .exit_status != 0) {
      return "the tailnet address cannot be put on loopback";
    }
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "home");
    write_program(dir_.path() / "bin" / "tailscale",
                  fmt::format("echo '{{\"BackendState\":\"Running\",\"Self\":{{\"DNSName\":\"node.example.ts.net.\","
                              "\"TailscaleIPs\":[\"{}\"]}}}}'\n",
                              kTailnetAddress));
    ::setenv("PATH", (dir_.path() / "bin").string().append(":").append(std::getenv("PATH")).c_str(), 1);
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    auto up = tovrel::testing::run_process(
        kTovrel, {"up", "--no-service", "--no-push", "--port", std::to_string(port_), "--data-dir", data_.string()});
    if (up.exit_status != 0) return "up failed: " + up.err;
    launch();
    if (!wait_for([&] { return fs::exists(data_ / "state.json"); })) return fault_;
    std::ifstream in(data_ / "state.json");
    auto pin = tovrel::net::pin::parse(json::parse(in)["pin"].get<std::string>());
    if (!pin) return "the state file has no pin";
    pin_ = *pin;
    for (int i = 0; i < kTeams; ++i) {
      if (auto made = make_team(i); !made.empty()) return made;
    }
    stop();
    return {};
  }

  // A team made as its owner makes one: a code from the operator socket, then POST /v1/teams.
  std::string make_team(int n) {
    auto code = tovrel_relay::server::operator_commands::send(data_ / "relay" / "admin.sock",
                                                              tovrel_relay::server::operator_commands::TeamCode{1});
    if (!code) return code.error().message;
    const auto key = *tovrel::crypto::P256Key::generate();
    const std::string body = json{{"code", (*code)["code"]},
                                  {"team", fmt::format("Team {}", n)},
                                  {"owner", "ada"},
                                  {"device_name", "laptop"},
                                  {"public_key", tovrel::codec::base64url_encode(key.public_key())}}
                                 .dump();
    tovrel::http::HttpRequest request;
    request.method = tovrel::http::HttpMethod::Post;
    request.path = "/v1/teams";
    request.body.emplace(tovrel::http::BodyKind::Json, tovrel::SecretBytes(std::string_view(body)));
    auto answer = over_tls(std::move(request));
    if (!answer || answer->status != 200) return "a team could not be made";
    return {};
  }

  std::optional<tovrel::http::HttpResponse> over_tls(tovrel::http::HttpRequest request) const {
    auto client = tovrel::http::TlsClient::pinned(pin_);
    auto dest = tovrel::http::parse_destination(fmt::format("https://{}:{}", kTailnetAddress, port_));
    if (!client || !dest) return std::nullopt;
    auto answer = tovrel::http::send_with(*dest, request, tovrel::http::Clock::now() + 20s, &*client);
    if (!answer) return std::nullopt;
    return std::move(*answer);
  }

  bool healthy() const {
    tovrel::http::HttpRequest request;
    request.path = "/healthz";
    auto answer = over_tls(std::move(request));
    return answer && answer->status == 200;
  }

  tovrel::testing::TempDir dir_;
  fs::path data_ = dir_.path() / "node";
  std::uint16_t port_ = tovrel::testing::free_port();
  tovrel::net::pin::Pin pin_;
  int serving_ = -1;
  int errors_ = -1;
  std::string fault_;
};

void BM_ServeStartWithHundredTeams(benchmark::State& state) {
  static Rig rig;
  if (!rig.fault().empty()) return state.SkipWithError(rig.fault().c_str());
  double start = 0, floor = 0;
  for (auto _ : state) {
    auto seconds = rig.start();
    if (!seconds) return state.SkipWithError(rig.fault().c_str());
    rig.stop();
    const auto floor_began = Clock::now();
    tovrel::bench::derive_team_keys(kTeams);
    floor += std::chrono::duration<double>(Clock::now() - floor_began).count();
    start += *seconds;
    state.SetIterationTime(*seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["start_ms"] = start / n * 1e3;
  state.counters["derivations_ms"] = floor / n * 1e3;
  state.counters["ratio"] = start / floor;
  state.counters["goal"] = kGoal;
}
BENCHMARK(BM_ServeStartWithHundredTeams)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
