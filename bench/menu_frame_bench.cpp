// The window's whole frame of the real app headless with 1,000 credentials in two folders,
// one folder chosen and 200 of its credentials selected: the frame in which the menu bar
// learns whether the folder and the selection still exist. Goal: the menu's part reads the
// vault only when the vault changed, so the frame costs about what the same frame without
// a selection does (the second benchmark).
#include <benchmark/benchmark.h>

#include "bench/screen_floor.hpp"
#include "desktop/ui/folders/folder_tree.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"

namespace {

using namespace tovrel;

constexpr int kCredentials = 1000;
constexpr std::size_t kSelected = 200;

struct Selection {
  tovrel::testing::DesktopHarness h;

  explicit Selection(std::size_t selected) {
    bench::check(tovrel::testing::open_new_vault(h) != nullptr, "open the vault");
    (void)tovrel::testing::add_logins(h, kCredentials, 2);
    const auto tree = desktop::ui::folders::FolderTree::load_or_empty(h.app().session());
    bench::check(!tree.folders.empty(), "make the folders");
    const std::string folder = tree.folders.front().uuid;
    h.app().place() = desktop::CredentialList{folder};
    for (const auto& [item, in] : tree.item_folders) {
      if (h.app().ui_state().multi_selection.size() == selected) break;
      if (in == folder) h.app().ui_state().multi_selection.insert(static_cast<std::int64_t>(item));
    }
    bench::check(h.app().ui_state().multi_selection.size() == selected, "select the credentials");
    h.ui_frames(3);
  }
};

void BM_FrameWithTwoHundredSelected(benchmark::State& state) {
  Selection s(kSelected);
  for (auto _ : state) s.h.ui_frame();
}
BENCHMARK(BM_FrameWithTwoHundredSelected)->Unit(benchmark::kMicrosecond);

void BM_FrameWithNoneSelected(benchmark::State& state) {
  Selection s(0);
  for (auto _ : state) s.h.ui_frame();
}
BENCHMARK(BM_FrameWithNoneSelected)->Unit(benchmark::kMicrosecond);

}  // namespace
