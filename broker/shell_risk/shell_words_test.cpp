/*
 * Checks how an argv is taken apart: wrappers such as sudo, env and timeout are peeled off, shell
 * options are parsed, the script text of a shell call is found, and words are split or classified.
 * Results are compared exactly, so the tests also fix the index conventions and the empty results
 * a caller has to handle. The wrapper table goes through segment_of and the path test fills a
 * packs::Command; the other tests pass words or strings directly.
 */
#include "broker/shell_risk/shell_words.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/shell_risk/command_view.hpp"
#include "broker/shell_risk/test_render.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using testing::segment_of;
using Words = std::vector<std::string>;

struct UnwrapCase {
  Words in;
  Words out;
};

TEST(EffectiveArgv, SeesThroughWrappers) {
  // A wrapper without a program ends in one of two ways: sudo and uv run give an empty list, while
  // timeout 5, env FOO=1 and nice come back unchanged. npm run build and bun run build also stay
  // whole, unlike uv run python x.py, which becomes python x.py.
  const UnwrapCase cases[] = {
      {{"sudo", "-E", "env", "AWS_PROFILE=x", "timeout", "-s", "KILL", "30", "nice", "-n", "5", "aws", "s3", "ls"},
       {"aws", "s3", "ls"}},
      {{"uv", "run", "--with", "requests", "--python", "3.12", "python", "x.py"}, {"python", "x.py"}},
      {{"poetry", "run", "-e", "x", "pytest"}, {"pytest"}},
      {{"npx", "-y", "prettier", "."}, {"prettier", "."}},
      {{"pnpm", "dlx", "create-app"}, {"create-app"}},
      {{"npm", "run", "build"}, {"npm", "run", "build"}},
      {{"bun", "run", "build"}, {"bun", "run", "build"}},
      {{"xargs", "-I", "{}", "-n", "1", "curl", "{}"}, {"curl", "{}"}},
      {{"command", "-v", "git"}, {"command", "-v", "git"}},
      {{"command", "git", "status"}, {"git", "status"}},
      {{"/usr/bin/SUDO", "ls"}, {"ls"}},
      {{"sudo"}, {}},
      {{"uv", "run"}, {}},
      {{"timeout", "5"}, {"timeout", "5"}},
      {{"env", "FOO=1"}, {"env", "FOO=1"}},
      {{"nice"}, {"nice"}},
      {{"bundle", "exec", "rake", "db:migrate"}, {"rake", "db:migrate"}},
      {{"stdbuf", "-oL", "tail", "-f", "log"}, {"tail", "-f", "log"}},
      {{"nohup", "sudo", "-n", "make"}, {"make"}},
      // Option values of wrappers are not the program.
      {{"sudo", "-u", "deploy", "rm", "-rf", "/srv/app"}, {"rm", "-rf", "/srv/app"}},
      {{"sudo", "-Eu", "root", "-g", "wheel", "psql"}, {"psql"}},
      {{"sudo", "-uroot", "ls"}, {"ls"}},
      {{"sudo", "--user", "bob", "--chdir=/tmp", "id"}, {"id"}},
      {{"sudo", "-h", "ls"}, {"ls"}},  // -h takes its host only when attached
      {{"doas", "-u", "admin", "reboot"}, {"reboot"}},
      {{"time", "-f", "%e", "-o", "t.txt", "make"}, {"make"}},
      {{"exec", "-a", "name", "python3", "x.py"}, {"python3", "x.py"}},
      {{"npx", "-p", "cowsay", "cowsay", "hi"}, {"cowsay", "hi"}},
      {{"npx", "--package", "typescript", "tsc"}, {"tsc"}},
      {{"env", "-u", "HOME", "make"}, {"make"}},
      {{"env", "-C", "/tmp", "-i", "A=1", "ls"}, {"ls"}},
      {{"env", "--unset=HOME", "--", "B=2", "make", "x"}, {"make", "x"}},
      // env -S splits its string into the command's words.
      {{"env", "-S", "python3 -u 'a b.py'", "extra"}, {"python3", "-u", "a b.py", "extra"}},
      {{"env", "-S", "-i A=1 rm -rf ~"}, {"rm", "-rf", "~"}},
      {{"env", "-Sbash -c \"rm -rf x\""}, {"bash", "-c", "rm -rf x"}},
      {{"env", "--split-string=sudo -u root id"}, {"id"}},
      {{"env", "-S", "FOO=1"}, {"env", "FOO=1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_argv(segment_of(c.in)), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(EffectiveArgv, CountsTheWordsItDrops) {
  // The count covers the wrapper, its options with their values, and assignments: env and B=2 make
  // 2, while sudo, -u and root make 3.
  EXPECT_EQ(unwrap(Words{"env", "B=2", "make"}).dropped, 2u);
  EXPECT_EQ(unwrap(Words{"sudo", "-u", "root", "ls"}).dropped, 3u);
  EXPECT_EQ(unwrap(Words{"make"}).dropped, 0u);
  // The split string replaces env, -S and its value; the tail is still the caller's.
  EXPECT_EQ(unwrap(Words{"env", "-S", "a b", "c"}).dropped, 3u);
}

TEST(ShellOptions, ReadsLettersNamedAndOperand) {
  // The o inside -euo takes the next word, so pipefail goes to `named` and o itself is left out of
  // `letters`. The operand index counts from the program at 0: bash, -euo, pipefail, -c, then x at
  // 4.
  auto o = ShellOptions::of(Words{"bash", "-euo", "pipefail", "-c", "x"});
  EXPECT_EQ(o.letters, "euc");
  EXPECT_EQ(o.named, Words{"pipefail"});
  EXPECT_EQ(o.operand, 4u);
  EXPECT_EQ(ShellOptions::of(Words{"bash", "--rcfile", "f", "script.sh"}).operand, 3u);
  EXPECT_EQ(ShellOptions::of(Words{"bash"}).operand, 1u);
  EXPECT_EQ(ShellOptions::of(Words{"bash", "+o", "posix", "-x"}).letters, "x");
  // The value after +o is consumed but not listed as named.
  EXPECT_TRUE(ShellOptions::of(Words{"bash", "+o", "posix"}).named.empty());
  EXPECT_EQ(ShellOptions::of(Words{"sh", "-", "a"}).operand, 2u);
  // The value that -o lacks is still counted, so the index is 3 for two words. Before indexing, a
  // caller must use a range comparison, not a test for equality with the size.
  EXPECT_EQ(ShellOptions::of(Words{"sh", "-o"}).operand, 3u);
}

TEST(ShellCommandText, FindsTheScript) {
  EXPECT_EQ(shell_command_text(Words{"bash", "-lc", "ls"}), "ls");
  EXPECT_EQ(shell_command_text(Words{"/bin/SH", "-ec", "ls"}), "ls");
  EXPECT_EQ(shell_command_text(Words{"bash", "-o", "pipefail", "-c", "ls"}), "ls");
  EXPECT_EQ(shell_command_text(Words{"bash", "-c"}), std::nullopt);
  EXPECT_EQ(shell_command_text(Words{"python", "-c", "x"}), std::nullopt);
  // script.sh ends the shell's own options, so the -c after it belongs to the script and yields no
  // text.
  EXPECT_EQ(shell_command_text(Words{"bash", "script.sh", "-c", "x"}), std::nullopt);
}

// Three results are told apart: no value when nothing is traced or the program is not a shell,
// true when the traced commands are in the argv or in the second argument, false when tracing is
// on but they are in neither.
TEST(ShellTrace, TellsWhetherTheTracedScriptIsShown) {
  EXPECT_EQ(shell_trace(Words{"bash", "-xc", "ls"}, ""), true);
  EXPECT_EQ(shell_trace(Words{"bash", "-x", "script.sh"}, ""), false);
  EXPECT_EQ(shell_trace(Words{"bash", "-x"}, "echo hi\n"), true);
  EXPECT_EQ(shell_trace(Words{"bash", "-x"}, ""), false);
  EXPECT_EQ(shell_trace(Words{"bash", "-o", "xtrace", "-c", "ls"}, ""), true);
  EXPECT_EQ(shell_trace(Words{"bash", "-c", "ls"}, ""), std::nullopt);
  EXPECT_EQ(shell_trace(Words{"python", "-x"}, ""), std::nullopt);
  EXPECT_EQ(shell_trace(Words{}, ""), std::nullopt);
}

TEST(WordTests, AssignmentsAndCommandWords) {
  // A name may begin with a digit and the first = ends it, so a_b=c=d counts; an empty name or one
  // with a hyphen or dot does not.
  for (std::string_view w : {"A=1", "A=", "1A=x", "a_b=c=d"}) EXPECT_TRUE(is_assignment(w)) << w;
  for (std::string_view w : {"=x", "A-B=1", "A", "", "a.b=1"}) EXPECT_FALSE(is_assignment(w)) << w;
  for (std::string_view w : {"deploy", "db:migrate", "v1.2", "app.service"}) EXPECT_TRUE(is_command_word(w)) << w;
  for (std::string_view w : {"config.yaml", "-f", "./run", "s3://x", "", "x.JSON2", "a b"}) {
    // x.JSON2 is the one word in this list expected to pass; the comparison gives false for the
    // other six.
    EXPECT_EQ(is_command_word(w), std::string_view(w) == "x.JSON2") << w;
  }
}

TEST(WordTests, Splitting) {
  EXPECT_EQ(words("Drop_TABLE t;--x"), (Words{"drop", "table", "t", "x"}));
  EXPECT_EQ(word_parts("db:Migrate.up-now_x"), (Words{"db", "Migrate", "up", "now", "x"}));
  EXPECT_EQ(name_parts("Sentry-CLI/v2"), (Words{"sentry", "cli", "v2"}));
  EXPECT_EQ(lower_args(Words{"ÀB", "c"}), (Words{"àb", "c"}));
  Words args{"-a", "--data=x", "plain", "", "--", "--after"};
  auto names = option_names(args);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "-a");
  EXPECT_EQ(names[1], "--data");
  EXPECT_EQ(names[1].data(), args[1].data());  // a view, not a copy
}

TEST(CommandPathTest, CollectsProgramAndCommandWords) {
  packs::Command view;
  view.program = "gh";
  view.args = {"-R", "x/y", "auth", "token", "--", "more"};
  auto path = CommandPath::of(view);
  // "x/y" is no command word; option values are not recognised ("-R" is skipped alone).
  EXPECT_EQ(path.parts, (Words{"gh", "auth", "token"}));
  EXPECT_EQ(path.subcommand_parts, (Words{"auth"}));
  EXPECT_TRUE(CommandPath::has_pair(path.parts));

  view.program = "x";
  view.args = {"a", "b", "c", "d", "e", "f"};
  // The path is capped at six parts, the program and five words, so f is dropped.
  EXPECT_EQ(CommandPath::of(view).parts, (Words{"x", "a", "b", "c", "d", "e"}));
  EXPECT_FALSE(CommandPath::has_pair(Words{"auth"}));
  EXPECT_TRUE(CommandPath::has_pair(Words{"vercel", "auth", "tokens"}));
  // Order matters: auth has to come before token.
  EXPECT_FALSE(CommandPath::has_pair(Words{"token", "auth"}));
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
