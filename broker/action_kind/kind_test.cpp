/*
 * Checks the argument tests with literal cases, mostly in tables that a loop runs under a trace
 * showing the input that failed. The tables sit on the borders of the rules: options with and
 * without a value, display formats against file names, words that only resemble an output option
 * or shell syntax, and parentheses with no name before them.
 */
#include "broker/action_kind/kind.hpp"

#include <gtest/gtest.h>

#include "broker/action_kind/test_words.hpp"

namespace tovrel::broker::action_kind {
namespace {

// The larger kind stands once in second place and twice in first, so returning a fixed argument
// would fail.
TEST(ActionKindTest, CombiningTakesTheLargest) {
  EXPECT_EQ(at_least(ActionKind::Read, ActionKind::Change), ActionKind::Change);
  EXPECT_EQ(at_least(ActionKind::Delete, ActionKind::Deploy), ActionKind::Delete);
  EXPECT_EQ(at_least(ActionKind::Deploy, ActionKind::Read), ActionKind::Deploy);
  EXPECT_EQ(kind_name(ActionKind::Delete), "delete");
  EXPECT_EQ(kind_name(ActionKind::Read), "read");
}

// A word that ends in "/" has nothing after its last slash, so the name is empty and not "bin".
TEST(ActionKindTest, ProgramNameIsTheLowerCasedBaseName) {
  EXPECT_EQ(program_name("/usr/bin/Git"), "git");
  EXPECT_EQ(program_name("KUBECTL"), "kubectl");
  EXPECT_EQ(program_name("./bin/"), "");
}

// Words after "--" are kept even when they equal a value option, so "--namespace" does not swallow
// "y" there. "-Nns" equals no entry and is skipped as a single word.
TEST(ActionOperandsTest, SkipsOptionsAndTheValuesOfValueOptions) {
  constexpr std::string_view values[] = {"-n", "--namespace"};
  struct Case {
    Words args;
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {{"-n", "ns", "get", "pods"}, {"get", "pods"}},
      {{"--namespace=ns", "get"}, {"get"}},  // an inline value is one word
      {{"get", "--", "-x", "--namespace", "y"}, {"get", "-x", "--namespace", "y"}},
      {{"-", "", "x"}, {"-", "", "x"}},
      {{"get", "-n"}, {"get"}},  // a value option at the end
      {{"-o", "json", "get"}, {"json", "get"}},  // "-o" takes no value here
      {{"-Nns", "get"}, {"get"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    // The wanted views point at literals and the returned ones at `c.args`; they compare by
    // characters, not by address.
    EXPECT_EQ(operands(c.args, values), c.want);
  }
}

// In the case with two "-o" options, "json" is accepted as a format and the scan goes on, so the
// second one with "pods.json" still makes the command not plain. An "-o" in last place has no
// format to excuse it.
TEST(ActionPlainArgsTest, ShellSyntaxAndOutputFilesAreNotPlain) {
  struct Case {
    std::string_view program;
    Words args;
    // Covers the shell test and the output test together; false does not tell which of them
    // refused.
    bool plain;
  };
  const std::vector<Case> cases = {
      // Display formats of the format-option programs stay plain, in every spelling.
      {"kubectl", {"get", "pods", "-o", "json"}, true},
      {"kubectl", {"get", "pods", "-ojsonpath={.items[*].metadata.name}"}, true},
      {"kubectl", {"get", "pods", "--output=YAML"}, true},
      {"kubectl", {"get", "pods", "-o", "custom-columns=NAME:.metadata.name"}, true},
      {"aws", {"s3", "ls", "--output=table"}, true},
      {"aws", {"ec2", "describe-instances", "--output", "text"}, true},
      {"helm", {"list", "-o", "JSON"}, true},
      // ... while a file name, or nothing at all, after the option is output.
      {"kubectl", {"get", "pods", "-o", "out.txt"}, false},
      {"kubectl", {"get", "pods", "-o"}, false},
      {"kubectl", {"get", "pods", "--output=/tmp/pods"}, false},
      {"kubectl", {"get", "pods", "-o", "json", "-o", "pods.json"}, false},
      {"aws", {"ec2", "describe-instances", "--output", "out.txt"}, false},
      // Other programs: any output option writes a file.
      {"curl", {"-o", "page.html", "https://x"}, false},
      {"curl", {"-sSL", "--output", "json"}, false},
      {"wget", {"--output-file=log", "x"}, false},
      {"cmake", {"--OUTPUT-DIR", "b"}, false},  // option names compare lower-cased
      {"sort", {"-o", "out", "f"}, false},
      {"sort", {"-ofile"}, false},
      {"tee", {"--tee", "x"}, false},
      // Search programs print matches with -o.
      {"grep", {"-o", "x", "f"}, true},
      {"grep", {"-oE", "[0-9]+", "f"}, true},
      {"rg", {"-o", "pat"}, true},
      {"ps", {"-o", "pid,comm"}, true},
      // Near misses.
      {"git", {"log", "--oneline"}, true},
      {"echo", {"$HOME", "a(b)"}, true},
      {"cat", {"out.txt"}, true},
      // Shell syntax, whatever the program.
      {"cat", {"a", "|", "b"}, false},
      {"echo", {"$(id)"}, false},
      {"ls", {"a&&b"}, false},
      {"ls", {"x;y"}, false},
      {"ls", {"`id`"}, false},
      {"grep", {"x", "<in"}, false},
      {"kubectl", {"get", "pods", ">", "x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + shown(c.args));
    EXPECT_EQ(plain_args(c.program, c.args), c.plain);
  }
}

// Names come in the order of the opening parentheses, so "f(g(h()))" gives f, g, h. A dot ends a
// name, which is why "os.remove(" yields "remove", and the white space skipped before "(" may
// include a line break.
TEST(ActionFunctionCallsTest, NamesDirectlyBeforeParentheses) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"os.remove(p)", {"remove"}},
      {"SELECT count(*) FROM t", {"count"}},
      {"import shutil; shutil.RmTree(d)", {"rmtree"}},
      {"pg_drop_replication_slot\n ('x')", {"pg_drop_replication_slot"}},
      {"(x)", {}},         // first character
      {"a = (1)", {}},     // only white space and "=" before it
      {"  (1)", {}},
      {"a((b))", {"a"}},
      {"f(g(h()))", {"f", "g", "h"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(function_calls(c.text), c.want);
  }
}

}  // namespace
}  // namespace tovrel::broker::action_kind
