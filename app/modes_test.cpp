/*
 * Checks the two decisions made before a mode runs: which mode the arguments select, and whether
 * the program starts again by its canonical path. Both are tested through functions that only
 * return a value, so no mode is entered and nothing is executed.
 */
#include "app/modes.hpp"

#include <gtest/gtest.h>

namespace tovrel_app {
namespace {

struct Case {
  std::vector<std::string> args;
  Mode mode;
  std::vector<std::string> passed;
};

TEST(ChooseMode, ModeWordsAreExactAndPassTheirArguments) {
  // A lone `--smoke-test` selects the self test, but an extra argument sends the whole list to the
  // command line. `--notify-check` keeps any number of arguments here, because `run_mode` checks
  // the count.
  const std::vector<Case> cases = {
      {{}, Mode::Window, {}},
      {{"owner"}, Mode::Owner, {}},
      {{"owner", "unlock", "x"}, Mode::Owner, {"unlock", "x"}},
      {{"serve", "--port", "1"}, Mode::Node, {"serve", "--port", "1"}},
      {{"pair"}, Mode::Node, {"pair"}},
      {{"team", "ls"}, Mode::Node, {"team", "ls"}},
      {{"up"}, Mode::Node, {"up"}},
      {{"Up"}, Mode::CommandLine, {"Up"}},
      {{"upx"}, Mode::CommandLine, {"upx"}},
      {{"--up"}, Mode::CommandLine, {"--up"}},
      {{"--smoke-test"}, Mode::SmokeTest, {}},
      {{"--smoke-test", "x"}, Mode::CommandLine, {"--smoke-test", "x"}},
      {{"--notify-check"}, Mode::NotifyCheck, {}},
      {{"--notify-check", "a"}, Mode::NotifyCheck, {"a"}},
      {{"--notify-check", "a", "b"}, Mode::NotifyCheck, {"a", "b"}},
      {{"status"}, Mode::CommandLine, {"status"}},
      {{"status", "--json", "--data-dir", "/srv/node"}, Mode::Node, {"status", "--json", "--data-dir", "/srv/node"}},
      {{"doctor"}, Mode::Node, {"doctor"}},
      {{"uninstall"}, Mode::Node, {"uninstall"}},
  };
  for (const auto& c : cases) {
    const ModeChoice got = choose_mode(c.args);
    EXPECT_EQ(got.mode, c.mode) << testing::PrintToString(c.args);
    EXPECT_EQ(got.args, c.passed) << testing::PrintToString(c.args);
  }
}


TEST(ReexecTarget, OnlyANameThatIsNotAnAbsolutePathStartsAgainByTheCanonicalPath) {
  const auto self = std::filesystem::canonical("/proc/self/exe");
  // Only the leading slash counts, so this path need not exist.
  EXPECT_EQ(reexec_target("/usr/lib/tovrel/Tovrel.app/Contents/MacOS/tovrel"), std::nullopt);
  EXPECT_EQ(reexec_target(self.string()), std::nullopt);
  // The empty name has no leading slash either and so gets the canonical path.
  for (const std::string_view name : {"tovrel", "./tovrel", "bin/../tovrel", ""}) {
    EXPECT_EQ(reexec_target(name), self) << name;
  }
}

}  // namespace
}  // namespace tovrel_app
