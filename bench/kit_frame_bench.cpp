// A headless frame (NewFrame to Render) of a kit page with 1,000 list rows in a detail body,
// with the focus chain and the accessibility list on, against a bare ImGui frame of 1,000
// text rows in a child window. Goal: the kit frame within 1.5 times the bare one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/focus/focus.hpp"
#include "desktop/ui/kit/rows.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"

namespace {

using namespace tovrel::desktop::ui;

constexpr int rows = 1000;

std::vector<kit::ListEntry> entries() {
  std::vector<kit::ListEntry> out;
  for (int i = 0; i < rows; ++i) {
    kit::ListEntry e;
    e.title = fmt::format("Credential {}", i);
    e.subtitle = fmt::format("user{}@example.com", i);
    e.tile = kit::Tile::letter_of(kit::agent_color(e.title), e.title);
    out.push_back(std::move(e));
  }
  return out;
}

struct KitPage {
  std::vector<kit::ListEntry> list = entries();
  focus::FocusState fs;
  void operator()() {
    focus::begin_frame(fs);
    columns::detail_body("bench-list", [&] {
      for (const auto& e : list) (void)kit::list_row(e);
    });
    focus::end_frame(fs);
  }
};

struct BarePage {
  std::vector<std::string> titles;
  BarePage() {
    for (int i = 0; i < rows; ++i) titles.push_back(fmt::format("Credential {}", i));
  }
  void operator()() {
    ImGui::BeginChild("bare-list", ImGui::GetContentRegionAvail());
    for (const auto& t : titles) ImGui::TextUnformatted(t.c_str());
    ImGui::EndChild();
  }
};

// The bare frame skips the kit's per-frame steps too.
void bare_frame(const std::function<void()>& draw) {
  ImGui::NewFrame();
  const ImGuiViewport* v = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(v->Pos);
  ImGui::SetNextWindowSize(v->Size);
  ImGui::Begin("bare", nullptr, ImGuiWindowFlags_NoDecoration);
  draw();
  ImGui::End();
  ImGui::Render();
}

void BM_KitListPage(benchmark::State& state) {
  kit::testing::HeadlessUi ui;
  KitPage page;
  for (auto _ : state) ui.frame(std::ref(page));
}
BENCHMARK(BM_KitListPage)->Unit(benchmark::kMicrosecond);

void BM_BareImGuiList(benchmark::State& state) {
  kit::testing::HeadlessUi ui;
  BarePage page;
  for (auto _ : state) bare_frame(std::ref(page));
}
BENCHMARK(BM_BareImGuiList)->Unit(benchmark::kMicrosecond);

// Both in one run, alternating, with their ratio as a counter.
void BM_KitOverBareRatio(benchmark::State& state) {
  kit::testing::HeadlessUi ui;
  KitPage kit_page;
  BarePage bare_page;
  using clock = std::chrono::steady_clock;
  clock::duration kit_time{}, bare_time{};
  for (auto _ : state) {
    auto t0 = clock::now();
    ui.frame(std::ref(kit_page));
    auto t1 = clock::now();
    bare_frame(std::ref(bare_page));
    auto t2 = clock::now();
    kit_time += t1 - t0;
    bare_time += t2 - t1;
  }
  state.counters["kit_over_bare"] =
      std::chrono::duration<double>(kit_time).count() / std::max(std::chrono::duration<double>(bare_time).count(), 1e-12);
}
BENCHMARK(BM_KitOverBareRatio)->Unit(benchmark::kMicrosecond);

}  // namespace
