// tovrel-browser-guard started from the app tree as its callers start it: by exit status and
// one line it says whether the caller's browser passes.
#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel {
namespace {

const std::filesystem::path kGuard = std::filesystem::path(TOVREL_APP_MACOS_DIR) / "tovrel-browser-guard";
constexpr std::string_view kUsage = "tovrel-browser-guard: usage: tovrel-browser-guard browser-parent|socket-peer\n";

TEST(BrowserGuardProgram, OnlyTheHostOfThisAppTreeWithAKnownBrowserPasses) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, std::string(kUsage)},
      {{"browser-parent", "socket-peer"}, std::string(kUsage)},
      {{"check"}, "tovrel-browser-guard: refused: unknown check\n"},
      // This test is the parent: not the host, and not the app.
      {{"browser-parent"}, "tovrel-browser-guard: refused: the code does not satisfy the requirement\n"},
      {{"socket-peer"}, "tovrel-browser-guard: refused: the code does not satisfy the requirement\n"},
  };
  for (const auto& c : cases) {
    const auto result = testing::run_process(kGuard, c.args);
    EXPECT_EQ(result.exit_status, 1) << c.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(BrowserGuardProgram, AGuardCopiedOutOfTheAppTreeRefusesFirst) {
  testing::TempDir dir;
  const auto copy = dir / "tovrel-browser-guard";
  std::filesystem::copy_file(kGuard, copy);
  const auto result = testing::run_process(copy, {"check"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "tovrel-browser-guard: refused: the guard has no team or is not in Tovrel.app\n");
}

}  // namespace
}  // namespace tovrel
