#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

const std::filesystem::path kTovrel = std::filesystem::path(TOVREL_BIN_DIR) / "tovrel";

TEST(ProgramModes, ModesNotInThisBuildSayItAndExitWithTwo) {
  tovrel::testing::TempHome home;
  const std::vector<std::vector<std::string>> arg_lists = {{"serve"}, {"up", "--x"}, {"--smoke-test"}};
  for (const auto& args : arg_lists) {
    const auto r = tovrel::testing::run_process(kTovrel, args);
    EXPECT_EQ(r.exit_status, 2) << args.front();
    EXPECT_NE(r.err.find("this build does not have"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(ProgramModes, EachModeWordReachesItsEntry) {
  tovrel::testing::TempHome home;
  const auto owner = tovrel::testing::run_process(kTovrel, {"owner"});
  EXPECT_EQ(owner.exit_status, 0);
  EXPECT_TRUE(owner.out.starts_with("Usage: tovrel owner <create|unlock|"));

  const auto status = tovrel::testing::run_process(kTovrel, {"status"});
  EXPECT_EQ(status.exit_status, 1);
  EXPECT_NE(status.err.find("Cannot connect to the Tovrel owner socket"), std::string::npos) << status.err;

  const auto not_text = tovrel::testing::run_process(kTovrel, {"owner", "list", "\xff.db"});
  EXPECT_EQ(not_text.exit_status, 2);
  EXPECT_EQ(not_text.err, "tovrel: an argument is not UTF-8 text, so Tovrel does not start.\n");

  const auto unknown = tovrel::testing::run_process(kTovrel, {"Up"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("Up is not a Tovrel command."), std::string::npos) << unknown.err;
}

}  // namespace
