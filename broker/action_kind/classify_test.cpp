#include "broker/action_kind/classify.hpp"

#include <gtest/gtest.h>

#include "broker/action_kind/test_words.hpp"

namespace tovrel::broker::action_kind {
namespace {

struct ClassifyCase {
  Words argv;
  ActionKind kind;
};

void expect_kinds(const std::vector<ClassifyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.argv));
    EXPECT_EQ(classify(c.argv, shell_risk::Analysis{}), c.kind);
  }
}

TEST(ActionClassifyTest, ReadToolsReadOnlyWithPlainArgumentsAndNoPath) {
  expect_kinds({
      {{"ls", "-la"}, R},
      {{"LS", "-la"}, R},
      {{"/bin/ls", "-la"}, C},  // any program of that name
      {{"./ls"}, C},
      {{"ls", "-la", ">", "x"}, C},
      {{"cat", "a", "|", "sh"}, C},
      {{"cat", "delete-me.txt"}, R},  // word rules never raise a read
      {{"grep", "-o", "x", "f"}, R},
      {{"sort", "-o", "out", "f"}, C},
      {{"rg", "--pre", "cmd", "x"}, C},
      {{"rg", "--pre-glob", "a", "x"}, C},
      {{"rg", "-n", "TODO"}, R},
      {{"echo", "hi"}, R},
      {{"echo", "$HOME"}, C},  // prints environment values
      {{"printf", "%s\\n", "${USER}"}, C},
      {{"printenv"}, C},
      {{"cat", "/proc/self/environ"}, C},
      {{"jq", "-n", "env"}, C},
      {{"jq", ".env", "f.json"}, R},
      {{"find", ".", "-name", "x"}, R},
      {{"find", ".", "-print0"}, R},
      {{"find", ".", "-fprint0", "out"}, C},
      {{"find", ".", "-name", "x", "-delete"}, D},
      {{"find", ".", "-exec", "rm", "{}", ";"}, D},
      {{"date"}, C},  // not a read tool
      {{"curl", "https://example.com"}, C},
  });
  // find -delete leaves the read tools; the word "delete" then makes it a delete.
  EXPECT_EQ(classify_argv(Words{"find", ".", "-delete"}, 0), C);
}

TEST(ActionClassifyTest, AssignmentsBeforeTheProgram) {
  expect_kinds({
      {{"FOO=1", "ls"}, C},
      {{"PATH=/tmp", "ls"}, C},
      {{"LD_PRELOAD=x.so", "ls"}, C},
      {{"GITHUB_TOKEN=x", "gh", "pr", "list"}, R},
      {{"TZ=UTC", "LANG=C", "ls"}, R},
      {{"LANG=C"}, C},  // nothing but assignments
      {{"1FOO=x", "ls"}, C},  // not an assignment: the program is "1foo=x"
  });
}

