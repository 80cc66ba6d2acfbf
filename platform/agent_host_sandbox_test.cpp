/*
 * Checks the command line that BwrapAgentHostSandbox builds from a rule file, and the placeholder
 * files it leaves on disk. A fixture lays out a small tree in a temporary folder; each test writes
 * rules there, asks for the arguments and compares them with paths from the same tree. Bubblewrap
 * itself is not started, so the mounts are judged only as text. The last test goes one step
 * further and runs a real login shell over the placeholders.
 */
#include "platform/agent_host_sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;

class AgentHostRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, so that the paths given as parameters and the ones expected back are spelled
    // alike, without symbolic links.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "data" / "vaults");
    std::ofstream(root_ / "data" / "vaults" / "a.db") << "x";
    // An ordinary file is enough for the socket: the builder only looks at whether a path exists
    // and whether it is a folder.
    std::ofstream(root_ / "data" / "broker.sock") << "";
    std::ofstream(root_ / "v2.db") << "x";
    std::ofstream(root_ / "v3.db") << "x";
    fs::create_directories(root_ / "work");
  }
  // Returns an empty list after recording a failure, so a caller must check the size before it
  // takes a range from the result.
  std::vector<std::string> args(const std::string& rules, const std::vector<ProfileParameter>& parameters) {
    std::ofstream(root_ / "rules.sb") << rules;
    auto built = BwrapAgentHostSandbox().arguments(root_ / "rules.sb", parameters, root_ / "work", {"claude", "-p"});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? *built : std::vector<std::string>{};
  }
  std::string p(const std::string& name) const { return (root_ / name).string(); }

  tovrel::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(AgentHostRules, RulesBecomeMountsInTheirOrder) {
  // The `_*` rule needs digits after the last underscore: it matches TOVREL_VAULT_FILE_2 and
  // TOVREL_VAULT_FILE_3 but not TOVREL_VAULT_FILE, which therefore has a rule of its own.
  const std::vector<ProfileParameter> parameters{{"TOVREL_DATA_DIR", p("data")},
                                                 {"TOVREL_VAULT_FILE", p("data/vaults/a.db")},
                                                 {"TOVREL_VAULT_FILE_2", p("v2.db")},
                                                 {"TOVREL_VAULT_FILE_3", p("v3.db")},
                                                 {"TOVREL_SOCKET", p("data/broker.sock")},
                                                 {"TOVREL_CLOUD_DIR", p("missing")}};
  // The order matters: the vaults folder and the socket lie inside the data folder, so they must
  // be mounted after the rule that hides it, or its empty tmpfs would cover them.
  const auto built = args(
      "# comment\n\nread-only /\nwritable @cwd\nhide TOVREL_DATA_DIR\nhide TOVREL_VAULT_FILE\n"
      "hide TOVREL_VAULT_FILE_*\nhide TOVREL_CLOUD_DIR\nhide TOVREL_APP_BUILD\nread-only TOVREL_DATA_DIR/vaults\n"
      "reach TOVREL_SOCKET\n",
      parameters);
  const std::vector<std::string> expected{
      "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
      "--bind", p("work"), p("work"),
      "--tmpfs", p("data"),
      // The vault inside the hidden folder needs no mount of its own; the missing cloud
      // folder and the parameter that was not passed are skipped.
      "--ro-bind", "/dev/null", p("v2.db"),
      "--ro-bind", "/dev/null", p("v3.db"),
      "--ro-bind", p("data/vaults"), p("data/vaults"),
      "--bind", p("data/broker.sock"), p("data/broker.sock"),
      "--unsetenv", "TOVREL_SESSION", "--chdir", p("work"), "--", "claude", "-p"};
  EXPECT_EQ(built, expected);
}

