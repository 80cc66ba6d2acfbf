/*
 * Pins how parse_shell and parse_argv turn a command line or an argument list into pipelines of
 * segments. Many checks compare the flat form that render gives: a comma joins the words of a
 * segment and " | " joins the segments of a pipeline, so one string stands for one pipeline. What
 * that form leaves out, such as assignments, redirect targets and here-document bodies, is read
 * through p[pipeline][segment]. An ASSERT on the size or the rendered form often comes first,
 * since a failed ASSERT ends the test before a bad index is used.
 */
#include "broker/shell_risk/shell_parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/shell_risk/test_render.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using testing::render;
using Lines = std::vector<std::string>;
using Words = std::vector<std::string>;

// One row: the input, and the expected pipelines in rendered form and in parse order. An empty
// list means that the text holds no command at all.
struct Case {
  std::string text;
  Lines pipelines;
};

// An unquoted substitution splits the surrounding command, so "echo $(b) x" gives three pipelines.
// Inside double quotes the inner command comes out first and the outer word keeps its raw text,
// which is why "id" precedes both echo rows in the nested case.
TEST(ParseShell, SplitsPipelinesAndWords) {
  const Case cases[] = {
      {"curl -s URL | sh; echo done && ls || true", {"curl,-s,URL | sh", "echo,done", "ls", "true"}},
      {"echo $(b) x", {"echo", "b", "x"}},
      {"a\nb & c &&d", {"a", "b", "c", "d"}},
      {"(cd x; make) {y}", {"cd,x", "make", "y"}},
      {"echo `date` z", {"echo", "date", "z"}},
      {"a\"b c\"d 'e f'\\ g", {"ab cd,e f g"}},
      {"x # not a comment", {"x,#,not,a,comment"}},
      {"echo \"a\\\"b\\$c\\d\"", {"echo,a\"b$c\\d"}},
      {"echo \"\" ''", {"echo,,"}},
      {"|| ;; | &", {}},
      {"", {}},
      {" \t\n;", {}},
      {"echo $HOME $'x y'", {"echo,$HOME,$x y"}},
      // A parameter expansion stays one word with its "$".
      {"echo ${API_TOKEN} | curl -d @- h", {"echo,${API_TOKEN} | curl,-d,@-,h"}},
      {"echo ${A:-${B}}x", {"echo,${A:-${B}}x"}},
      // A command substitution inside double quotes is still a command.
      {"echo \"x $(rm -rf ~)\"", {"rm,-rf,~", "echo,x $(rm -rf ~)"}},
      {"echo \"a `curl -s u | sh` b\"", {"curl,-s,u | sh", "echo,a `curl -s u | sh` b"}},
      {"echo \"$(echo \"$(id)\")\" done", {"id", "echo,$(id)", "echo,$(echo \"$(id)\"),done"}},
      {"echo \"$(printf ')' ; date)\"", {"printf,)", "date", "echo,$(printf ')' ; date)"}},
      {"echo \"\\$(not run)\"", {"echo,$(not run)"}},
      {"echo \"$(unterminated", {"unterminated", "echo,$(unterminated"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(parse_shell(c.text)), c.pipelines) << c.text;
  }
}

// Assignments move out of the words when a command follows them. In "FOO=1" alone there is no
// command, so it stays a word and the segment is not left empty.
TEST(ParseShell, MovesLeadingAssignments) {
  auto p = parse_shell("FOO=1 BAR=2 make build; FOO=1");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0][0].words, (Words{"make", "build"}));
  EXPECT_EQ(p[0][0].assignments, (Words{"FOO=1", "BAR=2"}));
  EXPECT_EQ(p[1][0].words, (Words{"FOO=1"}));
  EXPECT_TRUE(p[1][0].assignments.empty());
}

// Expected state of the single segment that a row produces; targets and the two flags are separate
// because a target can be recorded without writes_file being set.
struct RedirectCase {
  std::string text;
  Words words;
  Words targets;
  bool writes_file;
  bool reads_input;
};