TEST(ActionClassifyTest, WrappersClassifyTheRealCommand) {
  expect_kinds({
      {{"nohup", "ls"}, R},
      {{"timeout", "5", "cat", "f"}, R},
      {{"timeout", "-s", "KILL", "30", "cat", "f"}, R},
      {{"timeout", "--signal=KILL", "5", "ls"}, R},
      {{"timeout", "-k", "5", "--", "10", "ls"}, R},
      {{"timeout", "5"}, C},
      {{"nohup"}, C},
      {{"env"}, C},
      {{"command", "-p", "ls"}, R},
      {{"nice", "-n", "10", "ls"}, R},
      {{"nice", "--adjustment", "5", "git", "status"}, R},
      {{"time", "git", "log"}, R},
      {{"env", "-u", "HOME", "ls"}, R},
      {{"env", "--unset=HOME", "ls"}, R},
      {{"env", "LANG=C", "ls"}, R},
      {{"env", "FOO=1", "ls"}, C},
      {{"env", "-S", "ls -l"}, C},
      {{"env", "--split-string=ls -l"}, C},
      {{"env", "", "ls"}, C},  // an empty word is taken as the program
      {{"env", "AWS_PROFILE=x", "timeout", "-s", "KILL", "30", "nice", "-n", "5", "aws", "s3", "ls"}, R},
      // Wrappers that repeat the command or change the user are at least a change.
      {{"sudo", "ls"}, C},
      {{"sudo", "rm", "-rf", "x"}, D},
      {{"sudo", "-E", "env", "AWS_PROFILE=x", "aws", "s3", "ls"}, C},
      {{"xargs", "-n", "1", "echo"}, C},
      {{"watch", "-n", "5", "kubectl", "get", "pods"}, C},
      // Option values are skipped, in every spelling, so the real program is judged.
      {{"sudo", "--user", "admin", "git", "clean", "-fd"}, D},
      {{"sudo", "--user=admin", "git", "clean", "-fd"}, D},
      {{"sudo", "-u", "admin", "git", "clean", "-fd"}, D},
      {{"sudo", "-uadmin", "git", "clean", "-fd"}, D},
      {{"sudo", "-R", "/srv", "git", "filter-branch"}, D},
      {{"sudo", "--chdir", "/srv", "git", "branch", "-D", "old"}, D},
      {{"sudo", "-g", "docker", "-u", "ci", "git", "push"}, P},
      {{"doas", "-u", "admin", "git", "clean", "-fd"}, D},
      {{"stdbuf", "-o", "L", "git", "clean", "-fd"}, D},
      {{"stdbuf", "--output", "L", "ls"}, R},
      {{"caffeinate", "-t", "60", "git", "clean", "-fd"}, D},
      {{"xargs", "--max-args", "1", "git", "clean", "-f"}, D},
      {{"env", "--chdir", "/srv", "git", "clean", "-fd"}, D},
      // An option that is not known to take a value leaves its value as the program.
      {{"env", "-P", "/tmp/bin", "ls"}, C},
      {{"time", "-o", "times.txt", "ls"}, C},
  });
}

TEST(ActionClassifyTest, ToolsAndTheirAliasesReachTheirRules) {
  expect_kinds({
      {{"gh", "pr", "list"}, R},
      {{"gh", "pr", "list", ">", "prs.txt"}, C},  // a read rule still needs plain arguments
      {{"glab", "mr", "list"}, R},
      {{"docker", "ps"}, R},
      {{"podman", "ps", "--format=json"}, R},
      {{"Docker", "ps"}, R},
      {{"kubectl", "get", "pods"}, R},
      {{"helm", "list"}, R},
      {{"helm", "install", "r", "c"}, P},
      {{"aws", "s3", "ls"}, R},
      {{"terraform", "show"}, R},
      {{"tofu", "state", "list"}, R},
      {{"fly", "status"}, R},
      {{"flyctl", "logs", "-a", "app"}, R},
      {{"flyctl", "logs", "-a", "app", "--output", "log.txt"}, C},
      {{"heroku", "ps"}, R},
      {{"stripe", "customers", "list"}, R},
      {{"vercel", "ls"}, R},
      {{"wrangler", "whoami"}, R},
      {{"psql", "-c", "select 1"}, R},
      {{"mysql", "-e", "select 1"}, R},
      {{"mariadb", "-e", "select 1"}, R},
      {{"sqlite3", "app.db", "select 1"}, R},
      // Near misses: other programs, whatever they resemble.
      {{"dockerd", "ps"}, C},
      {{"git-lfs", "ls-files"}, C},
      {{"kubectl.sh", "get", "pods"}, C},
      {{"mysqldump", "db"}, C},
  });
}

TEST(ActionClassifyTest, HelpAndVersionOfKnownPrograms) {
  expect_kinds({
      {{"git", "--version"}, R},
      {{"kubectl", "-h"}, R},
      {{"terraform", "version"}, R},
      {{"git", "--version", "x"}, C},  // the help rule needs exactly one argument
      {{"curl", "--help"}, C},         // not a known program
  });
}

