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
      {{"--notify-check"}, Mode::CommandLine, {"--notify-check"}},
      {{"--notify-check", "a"}, Mode::NotifyCheck, {"a"}},
      {{"--notify-check", "a", "b"}, Mode::CommandLine, {"--notify-check", "a", "b"}},
      {{"status"}, Mode::CommandLine, {"status"}},
  };
  for (const auto& c : cases) {
    const ModeChoice got = choose_mode(c.args);
    EXPECT_EQ(got.mode, c.mode) << testing::PrintToString(c.args);
    EXPECT_EQ(got.args, c.passed) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tovrel_app
