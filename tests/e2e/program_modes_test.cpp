/*
 * Runs the built program with different first words and checks from exit status and output which
 * part of it answered. Every run gets a temporary home, so no vault or running app of the person
 * is touched. Refused words are told apart by their status and by the text on standard error. The
 * smoke test must also leave its home and temporary directory empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/app_tree.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tovrel::testing::kTovrel;

// The node words reach the node commands: a wrong option is their usage error, and a wrong
// team command is the team command line's.
TEST(ProgramModes, NodeWordsReachTheNodeCommands) {
  // It must live until the last run, since the child processes take their home from this
  // environment.
  tovrel::testing::TempHome home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"up", "--x"}, 2, "Unknown option --x"},
      {{"team", "lis"}, 2, "tovrel team: Unknown command `lis`."},
  };
  for (const auto& c : cases) {
    const auto r = tovrel::testing::run_process(kTovrel, c.args);
    EXPECT_EQ(r.exit_status, c.status) << c.args.front() << ": " << r.err;
    // Only a part of the message is looked for, so the text around it may change freely.
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST(ProgramModes, SmokeTestPassesOnAFreshHomeWithItsTwoLines) {
  tovrel::testing::TempHome home;
  tovrel::testing::TempDir tmp;
  // TMPDIR points at a directory of the test's own, so that files left behind there can be seen at
  // the end.
  tovrel::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const auto r = tovrel::testing::run_process(kTovrel, {"--smoke-test"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  // Standard error holds the two outcome lines and nothing else: the steps of the round
  // trip's owner window are not the person's to read.
  std::vector<std::string> lines;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "smoke-test: desktop model check passed. This check does not open a window.");
  EXPECT_EQ(lines[1], "smoke-test: owner vault round trip passed. No real credentials were used.");
  // getline gives the same two lines with or without a last newline, so the ending is checked
  // apart.
  EXPECT_TRUE(r.err.ends_with("\n"));
  EXPECT_EQ(r.err.find("smoke-vault-"), std::string::npos);
  EXPECT_EQ(r.err.find("smk_"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(ProgramModes, EachModeWordReachesItsEntry) {
  tovrel::testing::TempHome home;
  const auto owner = tovrel::testing::run_process(kTovrel, {"owner"});
  EXPECT_EQ(owner.exit_status, 0);
  EXPECT_TRUE(owner.out.starts_with("Usage: tovrel owner <create|unlock|"));

  // No app runs in this new home, so the command is recognised but finds no owner socket to
  // connect to.
  const auto status = tovrel::testing::run_process(kTovrel, {"status"});
  EXPECT_EQ(status.exit_status, 1);
  EXPECT_NE(status.err.find("Cannot connect to the Tovrel owner socket"), std::string::npos) << status.err;

  // The byte 0xff occurs in no UTF-8 text. The error starts with "tovrel:" and not "tovrel
  // owner:", and the status is 2.
  const auto not_text = tovrel::testing::run_process(kTovrel, {"owner", "list", "\xff.db"});
  EXPECT_EQ(not_text.exit_status, 2);
  EXPECT_EQ(not_text.err, "tovrel: an argument is not UTF-8 text, so Tovrel does not start.\n");

  // Command words are case-sensitive: `up` is a node command, "Up" is none.
  const auto unknown = tovrel::testing::run_process(kTovrel, {"Up"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("Up is not a Tovrel command."), std::string::npos) << unknown.err;
}

}  // namespace
