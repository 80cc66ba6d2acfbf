// `tovrel team me` from the program's start to its answer, against curl making the same
// request (GET "/v1/me" with the same member token) to the same relay, in one run and
// alternating in every iteration. The relay runs in-process on loopback with one team; the
// program is the build's installed tree, with a private HOME and XDG_CONFIG_HOME.
// Goal: at most 1.5 times curl.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "relay/serving/relay.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovrel::testing::ScopedEnv;

// Only reported beside the measured ratio; a slower run does not fail the benchmark.
constexpr double kGoal = 1.5;

class Rig {
 public:
  // The member initialisers have run by now, so start() can already use the folder, the port and
  // the origin.
  Rig() { fault_ = start(); }
  ~Rig() {
    if (relay_) relay_->stop();
  }
  // Empty means the relay is up. A failed run in time() also sets it, and the benchmark checks it
  // before measuring.
  const std::string& fault() const { return fault_; }

  // Seconds of one run of `program` with `args`, or none when it failed.
  std::optional<double> time(const fs::path& program, const std::vector<std::string>& args) {
    // The span covers starting the process, its work and run_process's own cost, which falls on
    // both programs alike.
    const auto began = Clock::now();
    auto result = tovrel::testing::run_process(program, args, {}, std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (result.exit_status != 0) {
      fault_ = program.string() + " failed: " + result.err;
      return std::nullopt;
    }
    return seconds;
  }
  const std::string& token() const { return token_; }
  const std::string& origin() const { return origin_; }

 private:
  // Returns what went wrong, or an empty string once the relay is running.
  std::string start() {
    if (::access("/usr/bin/curl", X_OK) != 0) return "curl is not installed (Debian package curl)";
    config::RelayConfig config;
    config.data_dir = dir_.path() / "relay";
    config.backups_dir = dir_.path() / "backups";
    config.public_url = origin_;
    config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = tovrel::io::SocketAddr::loopback_v4(port_);
    // The order matters: the relay's folder is made first, the team is created in it, and only
    // then does the relay start, taking config by move.
    if (!Relay::init_empty(config)) return "the relay's folder cannot be made";
    auto team = testing::make_team(config);
    if (!team) return team.error().message;
    token_ = team->manager_token;
    auto relay = Relay::start(std::move(config), {});
    if (!relay) return relay.error().message;
    relay_.emplace(std::move(*relay));
    return {};
  }

  // Declared before relay_, so it is destroyed after it and the relay's folder outlasts the relay.
  tovrel::testing::TempDir dir_;
  std::uint16_t port_ = tovrel::testing::free_port();
  // Built from port_, which therefore has to be declared above it.
  std::string origin_ = "http://127.0.0.1:" + std::to_string(port_);
  std::string fault_;
  std::string token_;
  std::optional<RunningRelay> relay_;
};

std::unique_ptr<Rig> the_rig;

void BM_TeamMeAgainstCurl(benchmark::State& state) {
  // Built on first use, so a run whose filter leaves this benchmark out starts no relay.
  if (!the_rig) the_rig = std::make_unique<Rig>();
  Rig& r = *the_rig;
  if (!r.fault().empty()) return state.SkipWithError(r.fault().c_str());
  tovrel::testing::TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / "config").string());
  ScopedEnv url("TOVREL_RELAY_URL", r.origin());
  ScopedEnv token("TOVREL_TEAM_TOKEN", r.token());
  ScopedEnv no_team("TOVREL_TEAM", std::nullopt);
  ScopedEnv no_store("TOVREL_TEAM_KEY_STORE", std::nullopt);
  // With --fail an HTTP error status gives a non-zero exit, so time() reports a refused request
  // instead of timing it; -sS hides the progress meter but keeps the error text.
  const std::vector<std::string> curl{"-sS", "--fail", "-o", "/dev/null", "-H", "Authorization: Bearer " + r.token(),
                                      r.origin() + "/v1/me"};
  double team = 0, floor = 0;
  for (auto _ : state) {
    // Running the two back to back in each iteration spreads slow changes in the machine's load
    // over both sums.
    auto t = r.time(TOVREL_APP_PROGRAM, {"team", "me"});
    auto c = r.time("/usr/bin/curl", curl);
    if (!t || !c) return state.SkipWithError(r.fault().c_str());
    // Only the program's time becomes the benchmark's own figure; curl's appears in the counters
    // alone.
    state.SetIterationTime(*t);
    team += *t;
    floor += *c;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["team_ms"] = team / n * 1e3;
  state.counters["curl_ms"] = floor / n * 1e3;
  // A ratio of sums, not a mean of ratios: 1.5 s against 1.2 s over the 30 iterations gives 1.25,
  // with means of 50 ms and 40 ms.
  state.counters["ratio"] = team / floor;
  state.counters["goal"] = kGoal;
}
BENCHMARK(BM_TeamMeAgainstCurl)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrel_relay::server

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Stops the relay and removes its folder while main still runs, rather than during the
  // destruction of statics.
  tovrel_relay::server::the_rig.reset();
  benchmark::Shutdown();
  return 0;
}
