#include "questions/feed_action.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/codec.hpp"
#include "common/json.hpp"

namespace tovrel::questions::feed {
namespace {

using json::OrderedJson;

const std::string kNames(64, 'c');
constexpr std::string_view kPhone = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kMac = "aa11bb22-cc33-4d44-8e55-f66a77b88c99";
constexpr std::string_view kItem = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kActionId = "AAECAwQFBgcICQoLDA0ODw";

OrderedJson valid_body() {
  return {{"v", 2},
          {"action_id", kActionId},
          {"by", kPhone},
          {"to", kMac},
          {"kind", "remove_exception"},
          {"agent", "12"},
          {"item", kItem},
          {"exception", {{"kind", "never"}, {"created_at", 1700000000}}},
          {"feed_seq", 3},
          {"time", 1700000100},
          {"names", kNames},
          {"signature", "MEUCIQ"}};
}

std::optional<ActionBody> parse_text(const std::string& text) { return ActionBody::parse(codec::as_bytes(text)); }
std::optional<ActionBody> parse(const OrderedJson& body) { return parse_text(json::dump_line(body)); }

TEST(ActionBodyParse, VersionNamesAndShape) {
  struct Case {
    std::string name;
    std::function<void(OrderedJson&)> edit;
    bool read;
  };
  const std::vector<Case> cases = {
      {"version 2 with names", [](OrderedJson&) {}, true},
      {"version 1 without names",
       [](OrderedJson& b) {
         b["v"] = 1;
         b.erase("names");
       },
       true},
      {"version 1 with names", [](OrderedJson& b) { b["v"] = 1; }, false},
      {"version 2 without names", [](OrderedJson& b) { b.erase("names"); }, false},
      {"names with an upper-case digit", [](OrderedJson& b) { b["names"] = "C" + std::string(63, 'c'); }, false},
      {"names of 63 digits", [](OrderedJson& b) { b["names"] = std::string(63, 'c'); }, false},
      {"version 3", [](OrderedJson& b) { b["v"] = 3; }, false},
      {"missing time", [](OrderedJson& b) { b.erase("time"); }, false},
      {"missing signature", [](OrderedJson& b) { b.erase("signature"); }, false},
      {"extra key", [](OrderedJson& b) { b["note"] = "x"; }, false},
      {"extra key in the exception", [](OrderedJson& b) { b["exception"]["by"] = "x"; }, false},
      {"exception without its time", [](OrderedJson& b) { b["exception"].erase("created_at"); }, false},
      {"kind with a trailing space", [](OrderedJson& b) { b["kind"] = "remove_exception "; }, false},
      {"agent as a number", [](OrderedJson& b) { b["agent"] = 12; }, false},
      {"negative feed sequence", [](OrderedJson& b) { b["feed_seq"] = -3; }, false},
  };
  for (const auto& tc : cases) {
    OrderedJson body = valid_body();
    tc.edit(body);
    EXPECT_EQ(parse(body).has_value(), tc.read) << tc.name;
  }
  const auto v1 = parse_text(R"({"v":1,"action_id":"a","by":"b","to":"t","kind":"remove_exception","agent":"1",)"
                             R"("item":"i","exception":{"kind":"only","created_at":1},"feed_seq":1,"time":1,)"
                             R"("signature":"s"})");
  ASSERT_TRUE(v1);
  EXPECT_FALSE(v1->names);
}

TEST(ActionBodyParse, SizeBound) {
  OrderedJson body = valid_body();
  const std::size_t base = json::dump_line(body).size();
  body["signature"] = "MEUCIQ" + std::string(kMaxActionBody - base, 'A');
  const std::string exact = json::dump_line(body);
  ASSERT_EQ(exact.size(), kMaxActionBody);
  EXPECT_TRUE(parse_text(exact));
  EXPECT_FALSE(parse_text(exact + " "));
}

TEST(ActionBodyRemoval, FieldRules) {
  struct Case {
    std::string name;
    std::function<void(OrderedJson&)> edit;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"valid", [](OrderedJson&) {}, true},
      {"agent 0", [](OrderedJson& b) { b["agent"] = "0"; }, true},
      {"agent 007", [](OrderedJson& b) { b["agent"] = "007"; }, false},
      {"agent +7", [](OrderedJson& b) { b["agent"] = "+7"; }, false},
      {"empty agent", [](OrderedJson& b) { b["agent"] = ""; }, false},
      {"agent 2^64", [](OrderedJson& b) { b["agent"] = "18446744073709551616"; }, false},
      {"feed sequence 0", [](OrderedJson& b) { b["feed_seq"] = 0; }, false},
      {"largest feed sequence", [](OrderedJson& b) { b["feed_seq"] = 9007199254740991ull; }, true},
      {"feed sequence 2^53", [](OrderedJson& b) { b["feed_seq"] = 9007199254740992ull; }, false},
      {"phone uuid in upper case", [](OrderedJson& b) { b["by"] = "0B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D"; }, false},
      {"phone uuid with a moved hyphen", [](OrderedJson& b) { b["by"] = "0b1c2d3e4-f50-4a6b-8c7d-9e0f1a2b3c4d"; },
       false},
      {"item uuid with hyphens", [](OrderedJson& b) { b["item"] = "01234567-89ab-cdef-0123-456789abcdef"; }, false},
      {"action id of 21 characters", [](OrderedJson& b) { b["action_id"] = "AAECAwQFBgcICQoLDA0OD"; }, false},
      {"unknown exception kind", [](OrderedJson& b) { b["exception"]["kind"] = "always"; }, false},
  };
  for (const auto& tc : cases) {
    OrderedJson body = valid_body();
    tc.edit(body);
    const auto read = parse(body);
    ASSERT_TRUE(read) << tc.name;
    EXPECT_EQ(read->removal("t_abcdefghij").has_value(), tc.valid) << tc.name;
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(RemovalActionString, LayoutOfBothVersions) {
  const auto removal = parse(valid_body())->removal("t_abcdefghij");
  ASSERT_TRUE(removal);
  const auto v2 = removal->string();
  ASSERT_TRUE(v2);
  const auto lines = lines_of(*v2);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "tovrel-feed-action-v2");
  EXPECT_EQ(lines[1], kPhone);
  EXPECT_EQ(lines[2], kMac);
  EXPECT_EQ(lines[3], "t_abcdefghij");
  EXPECT_EQ(lines[4], kActionId);
  EXPECT_EQ(lines[5], "remove_exception:12:" + std::string(kItem) + ":never:1700000000");
  EXPECT_EQ(lines[6], "3");
  EXPECT_EQ(lines[7], "1700000100");
  EXPECT_EQ(lines[8], "names:" + kNames);

  RemovalAction v1 = *removal;
  v1.names.reset();
  const auto v1_lines = lines_of(*v1.string());
  ASSERT_EQ(v1_lines.size(), 8u);
  EXPECT_EQ(v1_lines[0], "tovrel-feed-action-v1");
  EXPECT_EQ(v1_lines[7], "1700000100");
}

TEST(RemovalActionString, RefusesFieldsThatCouldForgeALine) {
  const RemovalAction base = *parse(valid_body())->removal("t_abcdefghij");
  const std::vector<std::pair<std::string, std::function<void(RemovalAction&)>>> cases = {
      {"empty team", [](RemovalAction& a) { a.team.clear(); }},
      {"colon in the item", [](RemovalAction& a) { a.item = "ab:cd"; }},
      {"line feed in the phone id", [](RemovalAction& a) { a.by = "x\ny"; }},
      {"control character in the action id", [](RemovalAction& a) { a.action_id = "a\u0080b"; }},
      {"names not a digest", [](RemovalAction& a) { a.names = std::string(64, 'g'); }},
  };
  for (const auto& [name, edit] : cases) {
    RemovalAction a = base;
    edit(a);
    EXPECT_FALSE(a.string()) << name;
  }
}

}  // namespace
}  // namespace tovrel::questions::feed
