/*
 * Pins down how an argument vector becomes a pattern and how that pattern reads when shown. The
 * display cases go through display_of, which generalises first and then renders the tokens, so one
 * expected string covers both steps. The other tests look at token kinds and the JSON template
 * directly, at the size limit and at the quoting rule.
 */
#include "broker/learned_answers/patterns.hpp"

#include <gtest/gtest.h>

namespace tovrel::broker::patterns {
namespace {

// Project and working directory are the same here, so a relative path resolves directly under the
// project root.
const Dirs kDirs{"/work/app", "/work/app"};

std::string display_of(std::vector<std::string> argv, const Dirs& dirs = kDirs) {
  auto p = generalize(argv, dirs);
  return p ? display_tokens(p->tokens, false) : "(none)";
}

TEST(Generalize, DisplayForms) {
  struct Case {
    std::vector<std::string> argv;
    std::string display;
  };
  // A dotted number such as 1.2.3 becomes one number, but 1. and .5 stay literal. In a script a
  // newline separates commands and is shown as `;`, and a script with an unclosed quote is shown
  // unchanged apart from the shell escaping.
  const Case cases[] = {
      {{"git", "commit", "-m", "fix the build"}, "git commit -m <string>"},
      {{"npm", "run", "build"}, "npm run build"},
      {{"curl", "-s", "https://api.example.com/v1"}, "curl -s https://api.example.com/v1"},
      // The first word after the program is its subcommand and stays literal.
      {{"cat", "src/main.rs"}, "cat src/main.rs"},
      {{"cat", "-n", "src/main.rs"}, "cat -n <file>"},
      {{"cat", "-n", "../other/x.rs"}, "cat -n ../other/x.rs"},
      {{"cat", "-n", ".env"}, "cat -n .env"},
      {{"cat", "-n", "example.com/x.js"}, "cat -n example.com/x.js"},
      {{"python3", "tool.py", "8080"}, "python3 tool.py <number>"},
      {{"kubectl", "scale", "--replicas", "1.2.3", "1.", ".5"}, "kubectl scale --replicas <number> 1. .5"},
      {{"FOO=1", "make", "it"}, "FOO=1 make it"},
      {{"echo", "it's"}, R"(echo 'it'\''s')"},
      {{"echo", "-n", "it's"}, "echo -n <string>"},
      {{"bash", "-lc", "cd app && npm test > out.log"}, "bash -lc 'cd app && npm test > out.log'"},
      {{"sh", "-c", "cat -n src/a.rs; cat -n docs/b.md\nls"}, "sh -c 'cat -n <file> ; cat -n <file> ; ls'"},
      {{"sh", "-c", "echo $(cat x)"}, "sh -c 'echo $(cat x)'"},
      {{"sh", "-c", "echo 'open"}, R"(sh -c 'echo '\''open')"},
      {{"sh", "-c"}, "sh -c"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_of(c.argv), c.display) << c.argv.back();
}

TEST(Generalize, ScriptTokensAndTemplate) {
  const std::vector<std::string> argv = {"bash", "-lc", "cd app && npm test >out.log"};
  auto p = generalize(argv, kDirs);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->tokens.size(), 3U);
  EXPECT_EQ(p->tokens[2].kind, Token::Kind::Script);
  // Literals and operators are objects that carry their text, while a placeholder is a bare
  // string. The redirect `>` is a Lit, unlike `&&`, and its target out.log stays literal too.
  EXPECT_EQ(p->template_text(),
            R"([{"Lit":"bash"},{"Lit":"-lc"},{"Script":[{"Lit":"cd"},{"Lit":"app"},{"Op":"&&"},{"Lit":"npm"},)"
            R"({"Lit":"test"},{"Lit":">"},{"Lit":"out.log"}]}])");
  const std::vector<std::string> plain = {"npm", "test", "7"};
  EXPECT_EQ(generalize(plain, kDirs)->template_text(), R"([{"Lit":"npm"},{"Lit":"test"},"Number"])");
}

TEST(Generalize, FilesOnlyInsideTheProject) {
  const Dirs below{"/work/app", "/work/app/src"};
  EXPECT_EQ(display_of({"cat", "-n", "main.rs"}, below), "cat -n <file>");
  // Two steps up from /work/app/src is /work, so this path is /work/etc/passwd.txt, outside
  // /work/app.
  EXPECT_EQ(display_of({"cat", "-n", "../../etc/passwd.txt"}, below), "cat -n ../../etc/passwd.txt");
  EXPECT_EQ(display_of({"cat", "-n", "/work/app/README.md"}, below), "cat -n <file>");
  EXPECT_EQ(display_of({"cat", "-n", "/etc/hosts"}, below), "cat -n /etc/hosts");
  EXPECT_EQ(display_of({"cat", "-n", "/../../x.md"}, below), "cat -n /../../x.md");
}

TEST(Generalize, TooLongTemplateGivesNoPattern) {
  std::vector<std::string> argv = {"echo"};
  // The words stay literal, so 20 times 500 gives 10,000 bytes, over the limit of 8,192 even
  // before the JSON punctuation.
  for (int i = 0; i < 20; ++i) argv.push_back(std::string(500, 'x'));
  EXPECT_FALSE(generalize(argv, kDirs).has_value());
}

TEST(NeedsQuotes, Cases) {
  EXPECT_TRUE(needs_quotes(""));
  EXPECT_FALSE(needs_quotes("a-b_c.d"));
  EXPECT_TRUE(needs_quotes("a b"));
  EXPECT_TRUE(needs_quotes("a\u00a0b"));
  EXPECT_TRUE(needs_quotes("x~"));
}

}  // namespace
}  // namespace tovrel::broker::patterns