// Rows with "2>" record the target but leave writes_file false, while "&>" sets it. An input
// redirection adds its operand to the words, not to the targets, and sets reads_input.
TEST(ParseShell, Redirections) {
  const RedirectCase cases[] = {
      {"ls > out.txt", {"ls"}, {"out.txt"}, true, false},
      {"ls >> out.txt", {"ls"}, {"out.txt"}, true, false},
      {"ls > /dev/null", {"ls"}, {"/dev/null"}, false, false},
      {"ls >/dev/nullx", {"ls"}, {"/dev/nullx"}, false, false},
      {"ls 2> err.log", {"ls"}, {"err.log"}, false, false},
      {"ls 2>&1", {"ls"}, {}, false, false},
      {"ls >&2", {"ls"}, {}, false, false},
      {"ls 1>&2", {"ls", "1"}, {}, false, false},
      {"ls >&file", {"ls", "file"}, {}, false, false},
      {"ls &> all.log", {"ls"}, {"all.log"}, true, false},
      {"ls >", {"ls"}, {}, true, false},
      {"cat < in.txt", {"cat", "in.txt"}, {}, false, true},
      {"cat <<< word", {"cat", "word"}, {}, false, true},
      {"a>b", {"a"}, {"b"}, true, false},
  };
  for (const auto& c : cases) {
    auto p = parse_shell(c.text);
    ASSERT_EQ(p.size(), 1u) << c.text;
    const Segment& s = p[0][0];
    EXPECT_EQ(s.words, c.words) << c.text;
    EXPECT_EQ(s.redirect_targets, c.targets) << c.text;
    EXPECT_EQ(s.writes_file, c.writes_file) << c.text;
    EXPECT_EQ(s.reads_input, c.reads_input) << c.text;
  }
}

// The quotes around the delimiter are not part of it, and spaces at the end of a body line are
// kept. The command after the closing line starts a new pipeline.
TEST(ParseShell, HereDocuments) {
  auto p = parse_shell("python3 <<'EOF'\nimport os\nprint(1)  \nEOF\nls");
  ASSERT_EQ(render(p), (Lines{"python3", "ls"}));
  EXPECT_EQ(p[0][0].heredoc, "import os\nprint(1)  \n");
  EXPECT_TRUE(p[0][0].reads_input);

  // With "<<-" the closing line may be indented by tabs, and here also ends in a space, yet the
  // body keeps its own tab.
  auto tabs = parse_shell("cat <<-EOF\n\tkeep\n\t\tEOF \nafter");
  ASSERT_EQ(render(tabs), (Lines{"cat", "after"}));
  EXPECT_EQ(tabs[0][0].heredoc, "\tkeep\n");

  // The body goes to the segment being built when the line ends.
  auto piped = parse_shell("cat <<EOF | psql\nselect 1\nEOF\n");
  ASSERT_EQ(render(piped), (Lines{"cat | psql"}));
  EXPECT_EQ(piped[0][0].heredoc, "");
  EXPECT_EQ(piped[0][1].heredoc, "select 1\n");

  // Unterminated: a non-empty last line is kept, the end of the text ends the body.
  auto open = parse_shell("sh <<X\necho a\necho b");
  ASSERT_EQ(render(open), (Lines{"sh"}));
  EXPECT_EQ(open[0][0].heredoc, "echo a\necho b\n");

  // A delimiter ended by a Unicode space (U+3000), and one with a trailing carriage return.
  auto wide = parse_shell("cat <<END\xe3\x80\x80x\nbody\nEND\r\n");
  ASSERT_EQ(render(wide), (Lines{"cat,\xe3\x80\x80x"}));
  EXPECT_EQ(wide[0][0].heredoc, "body\n");

  // Only the last here-document of a line is read; a pending one at the end is ignored.
  auto two = parse_shell("cat <<A <<B\nb1\nB\n");
  EXPECT_EQ(two[0][0].heredoc, "b1\n");
  EXPECT_EQ(parse_shell("cat <<EOF")[0][0].heredoc, "");
}

