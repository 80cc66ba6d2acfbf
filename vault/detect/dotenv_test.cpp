/*
 * Runs a table of dotenv texts through parse and compares the accepted lines and the skipped
 * entries in order, then checks how custom_field renames keys. A new parsing rule is covered by
 * adding a row to the table.
 */
#include "vault/detect/dotenv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::vault::detect::dotenv {
namespace {

// Mirrors Line with a plain string as the value, so that rows can be written as literals.
struct Want {
  std::string key;
  std::string value;
  std::size_t line;
};
struct WantSkip {
  std::string reason;
  std::size_t line;
  bool not_key_value;
};

// Both lists are compared whole: an empty one means that parse must give no such entry.
struct Case {
  const char* name;
  std::string text;
  std::vector<Want> lines;
  std::vector<WantSkip> skipped;
};

TEST(DotenvParse, LinesAndSkippedEntries) {
  const std::vector<Case> cases = {
      {"trailing comment after a space", "KEY=value # note", {{"KEY", "value", 1}}, {}},
      {"hash inside the value", "KEY=value#note", {{"KEY", "value#note", 1}}, {}},
      {"comment right after the equals sign", "KEY= # note", {{"KEY", "# note", 1}}, {}},
      {"double quotes unescape", "KEY=\"a\\nb\\t\\\"c\\\\\\x\"", {{"KEY", "a\nb\t\"c\\x", 1}}, {}},
      {"single quotes keep backslashes", "KEY='a\\nb'", {{"KEY", "a\\nb", 1}}, {}},
      {"text after the closing quote", "KEY=\"quoted\" ignored", {{"KEY", "quoted", 1}}, {}},
      {"quote closing on the next line",
       "KEY=\"first\nsecond\"\nNEXT=2",
       {{"KEY", "first\nsecond", 1}, {"NEXT", "2", 3}},
       {}},
      {"escaped quote does not close across lines",
       "KEY=\"a\\\"\nb\"",
       {{"KEY", "a\"\nb", 1}},
       {}},
      {"quote never closes", "A=1\nKEY=\"open\nB=2\nC=3\nD=4", {{"A", "1", 1}}, {{"KEY: the quote does not close", 2, false}}},
      {"empty values", "KEY=\nOTHER=\"\"\nSPACES=   ", {}, {{"KEY: the value is empty", 1, false},
                                                         {"OTHER: the value is empty", 2, false},
                                                         {"SPACES: the value is empty", 3, false}}},
      {"export with several spaces", "export    KEY=1", {{"KEY", "1", 1}}, {}},
      {"export with a tab", "export\tKEY=1", {}, {{"not a KEY=value line", 1, true}}},
      {"bad keys",
       "1KEY=x\nMY-KEY=x\n=x\nno equals sign",
       {},
       {{"not a KEY=value line", 1, true},
        {"not a KEY=value line", 2, true},
        {"not a KEY=value line", 3, true},
        {"not a KEY=value line", 4, true}}},
      {"blank and comment lines", "\n   \n   # indented comment\n#KEY=1\nKEY=1", {{"KEY", "1", 5}}, {}},
      {"carriage returns and a final newline", "A=1\r\nB=2\r\n", {{"A", "1", 1}, {"B", "2", 2}}, {}},
      {"spaces around the key and value", "  lower_key  =  spaced value  ", {{"lower_key", "spaced value", 1}}, {}},
      {"repeated keys", "A=1\nA=2", {{"A", "1", 1}, {"A", "2", 2}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = parse(c.text);
    // ASSERT leaves the test at a wrong size, so that the loop below does not index past the end
    // of parsed.lines.
    ASSERT_EQ(parsed.lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(parsed.lines[i].key, c.lines[i].key);
      EXPECT_EQ(parsed.lines[i].value.view(), c.lines[i].value);
      EXPECT_EQ(parsed.lines[i].line, c.lines[i].line);
    }
    ASSERT_EQ(parsed.skipped.size(), c.skipped.size());
    for (std::size_t i = 0; i < c.skipped.size(); ++i) {
      EXPECT_EQ(parsed.skipped[i].reason, c.skipped[i].reason);
      EXPECT_EQ(parsed.skipped[i].line, c.skipped[i].line);
      EXPECT_EQ(parsed.skipped[i].not_key_value, c.skipped[i].not_key_value);
    }
  }
}

TEST(DotenvParse, KeysMapToFieldNamesThatTheItemFormsDoNotUse) {
  // PASSWORD and host equal taken names, X_SOURCE and Passkey_Id start with taken prefixes once
  // lower-cased. MY_TOKEN and HOSTNAME merely contain a taken name, so they get no "value_".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PASSWORD", "value_password"}, {"X_SOURCE", "value_x_source"}, {"MY_TOKEN", "my_token"},
      {"Passkey_Id", "value_passkey_id"}, {"host", "value_host"},    {"HOSTNAME", "hostname"},
  };
  for (const auto& [key, field] : cases) EXPECT_EQ(custom_field(key), field) << key;
}

}  // namespace
}  // namespace tovrel::vault::detect::dotenv
