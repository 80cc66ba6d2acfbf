// The unlocked window, headless through the real app, over 1,000 credentials in 100
// folders: a steady frame with the sidebar's per-frame reads, in the list of all
// credentials and in the overview (where the list draws no rows). Goal: a frame within a
// quarter of 16 ms (the "goal_ms" counter).
#include <benchmark/benchmark.h>

#include "bench/screen_floor.hpp"
#include "desktop/ui/place.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"

namespace {

using namespace tovrel;

struct UnlockedWindow {
  tovrel::testing::DesktopHarness h;

  UnlockedWindow(int items, int folders) {
    bench::check(tovrel::testing::open_new_vault(h) != nullptr, "open the vault");
    tovrel::testing::add_logins(h, items, folders);
  }
};

void frames(benchmark::State& state, desktop::Place place) {
  UnlockedWindow w(1000, 100);
  w.h.app().place() = std::move(place);
  w.h.ui_frames(3);
  for (auto _ : state) w.h.ui_frame();
  state.counters["goal_ms"] = 4.0;
}

void BM_UnlockedWindowAllCredentials(benchmark::State& state) { frames(state, desktop::CredentialList{}); }
BENCHMARK(BM_UnlockedWindowAllCredentials)->Unit(benchmark::kMillisecond);

void BM_UnlockedWindowOverview(benchmark::State& state) { frames(state, desktop::Overview{}); }
BENCHMARK(BM_UnlockedWindowOverview)->Unit(benchmark::kMillisecond);

}  // namespace
