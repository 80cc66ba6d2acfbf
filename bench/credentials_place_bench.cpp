// The credentials place as the window draws it, headless through the real app: a steady
// frame over 1,000 credentials in 100 folders with a login shown and its history open,
// against the same kit rows drawn from prepared data (goal: within 1.3 times); and, over
// 10,000 credentials, the frame after the search text changed against that search alone
// (goal: within 1.5 times). The *AgainstFloor benchmarks run both in one run and report
// the ratio; the others time each side alone.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/floor.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/focus/focus.hpp"
#include "desktop/ui/kit/rows.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"
#include "bench/screen_floor.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"
#include "vault/testing/items_fixture.hpp"

namespace {

using namespace tovrel;

struct Place {
  tovrel::testing::DesktopHarness h;
  std::uint64_t first = 0;

  explicit Place(int items, int folders) {
    bench::check(tovrel::testing::open_new_vault(h) != nullptr, "open the vault");
    first = tovrel::testing::add_logins(h, items, folders);
  }
};

void BM_CredentialsPlaceFrame(benchmark::State& state) {
  Place p(1000, 100);
  p.h.app().selected_item() = std::to_string(p.first);
  p.h.app().ui_state().set_expanded(fmt::format("credential-history-{}", p.first), true);
  p.h.ui_frames(2);
  for (auto _ : state) p.h.ui_frame();
}
BENCHMARK(BM_CredentialsPlaceFrame)->Unit(benchmark::kMillisecond);

void BM_PreparedRows(benchmark::State& state) {
  desktop::ui::kit::testing::HeadlessUi ui;
  std::vector<desktop::ui::kit::ListEntry> rows;
  for (int i = 0; i < 1000; ++i) {
    desktop::ui::kit::ListEntry e;
    e.title = fmt::format("Credential {}", i);
    e.subtitle = fmt::format("user{}@example.com", i);
    rows.push_back(std::move(e));
  }
  desktop::ui::focus::FocusState fs;
  for (auto _ : state) {
    ui.frame([&] {
      desktop::ui::focus::begin_frame(fs);
      desktop::ui::columns::detail_body("bench-rows", [&] {
        for (const auto& e : rows) (void)desktop::ui::kit::list_row(e);
      });
      desktop::ui::focus::end_frame(fs);
    });
  }
}
BENCHMARK(BM_PreparedRows)->Unit(benchmark::kMillisecond);

void BM_FrameAfterSearchKeystroke(benchmark::State& state) {
  Place p(10000, 0);
  p.h.ui_frames(2);
  int n = 0;
  for (auto _ : state) {
    p.h.app().search_text() = fmt::format("user{}", n++ % 10000);
    p.h.ui_frame();
  }
}
BENCHMARK(BM_FrameAfterSearchKeystroke)->Unit(benchmark::kMillisecond);

void BM_SearchAlone(benchmark::State& state) {
  Place p(10000, 0);
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(p.h.app().session().search(fmt::format("user{}", n++ % 10000)));
}
BENCHMARK(BM_SearchAlone)->Unit(benchmark::kMillisecond);

struct PreparedRows {
  desktop::ui::kit::testing::HeadlessUi ui;
  std::vector<desktop::ui::kit::ListEntry> rows;
  desktop::ui::focus::FocusState fs;
  PreparedRows() {
    for (int i = 0; i < 1000; ++i) {
      desktop::ui::kit::ListEntry e;
      e.title = fmt::format("Credential {}", i);
      e.subtitle = fmt::format("user{}@example.com", i);
      rows.push_back(std::move(e));
    }
  }
  void frame() {
    ui.frame([&] {
      desktop::ui::focus::begin_frame(fs);
      desktop::ui::columns::detail_body("bench-rows", [&] {
        for (const auto& e : rows) (void)desktop::ui::kit::list_row(e);
      });
      desktop::ui::focus::end_frame(fs);
    });
  }
};

void BM_CredentialsPlaceFrameAgainstFloor(benchmark::State& state) {
  Place p(1000, 100);
  p.h.app().selected_item() = std::to_string(p.first);
  p.h.app().ui_state().set_expanded(fmt::format("credential-history-{}", p.first), true);
  p.h.ui_frames(2);
  PreparedRows floor;
  bench::against_floor(state, 1.3, [&] { p.h.ui_frame(); }, [&] { floor.frame(); });
}
BENCHMARK(BM_CredentialsPlaceFrameAgainstFloor)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SearchKeystrokeAgainstFloor(benchmark::State& state) {
  Place p(10000, 0);
  p.h.ui_frames(2);
  // Texts of two digits each find 111 credentials ("user10" finds user10, user100 to user109
  // and user1000 to user1099); the frame and the floor take turns over them, so that the
  // session's cache of its last few searches answers neither.
  int n = 0;
  bench::against_floor(
      state, 1.5,
      [&] {
        p.h.app().search_text() = fmt::format("user{}", 10 + (2 * n) % 90);
        p.h.ui_frame();
      },
      [&] { benchmark::DoNotOptimize(p.h.app().session().search(fmt::format("user{}", 10 + (2 * n++ + 1) % 90))); });
}
BENCHMARK(BM_SearchKeystrokeAgainstFloor)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