TEST(ActionClassifyTest, ShellsEvalAndScriptsAreNeverReads) {
  expect_kinds({
      {{"bash", "-c", "ls"}, C},
      {{"bash", "--norc", "-c", "ls"}, C},
      {{"bash", "-lc", "git push --force"}, D},
      {{"sh", "-c", "git push"}, P},
      {{"bash", "-o", "pipefail", "-c", "rm -rf build && npm test"}, D},
      {{"zsh", "-ec", "echo $(git push)"}, P},
      {{"bash", "script.sh"}, C},
      {{"bash"}, C},
      {{"bash", "-c"}, C},
      {{"bash", "--", "-c", "ls"}, C},
      {{"eval", "git", "push"}, P},
      // A command substitution inside double quotes runs too.
      {{"bash", "-c", "x=\"$(git clean -fd)\""}, D},
      {{"bash", "-c", "echo \"`git push -f`\""}, D},
      {{"bash", "-c", "echo \"$(echo \"$(git clean -f)\")\""}, D},
      {{"bash", "-c", "echo \"a) $(git status) (b\""}, C},
      {{"eval", "ls"}, C},
  });
}

TEST(ActionClassifyTest, NestingIsBounded) {
  EXPECT_EQ(classify_argv(Words{"eval", "eval", "eval", "eval", "rm", "x"}, 0), D);
  // One level more and the innermost command is not read: a change.
  EXPECT_EQ(classify_argv(Words{"eval", "eval", "eval", "eval", "eval", "rm", "x"}, 0), C);
  EXPECT_EQ(classify_argv(Words{"ls"}, 5), C);
  EXPECT_EQ(classify_argv(Words{}, 0), C);
  // Substitutions nested in double quotes stop at the same depth, without a deep stack.
  std::string nested = "git clean -f";
  for (int i = 0; i < 300; ++i) nested = "echo \"$(" + nested + ")\"";
  EXPECT_EQ(classify_argv(Words{"bash", "-c", nested}, 0), C);
}

TEST(ActionClassifyTest, WordRulesRaiseWhatIsMoreThanARead) {
  expect_kinds({
      {{"docker", "run", "--rm", "x"}, C},  // "--rm" is not a delete word
      {{"docker", "run", "--rm=true", "x"}, C},
      {{"docker", "rm", "x"}, D},
      {{"docker", "system", "prune"}, D},
      {{"kubectl", "get", "pods", "-o", "yaml"}, R},
      {{"kubectl", "get", "pods", "-o", "out.txt"}, C},
      {{"kubectl", "delete", "pod", "x"}, D},
      {{"python3", "-c", "import os; os.remove('f')"}, D},  // a destructive call
      {{"python3", "-c", "import shutil; shutil.rmtree(d)"}, D},
      {{"python3", "-c", "print(1)"}, C},
      {{"psql", "-c", "select pg_drop_replication_slot('x')"}, D},
      {{"terraform", "apply"}, P},
      {{"terraform", "destroy"}, D},
      {{"terraform", "plan"}, C},
      {{"terraform", "show"}, R},
      {{"pulumi", "up"}, P},
      {{"pulumi", "destroy"}, D},
      {{"pulumi", "preview"}, C},
      {{"npm", "run", "db:reset"}, D},  // a reset word with a database word
      {{"rake", "db:schema:load"}, D},
      {{"rails", "db:migrate"}, C},
      {{"heroku", "pg:reset"}, D},
      {{"redis-cli", "FLUSHALL"}, D},
      {{"make", "deploy"}, P},
      {{"npm", "publish"}, P},
      {{"git", "push", "origin", "main"}, P},
      {{"git", "rm", "f"}, D},
      {{"git", "log", "--grep=deploy"}, R},
      {{"aws", "s3", "rb", "s3://x"}, D},
      {{"tool", "--force"}, D},  // "force" is a destructive prefix
      {{"tool", "x\u2003delete"}, D},   // Unicode white space separates words
      {{"tool", "x\u00e9delete"}, C},   // a letter does not
      {{"tool", "/tmp/delete"}, D},     // the part after the last "/"
  });
}