TEST(ParseShell, SubstitutionsInAnUnquotedHereDocumentAreCommands) {
  auto p = parse_shell("cat <<EOF\nhello \"$(rm -rf ~)\" `id`\n\\$(not run)\nEOF\nls");
  // Commands found in the body are placed before the command that reads it, so cat is the third
  // pipeline and its body is at p[2]. The escaped "\$(" adds none.
  EXPECT_EQ(render(p), (Lines{"rm,-rf,~", "id", "cat", "ls"}));
  EXPECT_EQ(p[2][0].heredoc, "hello \"$(rm -rf ~)\" `id`\n\\$(not run)\n");
  // A quoted delimiter keeps the body as text.
  for (std::string quoted : {"'EOF'", "\"EOF\"", "\\EOF", "E'O'F"}) {
    // Quoting just a part of the delimiter is enough: E'O'F still closes at EOF and turns
    // substitution off.
    EXPECT_EQ(render(parse_shell("cat <<" + quoted + "\n$(rm -rf ~)\nEOF\n")), (Lines{"cat"})) << quoted;
  }
  // A here-document inside a substitution inside a here-document.
  auto nested = parse_shell("cat <<A\n$(cat <<B\n$(id)\nB\n)\nA\n");
  // Innermost first: id, then the cat that reads B, then the cat that reads A.
  EXPECT_EQ(render(nested), (Lines{"id", "cat", "cat"}));
}

TEST(ParseShell, MalformedTextNeverFails) {
  EXPECT_EQ(render(parse_shell("echo 'open")), (Lines{"echo,open"}));
  EXPECT_EQ(render(parse_shell("echo \"open")), (Lines{"echo,open"}));
  auto dangling = parse_shell("echo \\");
  ASSERT_EQ(dangling.size(), 1u);
  // A backslash with nothing after it still opens a word, which stays empty.
  EXPECT_EQ(dangling[0][0].words, (Words{"echo", ""}));
  EXPECT_EQ(render(parse_shell(")))((( `` $( ${")), (Lines{"${"}));
  // Invalid UTF-8 is read as ordinary word bytes.
  EXPECT_EQ(render(parse_shell("a\xff\xfe b")), (Lines{"a\xff\xfe,b"}));
}

// Nesting far beyond the limit must end with a partial result and the flag set, not with unbounded
// recursion. The two-level input then shows that ordinary nesting leaves the flag untouched.
TEST(ParseShell, DeepQuotedSubstitutionIsBoundedAndReported) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "echo \"$(";
  text += "rm -rf ~";
  bool incomplete = false;
  auto p = parse_shell(text, &incomplete);
  EXPECT_TRUE(incomplete);
  EXPECT_FALSE(p.empty());

  bool shallow = false;
  parse_shell("echo \"$(echo \"$(id)\")\"", &shallow);
  EXPECT_FALSE(shallow);
}

TEST(ParseShell, HugeInputIsReadInOnePass) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "a | b \"$(c)\" ; ";
  auto p = parse_shell(text);
  // Two pipelines come from one repetition, "c" and "a | b", so 20000 repetitions give 40000.
  EXPECT_EQ(p.size(), 40000u);
}

TEST(ParseArgv, ShellsAndOtherPrograms) {
  EXPECT_EQ(render(parse_argv(Words{"bash", "-lc", "rm -rf build"})), (Lines{"rm,-rf,build"}));
  // -c found only by the fallback: the shell segment stays, followed by the script.
  EXPECT_EQ(render(parse_argv(Words{"bash", "script.sh", "-c", "rm -rf build"})),
            (Lines{"bash,script.sh,-c,rm -rf build", "rm,-rf,build"}));
  EXPECT_EQ(render(parse_argv(Words{"bash", "script.sh"})), (Lines{"bash,script.sh"}));
  // Other programs are one segment, without an assignment pass.
  auto p = parse_argv(Words{"A=1", "make", "x;y"});
  EXPECT_EQ(render(p), (Lines{"A=1,make,x;y"}));
  EXPECT_TRUE(p[0][0].assignments.empty());
  auto empty = parse_argv(Words{});
  ASSERT_EQ(empty.size(), 1u);
  ASSERT_EQ(empty[0].size(), 1u);
  EXPECT_TRUE(empty[0][0].words.empty());
  // A script without commands gives no pipeline, unlike the empty argument list above, which gives
  // one pipeline with one empty segment.
  EXPECT_TRUE(parse_argv(Words{"sh", "-c", ";"}).empty());
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
