// The relay's start with 100 teams, up to its first "/healthz" answer, against 100 key
// derivations of the team stores' cipher (PBKDF2-HMAC-SHA512, the stores' iteration count)
// spread over as many threads as the hub opens teams with, in one run and alternating in
// every iteration. Each team store is keyed by a derivation when it opens, so the
// derivations are the floor of the start. Goal: at most 1.2 times the floor.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/hub/hub.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/serving/relay.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"
#include "bench/team_key_floor.hpp"

namespace tovrel_relay::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.2;
constexpr int kTeams = 100;

config::RelayConfig settings(const std::filesystem::path& dir) {
  config::RelayConfig config;
  config.data_dir = dir / "relay";
  config.backups_dir = dir / "backups";
  config.public_url = "http://127.0.0.1:8444";
  config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
  config.listen = tovrel::io::SocketAddr::loopback_v4(0);
  return config;
}


bool healthy(std::uint16_t port) {
  auto socket = tovrel::io::connect_tcp(tovrel::io::SocketAddr::loopback_v4(port), 1000ms);
  if (!socket) return false;
  plainhttp::testing::RawClient client(port);
  if (!client.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8444\r\n\r\n")) return false;
  auto answer = client.answer();
  return answer && answer->status_line == "HTTP/1.1 200 OK";
}

void BM_StartWithHundredTeams(benchmark::State& state) {
  tovrel::testing::TempDir dir;
  const auto config = settings(dir.path());
  if (!Relay::init_empty(config)) return state.SkipWithError("the relay's folder cannot be made");
  const std::vector<std::uint8_t> owner(65, 4);
  for (int i = 0; i < kTeams; ++i) {
    if (auto team = testing::team_from_code(config, owner); !team) return state.SkipWithError(team.error().message.c_str());
  }
  double start = 0, floor = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    auto relay = Relay::start(settings(dir.path()), {});
    if (!relay) return state.SkipWithError(relay.error().message.c_str());
    if (!healthy(relay->main_addr().port())) return state.SkipWithError("/healthz did not answer");
    const double s = std::chrono::duration<double>(Clock::now() - began).count();
    relay->stop();
    const auto floor_began = Clock::now();
    tovrel::bench::derive_team_keys(kTeams);
    floor += std::chrono::duration<double>(Clock::now() - floor_began).count();
    start += s;
    state.SetIterationTime(s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["start_ms"] = start / n * 1e3;
  state.counters["derivations_ms"] = floor / n * 1e3;
  state.counters["ratio"] = start / floor;
  state.counters["goal"] = kGoal;
}
BENCHMARK(BM_StartWithHundredTeams)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrel_relay::server
