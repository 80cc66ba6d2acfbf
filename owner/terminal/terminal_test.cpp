/*
 * Runs the prompts in a forked child on a pseudo-terminal while the test plays the person typing,
 * then compares exit status, standard error and screen. Each test waits for the prompt before it
 * types: the prompt is written after echo goes off, and switching echo off discards unread input,
 * so earlier typing could be lost. The file and standard input readers need no terminal and run in
 * the test process itself.
 */
#include "owner/terminal/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal.hpp"

namespace tovrel::owner::terminal {
namespace {

using tovrel::testing::PseudoTerminal;
using tovrel::testing::TerminalOptions;

// The child reports a read as "ok:<value>" or "err:<message>" on its standard error.
int report(const SecretResult& r) {
  // The closing bar marks where the value ends, so an empty one shows as "ok:|" and a leftover
  // line feed would be seen.
  const std::string line = r ? "ok:" + std::string(r->view()) + "|" : "err:" + r.error().message + "|";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // The status is 0 for a failed read too; the outcome is told only by the text on standard error.
  return 0;
}

TEST(TerminalInput, AHiddenPromptShowsNothingTypedAndOneLineFeedAfterEnter) {
  auto t = PseudoTerminal::fork([] { return report(read_hidden("Vault passphrase: ")); });
  ASSERT_TRUE(t.expect("Vault passphrase: "));
  t.type("hunter2 words\r\n");
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.err(), "ok:hunter2 words|");
  EXPECT_EQ(t.screen().find("hunter2"), std::string::npos);
  // The whole screen is compared, so any echoed character fails the test. The line feed written by
  // `read_hidden` arrives as "\r\n" through the terminal's output handling.
  EXPECT_EQ(t.screen(), "Vault passphrase: \r\n");
}

TEST(TerminalInput, EnterOrEndOfInputAloneIsAnEmptyValueAndEchoComesBack) {
  for (bool eof : {false, true}) {
    auto t = PseudoTerminal::fork([] {
      const int status = report(read_hidden("Secret value: "));
      // Echo is on again: what is typed now is shown.
      char line[64];
      (void)!::read(STDIN_FILENO, line, sizeof(line));
      return status;
    });
    ASSERT_TRUE(t.expect("Secret value: "));
    if (eof) {
      t.end_of_input();
    } else {
      t.type("\n");
    }
    // This line feed is written after the old settings are back. Typing sooner could meet echo
    // still off, or be discarded by the restore.
    ASSERT_TRUE(t.expect("\r\n"));
    t.type("visible\n");
    EXPECT_EQ(t.wait(), 0);
    EXPECT_EQ(t.err(), "ok:|");
    EXPECT_NE(t.screen().find("visible"), std::string::npos);
  }
}

TEST(TerminalInput, AValueTypedTwiceMustMatch) {
  auto t = PseudoTerminal::fork([] { return report(read_hidden_twice("New: ", "Repeat: ")); });
  ASSERT_TRUE(t.expect("New: "));
  t.type("one\n");
  ASSERT_TRUE(t.expect("Repeat: "));
  t.type("two\n");
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.err(), "err:the two values are not the same|");

  auto same = PseudoTerminal::fork([] { return report(read_hidden_twice("New: ", "Repeat: ")); });
  ASSERT_TRUE(same.expect("New: "));
  same.type("same\n");
  ASSERT_TRUE(same.expect("Repeat: "));
  same.type("same\n");
  EXPECT_EQ(same.wait(), 0);
  EXPECT_EQ(same.err(), "ok:same|");
}

TEST(TerminalInput, WithoutATerminalPromptsFailTellUsesStandardErrorAndConfirmIsNo) {
  TerminalOptions none;
  none.controlling_terminal = false;
  auto t = PseudoTerminal::fork(
      [] {
        (void)report(read_hidden("Vault passphrase: "));
        tell("a message");
        return confirm("Go on?") ? 1 : 0;
      },
      none);
  EXPECT_EQ(t.wait(), 0);
  // The exact text also shows that `confirm` writes its question nowhere when there is no
  // terminal, not even to standard error.
  EXPECT_EQ(t.err(), "err:there is no terminal for a hidden prompt. Pipe the value on stdin.|a message\n");
}

TEST(TerminalInput, ConfirmTakesOnlyTheThreeFormsOfYes) {
  const std::vector<std::pair<std::string, bool>> answers = {
      {"  yes  ", true}, {"y", true}, {"Y", true}, {"YES", true}, {"Yes", true},
      {"yEs", false},    {"ye s", false}, {"", false}, {"no", false}};
  for (const auto& [answer, yes] : answers) {
    auto t = PseudoTerminal::fork([] { return confirm("Go on?") ? 1 : 0; });
    ASSERT_TRUE(t.expect("Go on? [y/N] "));
    t.type(answer + "\n");
    // The child's status carries the answer: 1 for yes, 0 for no.
    EXPECT_EQ(t.wait(), yes ? 1 : 0) << '"' << answer << '"';
  }
}

struct FileCase {
  std::string content;
  std::string value;  // or the failure text
  bool ok;
};

TEST(TerminalInput, FilesAndStandardInputLoseOneLineEndingAndKeepTheirLimits) {
  // The sizes stand around the limit of 65,536 bytes: that many plus a line feed pass, since the
  // ending is cut before the check, while 65,537 letters fail. 70,000 goes past the read limit as
  // well and must give the same message.
  const std::vector<FileCase> cases = {
      {"word\r\n", "word", true},
      {"word\n\n", "word\n", true},
      {"word\r", "word\r", true},
      {"", "", true},
      {std::string(65536, 'a'), std::string(65536, 'a'), true},
      {std::string(65536, 'a') + "\n", std::string(65536, 'a'), true},
      {std::string(65537, 'a'), "the value is larger than 64 KiB", false},
      {std::string(70000, 'a'), "the value is larger than 64 KiB", false},
      {"\xff\xfe", "the value is not UTF-8 text", false},
  };
  tovrel::testing::TempDir dir;
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before it is read back.
    std::ofstream(dir / "secret", std::ios::binary | std::ios::trunc) << c.content;
    auto from_file = read_file_secret(dir / "secret");
    // Keeps the real standard input, to be put back after the read; otherwise later tests would
    // read from this file.
    const int saved = ::dup(STDIN_FILENO);
    const int file = ::open((dir / "secret").c_str(), O_RDONLY);
    ::dup2(file, STDIN_FILENO);
    auto from_stdin = read_stdin_secret();
    ::dup2(saved, STDIN_FILENO);
    ::close(file);
    ::close(saved);
    // Checked only after standard input is back, because a failed ASSERT leaves the test at once.
    for (const auto* r : {&from_file, &from_stdin}) {
      ASSERT_EQ(static_cast<bool>(*r), c.ok) << c.content.size();
      if (c.ok) {
        EXPECT_EQ((*r)->view(), c.value);
      } else {
        EXPECT_EQ(r->error().message, c.value);
      }
    }
  }
  auto missing = read_file_secret(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovrel::owner::terminal
