/*
 * Pins down what users and scripts see of the command line: the exact messages, the error code and
 * the exit status 2 of option faults, the number grammar, the text cleaner, the calendar
 * conversions and the words handed to the node. Most checks are tables or single calls on pure
 * functions, so no node, file or service is needed. A reworded message in the parser has to be
 * changed here as well.
 */
#include "node/commands/cli.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::node {
namespace {

// A small set of names in the style of `up`, enough for one parser test of each kind. "ports" is
// left out on purpose of the cases below: a near miss must be unknown, not matched by prefix.
constexpr std::string_view kUpValues[] = {"port", "route", "push-gateway"};
constexpr std::string_view kUpFlags[] = {"no-push", "no-service", "print-unit"};

// `args` dies on return, which is fine because `Options` and the error message own their strings.
CliResult<Options> parse(std::vector<std::string> args) { return parse_options(args, kUpValues, kUpFlags); }

TEST(NodeOptions, RefusesEachFaultWithItsUsageMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-p"}, "Unexpected argument -p. Run `tovrel help`."},
      {{"up"}, "Unexpected argument up. Run `tovrel help`."},
      {{"--json", "--json"}, "Option --json is given twice."},
      {{"--json=1"}, "Unknown option --json. Run `tovrel help`."},
      {{"--no-service=yes"}, "Option --no-service takes no value."},
      {{"--no-push", "--no-push"}, "Option --no-push is given twice."},
      {{"--ports", "1"}, "Unknown option --ports. Run `tovrel help`."},
      {{"--data-dir="}, "Option --data-dir needs a value."},
      {{"--data-dir"}, "Option --data-dir needs a value."},
      {{"--data-dir", "node"}, "--data-dir must be an absolute path."},
      {{"--data-dir=/a", "--data-dir", "/b"}, "Option --data-dir is given twice."},
      {{"--port", "1", "--port=2"}, "Option --port is given twice."},
      {{std::string(200, 'x')}, "Unexpected argument " + std::string(80, 'x') + ". Run `tovrel help`."},
      {{"\tx"}, "Unexpected argument ?x. Run `tovrel help`."},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    // Stops at the first case that is wrongly accepted, since `error()` may not be read from a
    // result that holds a value.
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().message, c.message);
    EXPECT_EQ(parsed.error().code, "usage");
    EXPECT_EQ(parsed.error().exit_code, 2);
  }
}

TEST(NodeOptions, ReadsValuesInlineOrNextAndTakesTheNextArgumentWhateverItIs) {
  auto parsed = parse({"--data-dir=/srv/node", "--port", "--json", "--no-push", "--route=serve-tcp"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->data_dir, std::filesystem::path("/srv/node"));
  // The word after --port became its value, so the `json` member below stays false.
  EXPECT_EQ(parsed->value("port"), "--json");
  EXPECT_EQ(parsed->value("route"), "serve-tcp");
  EXPECT_FALSE(parsed->json);
  EXPECT_TRUE(parsed->flag("no-push"));
  EXPECT_FALSE(parsed->flag("no-service"));
  auto two = parse({"--data-dir", "/srv/node"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->data_dir, parsed->data_dir);
}

TEST(NodeOptions, ReadsNumbersWithoutALeadingZero) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> value;
  };
  // The range is 1 to 10 with 10 as fallback, so "10" and "11" sit on both sides of the upper
  // bound. The last text is all digits but too large for 64 bits.
  const Case cases[] = {
      {std::nullopt, 10},
      {"1", 1},
      {"10", 10},
      {"+7", 7},
      {"+07", 7},
      {"0", std::nullopt},
      {"07", std::nullopt},
      {"11", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1e1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    Options options;
    // Fills the map directly, because `parse_options` refuses an empty value and the "" case would
    // never reach `number`.
    if (c.text) options.values.emplace("minutes", *c.text);
    auto read = options.number("minutes", 1, 10, 10);
    if (c.value) {
      ASSERT_TRUE(read) << *c.text;
      EXPECT_EQ(*read, *c.value);
    } else {
      ASSERT_FALSE(read) << *c.text;
      EXPECT_EQ(read.error().message, "--minutes is a number from 1 to 10.");
    }
  }
}

TEST(NodeText, CutsByCharactersAndShowsControlsAsQuestionMarks) {
  // U+0085 takes two bytes in UTF-8 but must become a single question mark.
  EXPECT_EQ(printable("caf\u00e9\u0085x\ty", 80), "caf\u00e9?x?y");
  EXPECT_EQ(printable("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(printable("", 5), "");
}

TEST(NodeText, WritesUtcTimesAndCountsCivilDays) {
  EXPECT_EQ(utc_text(0), "1970-01-01 00:00:00 UTC");
  // The leap day that closes a 400-year era, where the year formula needs its last correction.
  EXPECT_EQ(utc_text(951'782'400), "2000-02-29 00:00:00 UTC");
  EXPECT_EQ(utc_text(784'111'777), "1994-11-06 08:49:37 UTC");
  EXPECT_EQ(utc_text(253'402'300'799), "9999-12-31 23:59:59 UTC");
  // Day 11016 is 29 February 2000, so 1 March is one more. The next line checks a count before
  // 1970.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
}

TEST(NodeEntry, HandsTheNodeWordsAndAStatusWithADataDirectoryToTheNode) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(is_node_command(Args{"serve"}));
  EXPECT_TRUE(is_node_command(Args{"doctor", "--json"}));
  EXPECT_TRUE(is_node_command(Args{"relay", "--stop"}));
  // The help lists `tovrel version` among the node's commands.
  EXPECT_TRUE(is_node_command(Args{"version"}));
  EXPECT_TRUE(is_node_command(Args{"--version"}));
  EXPECT_TRUE(is_node_command(Args{"status", "--data-dir=/srv/node"}));
  EXPECT_TRUE(is_node_command(Args{"status", "--json", "--data-dir", "/srv/node"}));
  EXPECT_FALSE(is_node_command(Args{"status"}));
  // Command words are matched with their case.
  EXPECT_FALSE(is_node_command(Args{"Serve"}));
  EXPECT_FALSE(is_node_command(Args{}));
}

}  // namespace
}  // namespace tovrel_relay::node
