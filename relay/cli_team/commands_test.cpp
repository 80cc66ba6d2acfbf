/*
 * Checks how `read_secret_from` trims and refuses piped input, and how the output helpers escape
 * text, lay out tables and format times. Each secret case goes through `piped`, so the code under
 * test reads from a real descriptor until end of file.
 */
#include "relay/cli_team/commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace tovrel_relay::cli::commands {
namespace {

// What `read_secret_from` makes of `text` written into a pipe.
std::expected<tovrel::SecretText, CliError> piped(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Larger than the pipe buffer: a writer thread keeps the test from blocking.
  std::thread writer([&] {
    // A write may take only part of the text, so the loop advances by what was taken.
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  auto read = read_secret_from(fds[0], "the code", "tovrel-team join --relay URL < code-file");
  // Joined before the read end closes: a write to a pipe without a reader would raise SIGPIPE.
  writer.join();
  ::close(fds[0]);
  return read;
}

TEST(ReadSecret, OneLineEndIsDroppedAndTheLimitsHold) {
  // An empty second member means the text must come back unchanged. One line end goes, so
  // "abc\n\n" keeps its first line feed.
  const std::pair<std::string, std::string_view> read[] = {
      {"abc\r\n", "abc"},
      {"abc\n\n", "abc\n"},
      {"abc\r", "abc"},
      {" abc ", " abc "},
      {std::string(kMaxSecretBytes, 'x'), ""},
  };
  for (const auto& [text, want] : read) {
    auto secret = piped(text);
    ASSERT_TRUE(secret) << secret.error().message;
    EXPECT_EQ(secret->view(), want.empty() ? std::string_view(text) : want);
  }
  // A lone line end counts as empty because it is dropped before the check.
  const std::pair<std::string, std::string_view> refused[] = {
      {"\n", "The code on stdin is empty."},
      {"", "The code on stdin is empty."},
      {std::string(kMaxSecretBytes + 1, 'x'), "The code on stdin is too long."},
      {"\xff\xfe", "The code on stdin is not UTF-8 text."},
  };
  for (const auto& [text, message] : refused) {
    auto secret = piped(text);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().message, message);
    EXPECT_EQ(secret.error().exit_code, 2);
  }
}

TEST(TextRoutines, CleanTablesTimesAndShellWords) {
  EXPECT_EQ(clean("a\tb"), "a\\tb");
  EXPECT_EQ(clean("\x1b[0m\n\r"), "\\u{1b}[0m\\n\\r");
  // The explicit length keeps the NUL, which would otherwise end the literal.
  EXPECT_EQ(clean(std::string_view("\0", 1)), "\\u{0}");
  EXPECT_EQ(clean("\xc2\x85"), "\\u{85}");
  EXPECT_EQ(clean("é\\\""), "é\\\"");

  const std::vector<std::string_view> headers = {"ID", "NAME"};
  // Width counts characters, not bytes: "é" is padded like "7". A cell beyond the headers is
  // dropped.
  const std::vector<std::vector<std::string>> rows = {{"7", "a"}, {"123", "bb"}, {"é", "x", "dropped"}};
  EXPECT_EQ(table_text(headers, rows), "ID   NAME\n7    a\n123  bb\né    x\n");
  EXPECT_EQ(table_text(headers, {}), "ID  NAME\n");

  EXPECT_EQ(fmt_time(0), "1970-01-01 00:00:00Z");
  EXPECT_EQ(fmt_time(1700000000), "2023-11-14 22:13:20Z");
  EXPECT_EQ(fmt_time(951782400), "2000-02-29 00:00:00Z");
  EXPECT_EQ(fmt_time(253402300800), "10000-01-01 00:00:00Z");
}

}  // namespace
}  // namespace tovrel_relay::cli::commands