TEST_F(AgentHostRules, ARuleFileThatCannotBeUsedIsNamed) {
  // One case for each way a line fails: no target, an unknown action, and a target with a space in
  // it. Parsing ends before parameters are looked up, so the empty parameter list plays no part.
  for (const std::string rules : {"hide\n", "conceal TOVREL_HOME\n", "hide TOVREL_HOME extra\n"}) {
    std::ofstream(root_ / "rules.sb") << rules;
    const auto built = BwrapAgentHostSandbox().arguments(root_ / "rules.sb", {}, root_ / "work", {"claude"});
    ASSERT_FALSE(built) << rules;
    EXPECT_EQ(built.error(), "line 1 of the profile `" + p("rules.sb") + "` is not a rule");
  }
  // Only the start is compared, since the rest is the file reader's own message.
  const auto missing = BwrapAgentHostSandbox().arguments(root_ / "none.sb", {}, root_ / "work", {"claude"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot read the profile `" + p("none.sb") + "`: ")) << missing.error();
}

// A guarded login place is covered read-only whether or not it existed; a missing one is
// first made as an owner-only placeholder that changes nothing at the next login.
TEST_F(AgentHostRules, GuardedPlacesAreCoveredWhetherOrNotTheyExist) {
  fs::create_directories(root_ / "home" / ".config");
  std::ofstream(root_ / "home" / ".bashrc") << "alias ll='ls -l'\n";
  struct Case {
    const char* rule;
    const char* path;
    bool folder;
    const char* text;  // what the placeholder (or the kept file) holds
  };
  // Only .bashrc exists beforehand, so its text must survive; the .ssh and systemd cases also need
  // missing parent folders made.
  const Case cases[] = {
      {"guard-file", "home/.bashrc", false, "alias ll='ls -l'\n"},
      {"guard-file", "home/.profile", false, ""},
      {"guard-file", "home/.ssh/authorized_keys", false, ""},
      {"guard-folder", "home/.config/autostart", true, nullptr},
      {"guard-folder", "home/.config/systemd/user", true, nullptr},
  };
  for (const auto& c : cases) {
    // Dropping the five characters of "home/" turns "home/.profile" into the rule target
    // "TOVREL_HOME/.profile".
    const auto built = args(std::string(c.rule) + " TOVREL_HOME/" + (std::string(c.path).substr(5)) + "\n",
                            {{"TOVREL_HOME", p("home")}});
    const std::vector<std::string> expected{"--ro-bind", p(c.path), p(c.path)};
    ASSERT_GE(built.size(), 3u) << c.path;
    EXPECT_EQ(std::vector<std::string>(built.begin(), built.begin() + 3), expected) << c.path;
    struct stat info {};
    ASSERT_EQ(::lstat(p(c.path).c_str(), &info), 0) << c.path;
    EXPECT_EQ(S_ISDIR(info.st_mode), c.folder) << c.path;
    if (c.text != nullptr) {
      std::ifstream in(p(c.path));
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text) << c.path;
    }
    // The test made .bashrc itself, with whatever mode the umask gave, so only placeholders have a
    // known mode.
    if (std::string(c.path) != "home/.bashrc") {
      EXPECT_EQ(info.st_mode & 0777, c.folder ? 0700u : 0600u) << c.path;
    }
  }
}

// With both files guarded, bash reads .bash_profile, which sources .bash_login, which sources
// .profile: one pass through the chain, so one line of output.
TEST_F(AgentHostRules, APlaceholderForBashsFirstLoginFilesStillReadsTheProfile) {
  fs::create_directories(root_ / "home");
  std::ofstream(root_ / "home" / ".profile") << "echo profile-ran\n";
  (void)args("guard-file TOVREL_HOME/.bash_profile\nguard-file TOVREL_HOME/.bash_login\n", {{"TOVREL_HOME", p("home")}});
  // A login shell with the placeholders reads the owner's .profile once, as without them.
  tovrel::testing::ScopedEnv home("HOME", p("home"));
  const auto shell = tovrel::testing::run_process("/bin/bash", {"--login", "-c", "true"});
  // Standard error is joined in so that a complaint from a placeholder's script fails the
  // comparison too.
  const std::string out = shell.out + shell.err;
  EXPECT_EQ(out, "profile-ran\n");
}

}  // namespace
}  // namespace tovrel::platform
