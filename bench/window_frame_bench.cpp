// The unlocked window, headless through the real app, over 1,000 credentials in 100
// folders: a steady frame with the sidebar's per-frame reads, in the list of all
// credentials and in the overview (where the list draws no rows). Goal: a frame within a
// quarter of 16 ms (the "goal_ms" counter).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "desktop/ui/place.hpp"
#include "tests/support/desktop_harness.hpp"
#include "vault/testing/items_fixture.hpp"

namespace {

using namespace tovrel;
constexpr std::string_view kPassphrase = "correct horse battery staple";

struct UnlockedWindow {
  tovrel::testing::DesktopHarness h;

  UnlockedWindow(int items, int folders) {
    auto& session = h.app().session();
    if (!session.create_file((h.home() / "v.db").string(), kPassphrase) ||
        !session.unlock_checked(kPassphrase, false, 0, 2)) {
      throw std::runtime_error("cannot open the vault");
    }
    auto guard = session.unlocked();
    std::vector<std::string> uuids;
    for (int f = 0; f < folders; ++f) {
      if (auto made = (*guard)->create_folder(std::nullopt, fmt::format("Folder {}", f))) uuids.push_back(made->uuid);
    }
    for (int i = 0; i < items; ++i) {
      vault::ItemDraft d;
      d.title = fmt::format("Credential {}", i);
      d.kind = vault::CredentialKind::Login;
      d.fields.push_back(vault::testing::field("username", fmt::format("user{}@example.com", i), false));
      d.fields.push_back(vault::testing::field("password", "pw"));
      (void)(*guard)->add_in_folder(std::move(d), std::optional<std::string_view>(uuids[i % uuids.size()]));
    }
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
