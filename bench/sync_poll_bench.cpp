// The sync poll that the window runs on every frame, through the real app: two listed
// vaults, "Personal" synced through the in-process relay on loopback and "Work" through a
// folder, both turned on as the settings do and settled, with either of them open and no
// relay task running. Goal: 50 us per frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/desktop_app/vault_registry.hpp"
#include "bench/screen_floor.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovrel::bench::check;
using tovrel::desktop::sync_worker::UiStatus;

constexpr std::string_view kOrigin = "http://127.0.0.1:8446";
constexpr double kGoalMicroseconds = 50;

struct TwoSyncedVaults {
  tovrel::testing::TempDir relay_dir;
  std::optional<tovrel::testing::LoopbackRelay> relay;  // outlives the app, whose rounds call it
  std::optional<tovrel::testing::DesktopHarness> h;
  std::string relay_vault, folder_vault;

  TwoSyncedVaults() {
    relay.emplace(relay_dir.path(), kOrigin);
    check(!relay->error(), "the relay starts");
    h.emplace(tovrel::testing::listed_deps());
    auto& app = h->app();

    folder_vault = open("w.db", "Work");
    auto enabled = app.sync_enable(folder_vault, h->home() / "Shared");
    // The sync thread's first round of the new vault may hold it; the owner would click again.
    for (int i = 0; i < 300 && !enabled && enabled.error().ends_with("Try again when it is done."); ++i) {
      std::this_thread::sleep_for(100ms);
      enabled = app.sync_enable(folder_vault, h->home() / "Shared");
    }
    check(enabled.has_value(), "folder sync turns on");

    relay_vault = open("v.db", "Personal");
    auto code = relay->team_code();
    check(code.has_value(), "a team code");
    check(!app.relay_enable_new(relay_vault, std::string(kOrigin), std::move(*code), "Bench Mac"), "relay sync starts");
    check(polls_until([&] { return app.sync.running.empty(); }), "relay sync turns on");
    const auto link = app.vaults.registry->sync_link(relay_vault);
    check(link && link->relay, "relay sync is on");
  }
  ~TwoSyncedVaults() { h.reset(); }

  std::string open(std::string_view file, std::string_view name) {
    const std::string id = tovrel::testing::open_unlocked(*h, h->home() / file, name);
    check(!id.empty(), "the vault opens");
    return id;
  }

  // Opens the vault unless it is open and waits until the sync thread reports it synced and no task runs,
  // so that the frames measured afterwards are the steady ones.
  void settle_open(const std::string& id, std::string_view file, std::string_view name) {
    auto& app = h->app();
    if (app.vaults.current != id) check(open(file, name) == id, "the same vault opens again");
    check(polls_until([&] {
            const auto status = app.sync.statuses.find(id);
            return app.sync.running.empty() && status != app.sync.statuses.end() && status->second.is<UiStatus::Synced>();
          }),
          "the open vault syncs");
  }

  template <class F>
  bool polls_until(F&& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      h->frame();
      h->app().poll_sync();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

void measure(benchmark::State& state, TwoSyncedVaults& v) {
  auto& app = v.h->app();
  for (auto _ : state) app.poll_sync();
  state.counters["goal_us"] = kGoalMicroseconds;
}

void BM_SyncPollRelayVaultOpen(benchmark::State& state) {
  TwoSyncedVaults v;
  v.settle_open(v.relay_vault, "v.db", "Personal");
  measure(state, v);
}
BENCHMARK(BM_SyncPollRelayVaultOpen)->Unit(benchmark::kMicrosecond);

void BM_SyncPollFolderVaultOpen(benchmark::State& state) {
  TwoSyncedVaults v;
  v.settle_open(v.folder_vault, "w.db", "Work");
  measure(state, v);
}
BENCHMARK(BM_SyncPollFolderVaultOpen)->Unit(benchmark::kMicrosecond);

}  // namespace
