#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

const std::filesystem::path kTovrel = std::filesystem::path(TOVREL_BIN_DIR) / "tovrel";

TEST(ProgramModes, ModesNotInThisBuildSayItAndExitWithTwo) {
  tovrel::testing::TempHome home;
  const std::vector<std::vector<std::string>> arg_lists = {{"owner"}, {"serve"}, {"status"}, {"--smoke-test"}};
  for (const auto& args : arg_lists) {
    const auto r = tovrel::testing::run_process(kTovrel, args);
    EXPECT_EQ(r.exit_status, 2) << args.front();
    EXPECT_NE(r.err.find("this build does not have"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
