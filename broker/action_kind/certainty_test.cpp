/*
 * Checks classify_certain with tables of argument vectors and the kind, or lack of one, that each
 * must give. The tests follow the order of its stages: the words before the program, refused
 * arguments, the rules for each tool, SQL, and last the influence of the report. expect_certainty
 * runs each table, with an empty report unless a test passes one.
 */
#include "broker/action_kind/certainty.hpp"

#include <gtest/gtest.h>

#include "broker/action_kind/test_words.hpp"

namespace tovrel::broker::action_kind {
namespace {

constexpr std::optional<ActionKind> kUncertain = std::nullopt;

// An empty `want` means that the command must come out as uncertain, which differs from expecting
// a Change.
struct CertaintyCase {
  Words argv;
  std::optional<ActionKind> want;
};

// The trace names the argument vector of a failing row, and EXPECT_EQ lets the remaining rows run.
void expect_certainty(const std::vector<CertaintyCase>& cases, const shell_risk::Analysis& report = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.argv));
    EXPECT_EQ(classify_certain(c.argv, report), c.want);
  }
}

// Rows that run out of words, such as a lone `nohup`, have no program to judge. In `env -u HOME
// ls` the option takes HOME with it, so ls is the program; in `timeout 30 kubectl get pods` the 30
// is skipped as the duration.
TEST(ActionClassifyCertainTest, AssignmentsWrappersAndPaths) {
  expect_certainty({
      {{}, kUncertain},
      {{"FOO=1", "ls"}, kUncertain},
      {{"LANG=C"}, kUncertain},
      {{"nohup"}, kUncertain},
      {{"LANG=C", "ls"}, R},
      {{"GITHUB_TOKEN=x", "gh", "pr", "create"}, C},
      {{"env", "-u", "HOME", "ls"}, R},
      {{"env", "-S", "ls"}, kUncertain},
      {{"env", "--split-string=ls -l"}, kUncertain},
      {{"timeout", "30", "kubectl", "get", "pods"}, R},
      {{"nice", "-n", "5", "git", "status"}, R},
      {{"stdbuf", "-o", "L", "kubectl", "get", "pods"}, R},  // the mode is stdbuf's value
      {{"time", "env", "LANG=C", "git", "push"}, P},
      // Programs that run other programs are not unwrapped, and have no rule.
      {{"sudo", "ls"}, kUncertain},
      {{"sudo", "-u", "admin", "rm", "x"}, kUncertain},
      {{"xargs", "rm"}, kUncertain},
      {{"bash", "-c", "ls"}, kUncertain},
      {{"eval", "ls"}, kUncertain},
      // A path is judged only inside the system directories (and is then never a read).
      {{"./git", "status"}, kUncertain},
      {{"/opt/bin/git", "status"}, kUncertain},
      {{"/usr/bin/git", "status"}, C},
      {{"/bin/ls"}, C},
      {{"/bin"}, kUncertain},
  });
}

// `echo $HOME` is refused for printing an environment value, while `echo hi` shows that echo
// itself has a rule. For find, -delete is certain and the -exec family is not.
TEST(ActionClassifyCertainTest, ShellSyntaxAndEnvironmentValues) {
  expect_certainty({
      {{"ls", ">x"}, kUncertain},
      {{"cat", "a;b"}, kUncertain},
      {{"git", "log", "|", "head"}, kUncertain},
      {{"echo", "$HOME"}, kUncertain},
      {{"printenv"}, kUncertain},
      {{"echo", "hi"}, R},
      {{"find", ".", "-delete"}, D},
      {{"find", ".", "-exec", "rm", "{}", ";"}, kUncertain},
      {{"find", ".", "-execdir", "x", "+"}, kUncertain},
  });
}

// Some kinds here come from the word tables and not from a tool's own rule: `pulumi destroy`
// starts as a Change and becomes a Delete through the word destroy, and `cargo publish` becomes a
// Deploy through publish.
TEST(ActionClassifyCertainTest, ToolsWithCertaintyRules) {
  expect_certainty({
      {{"rm", "-rf", "x"}, D},
      {{"mkdir", "x"}, C},
      {{"touch", "x"}, C},
      {{"mkfs.ext4", "/dev/sdb1"}, D},
      {{"git", "status"}, R},
      {{"git", "--version"}, R},
      {{"git", "commit", "-m", "x"}, C},
      {{"git", "push"}, P},
      {{"git", "push", "--force"}, D},
      {{"git", "rebase", "-x", "make"}, kUncertain},
      {{"npm", "install"}, C},
      {{"npm", "i", "-D", "typescript"}, C},
      {{"npm", "publish"}, P},
      {{"npm", "run", "build"}, kUncertain},
      {{"npm"}, kUncertain},
      {{"npm", "--prefix", "x", "install"}, kUncertain},  // option values are not known
      {{"pip", "install", "requests"}, C},
      {{"cargo", "publish"}, P},
      {{"pulumi", "up"}, P},
      {{"pulumi", "destroy"}, D},
      {{"kubectl", "delete", "pod", "x"}, D},
      {{"kubectl", "get", "pods"}, R},
      {{"kubectl", "exec", "x"}, kUncertain},
      {{"helm", "uninstall", "r"}, D},
      {{"docker", "ps"}, R},
      {{"docker", "run", "x"}, kUncertain},
      {{"aws", "s3", "rb", "s3://x"}, D},
      {{"aws", "ec2", "run-instances"}, kUncertain},
      {{"vercel"}, P},
      {{"terraform", "apply"}, P},
      {{"terraform", "plan"}, kUncertain},
      {{"curl", "x"}, kUncertain},
  });
}

// The SQL decides both the certainty and the kind. Words beyond it, such as a pipe to cat, make
// the command uncertain again.
TEST(ActionClassifyCertainTest, DatabaseClientsJudgeTheirSql) {
  expect_certainty({
      {{"psql", "-c", "select 1"}, R},
      {{"psql", "-c", "delete from t where id = 1"}, D},
      {{"psql", "-c", "update t set a = 1"}, C},
      {{"psql", "-c", "select 1", "|", "cat"}, kUncertain},
      {{"mysql", "-e", "select 1"}, R},
      {{"mariadb", "-e", "create function f() returns int return 1"}, kUncertain},
      {{"sqlite3", "db", ".tables"}, kUncertain},
      {{"sqlite3", "db", "select * from t"}, R},
  });
}

// secret_output lifts `ls` from Read to Change, which costs it its certainty, but `git push` is
// already above Change. production raises nothing. data_loss turns a commit into a Delete, and a
// Delete is returned without the second comparison.
TEST(ActionClassifyCertainTest, KindsRaisedOnlyByTheReportAreNotCertain) {
  const shell_risk::Analysis raising{.flags = {"secret_output"}};
  expect_certainty({{{"ls"}, kUncertain}, {{"rm", "-rf", "x"}, D}, {{"git", "push"}, P}}, raising);
  const shell_risk::Analysis neutral{.flags = {"production"}};
  expect_certainty({{{"ls"}, R}}, neutral);
  const shell_risk::Analysis deleting{.flags = {"data_loss"}};
  expect_certainty({{{"git", "commit", "-m", "x"}, D}}, deleting);
}

}  // namespace
}  // namespace tovrel::broker::action_kind
