// tovrel-browser-guard started from the app tree as its callers start it: by exit status and
// one line it says whether the caller's browser passes.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/e2e/app_tree.hpp"
#include "tests/e2e/known_browser.hpp"
#include "tests/support/fake_line_socket.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kGuard = std::filesystem::path(TOVREL_APP_MACOS_DIR) / "tovrel-browser-guard";
using testing::kBrowserHost;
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

using testing::KnownBrowserStandIn;

TEST(BrowserGuardProgram, AKnownBrowserThroughTheHostOfThisAppTreePasses) {
  if (!KnownBrowserStandIn::available()) GTEST_SKIP() << "no private mount namespace for the stand-in browser";
  constexpr std::string_view kAppAnswer = R"({"ok":true,"code":"ok","message":"","data":{"type":"none"}})";
  testing::TempDir profiles;
  struct Case {
    std::string name;
    std::vector<std::string> browser_args;
    bool passes;
  };
  const Case cases[] = {
      {"a plain start", {}, true},
      // An instance the guard can describe is left to the app to decide about.
      {"an unpacked extension with its profile", {"--load-extension=/x", "--user-data-dir=" + profiles.path().string()},
       true},
      {"an unpacked extension with a profile that does not exist",
       {"--load-extension=/x", "--user-data-dir=" + (profiles / "none").string()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeLineSocket app(testing::FakeLineSocket::reply(std::string(kAppAnswer)));
    KnownBrowserStandIn browser(kBrowserHost, app.path(), c.browser_args);
    browser.send(R"({"cmd":"fill","trusted_gesture":true})");
    const auto answer = browser.answer();
    ASSERT_TRUE(answer);
    if (c.passes) {
      // The guard said "ok" (or named the instance), so the host vouches for the gesture.
      EXPECT_EQ(*answer, kAppAnswer);
      ASSERT_TRUE(app.wait_lines(1));
      EXPECT_EQ(app.lines()[0], R"({"cmd":"fill","trusted_gesture":true,"owner_window_host":1})");
    } else {
      EXPECT_EQ(json::Json::parse(*answer)["code"], "unsupported");
      EXPECT_TRUE(app.lines().empty());
    }
    EXPECT_EQ(browser.close(), 0);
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