TEST(ActionClassifyTest, ReportFlagsAndMayChange) {
  struct FlagCase {
    Words argv;
    shell_risk::Analysis report;
    ActionKind kind;
  };
  const std::vector<FlagCase> cases = {
      {{"ls"}, {.flags = {"data_loss"}}, D},
      {{"git", "commit", "-m", "x"}, {.flags = {"irreversible"}}, D},
      {{"ls"}, {.flags = {"production"}}, R},
      {{"ls"}, {.flags = {"db_host_from_command", "foreign_host", "injection_phrase"}}, R},
      {{"ls"}, {.flags = {"secret_output"}}, C},
      {{"ls"}, {.flags = {}, .may_change = true}, C},
      {{"git", "push"}, {.flags = {"remote_code"}, .may_change = true}, P},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.argv));
    EXPECT_EQ(classify(c.argv, c.report), c.kind);
  }
}

TEST(ActionScriptCommandsTest, SplitsScriptsIntoSimpleCommands) {
  using Commands = std::vector<Words>;
  struct ScriptCase {
    std::string_view script;
    Commands want;
  };
  const std::vector<ScriptCase> cases = {
      {"", {}},
      {"a; b", {{"a"}, {"b"}}},
      {"# a comment\nls", {{"ls"}}},
      {"ls # trailing\n", {{"ls"}}},
      {"echo a#b", {{"echo", "a#b"}}},
      {"rm -rf build && npm test", {{"rm", "-rf", "build"}, {"npm", "test"}}},
      {"cat <<EOF > out.txt", {{"cat"}}},
      {"ls 2>&1 | grep x", {{"ls"}, {"grep", "x"}}},
      {"cmd 2>/dev/null >>log arg", {{"cmd", "arg"}}},
      {"echo $(curl x)", {{"echo"}, {"curl", "x"}}},
      {"echo `id`", {{"echo"}, {"id"}}},
      {"diff <(ls a) <(ls b)", {{"diff"}, {"ls", "a"}, {"ls", "b"}}},
      {"{ ls; }", {{"ls"}}},
      {"echo \"a b\" 'c d'", {{"echo", "a b", "c d"}}},
      {"echo \"a\\\"b\" ''", {{"echo", "a\"b", ""}}},
      {"echo ${HOME}x $y", {{"echo", "${HOME}x", "$y"}}},
      {"echo a\\ b", {{"echo", "a b"}}},
      {"echo a\\\nb", {{"echo", "ab"}}},
      {"echo x\\", {{"echo", "x"}}},
      {"echo \"unterminated", {{"echo", "unterminated"}}},
      {"echo 'open", {{"echo", "open"}}},
      {"echo ${open", {{"echo", "${open"}}},
      {"ls\u00a0-la", {{"ls", "-la"}}},
      {"FOO=1 make", {{"FOO=1", "make"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(script_commands::read(c.script).commands, c.want);
  }
  EXPECT_EQ(classify_script("", 0), R);
  EXPECT_EQ(script_commands::read("echo \"x $(rm -rf ~)\" \"`id`\"").quoted_scripts,
            (std::vector<std::string>{"rm -rf ~", "id"}));
  EXPECT_EQ(classify_script("ls; git push", 0), P);
}

TEST(ActionAssignmentTest, FormAndHarmlessNames) {
  struct AssignCase {
    std::string_view word;
    bool assignment;
    bool harmless;
  };
  const std::vector<AssignCase> cases = {
      {"A=1", true, false},          {"A=", true, false},
      {"_X=1", true, false},         {"1A=x", false, false},
      {"=x", false, false},          {"A-B=1", false, false},
      {"a.b=1", false, false},       {"LANG", false, true},
      {"LANG=C", true, true},        {"GITHUB_TOKEN=x", true, true},
      {"OPENAI_API_KEY=x", true, true}, {"DB_PASSWORD=x", true, true},
      {"APP_SECRET=x", true, true},  {"PATH=/tmp", true, false},
      {"LD_PRELOAD=x", true, false}, {"lang=C", true, false},
      {"MY_TOKEN_FILE=x", true, false}, {"AWS_PROFILE=prod", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(is_assignment(c.word), c.assignment);
    EXPECT_EQ(harmless_assignment(c.word), c.harmless);
  }
}

}  // namespace
}  // namespace tovrel::broker::action_kind
