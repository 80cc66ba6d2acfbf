/*
 * Runs the list conversions on parsed JSON snippets and compares whole expected values, so a wrong
 * state, a wrong list and a wrong message each fail a test.
 */
#include "agent/mcp_lists.hpp"

#include <gtest/gtest.h>

#include "agent/testing/json_fixture.hpp"

namespace tovrel::agent::mcp {
namespace {

TEST(PositiveIds, KeepsOrderAndDuplicates) {
  EXPECT_EQ(positive_ids(parse("[3,1,3]"), kBadItemId), (std::vector<std::uint64_t>{3, 1, 3}));
  EXPECT_EQ(positive_ids(parse("[]"), kBadItemId), std::vector<std::uint64_t>{});
  // The largest 64-bit value has to come through exactly, which a signed integer or a double could
  // not hold.
  EXPECT_EQ(positive_ids(parse("[18446744073709551615]"), kBadItemId),
            (std::vector<std::uint64_t>{18446744073709551615ull}));
}

TEST(PositiveIds, FirstBadElementGivesTheMessage) {
  // Some elements are refused for how they are written: 2e0 is read as a floating-point number and
  // -0 as a signed one, although both are whole. The last is 2^64, one more than fits.
  for (const char* element : {"0", "-2", "1.5", "2e0", "\"4\"", "null", "true", "[1]", "{}", "-0", "18446744073709551616"}) {
    // The valid 1 in front shows that elements already collected are not handed back when a later
    // one fails.
    const std::string array = std::string("[1,") + element + "]";
    EXPECT_EQ(positive_ids(parse(array), kBadItemId), std::unexpected(std::string(kBadItemId))) << array;
    // The second pass with another message shows that the text is the caller's own.
    EXPECT_EQ(positive_ids(parse(array), kBadCodeId), std::unexpected(std::string(kBadCodeId))) << array;
  }
  EXPECT_EQ(positive_ids(parse(R"([1,"x",0])"), kBadItemId), std::unexpected(std::string(kBadItemId)));
}

TEST(StringList, CopiesStringsUnchanged) {
  // Empty strings and outer blanks must survive, so nothing is trimmed or skipped.
  EXPECT_EQ(string_list(parse(R"(["api.example.com",""," a "])"), kBadCommandArgument),
            (std::vector<std::string>{"api.example.com", "", " a "}));
  EXPECT_EQ(string_list(parse(R"(["ls",7])"), kBadCommandArgument), std::unexpected(std::string(kBadCommandArgument)));
}

TEST(OptionalStrings, FormsItsMessagesFromTheArgumentName) {
  struct Case {
    std::string arguments;
    std::string name;
    // Three outcomes are told apart: an error message, a success without a list for an absent or
    // null argument, and a success with a list.
    std::expected<std::optional<std::vector<std::string>>, std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({})", "command", std::optional<std::vector<std::string>>()},
      {R"({"command":null})", "command", std::optional<std::vector<std::string>>()},
      {R"({"fields":["username","code"]})", "fields", std::optional<std::vector<std::string>>({"username", "code"})},
      {R"({"command":["a",7]})", "command", std::unexpected(std::string("Each command entry must be a string."))},
      {R"({"placeholder_hosts":[1]})", "placeholder_hosts",
       std::unexpected(std::string("Each placeholder_hosts entry must be a string."))},
      {R"({"command":"ls -l"})", "command", std::unexpected(std::string("The command argument must be an array of strings."))},
      {R"({"fields":{}})", "fields", std::unexpected(std::string("The fields argument must be an array of strings."))},
  };
  for (const auto& c : cases) EXPECT_EQ(optional_strings(parse(c.arguments), c.name), c.expected) << c.arguments;
}

}  // namespace
}  // namespace tovrel::agent::mcp
