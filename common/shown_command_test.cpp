#include "common/shown_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::text {
namespace {

// The team command line prints a command to approve by this rule as well: a word with a
// quote in it, and an empty word, still read as one argument each.
TEST(ShownCommand, QuotesEachWordThatIsNotPlainlySafeAsOneArgument) {
  const std::vector<std::string> words = {"git", "commit", "-m", "it's done", ""};
  EXPECT_EQ(shell_words(words), "git commit -m 'it'\\''s done' ''");
}

}  // namespace
}  // namespace tovrel::text
