// How a command block breaks long shell lines: only between words outside quotes, each piece
// within the columns, and the shell still reads the same command.
#include <gtest/gtest.h>

#include <string>

#include "desktop/ui/kit/inputs.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

// The command as the shell reads it: a line that ends in " \" goes on with the next one.
std::string joined(std::string text) {
  for (std::size_t at; (at = text.find(" \\\n  ")) != std::string::npos;) text.replace(at, 5, " ");
  return text;
}

TEST(CommandBlock, LongLinesBreakBetweenWordsOutsideQuotesAndReadAsBefore) {
  const struct {
    std::string command;
    std::size_t columns;
    std::string wrapped;
  } cases[] = {
      {"echo short", 40, "echo short"},
      {"printf '%s' \"$TOKEN\" | /usr/bin/tovrel setup claude --write", 30,
       "printf '%s' \"$TOKEN\" | \\\n  /usr/bin/tovrel setup \\\n  claude --write"},
      // A blank inside quotes or after a backslash belongs to its word.
      {"run --settings '{\"a\": 1, \"b\": 2}' --x", 20, "run --settings \\\n  '{\"a\": 1, \"b\": 2}' \\\n  --x"},
      {"cp my\\ file \"two words\" there", 16, "cp my\\ file \\\n  \"two words\" \\\n  there"},
      // Every line of a several-line block on its own; a word longer than the block stays whole.
      {"read -r -s X\nunset X", 10, "read -r \\\n  -s X\nunset X"},
      {"/a/very/long/path/of/a/program --flag", 12, "/a/very/long/path/of/a/program \\\n  --flag"},
  };
  for (const auto& c : cases) {
    const std::string wrapped = wrap_commands(c.command, c.columns);
    EXPECT_EQ(wrapped, c.wrapped) << c.command;
    EXPECT_EQ(joined(wrapped), c.command) << c.command;
  }
}

}  // namespace
}  // namespace tovrel::desktop::ui::kit
