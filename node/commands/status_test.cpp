/*
 * Checks the readers that turn an HTTP date, a socket listing and team JSON into values, and then
 * the whole status report. The reader tests pass literal input and compare the result, where
 * nullopt means that the input was refused. The report tests give collect a fresh temporary folder
 * and a ScriptedProbe, whose fields stand in for the state of the machine, so a case is set up by
 * changing those fields before the call.
 */
#include "node/commands/status.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "node/commands/probe_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::node::status {
namespace {

TEST(NodeStatusReaders, ReadsOnlyTheFixedHttpDate) {
  // Doubled spaces pass, and a second of 60 rolls over: 784,111,800 is 23 seconds after 08:49:37,
  // the same value as 08:50:00. A year before 1970, hour 24, day 0, a lower-case month and a zone
  // other than GMT are refused.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784'111'777},
      {"Sun,  06 Nov 1994  08:49:37 GMT", 784'111'777},
      {"Sun, 06 Nov 1994 08:49:60 GMT", 784'111'800},
      {"Sun, 31 Apr 1994 00:00:00 GMT", 767'750'400},  // counts on into May
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1969 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_http_date(text), value) << text;
}

TEST(NodeStatusReaders, NamesTheOwnerOfAListeningSocket) {
  EXPECT_EQ(parse_ss_owner(R"(LISTEN 0 128 100.64.0.7:8444 0.0.0.0:* users:(("tovrel",pid=7,fd=9)))"), "tovrel");
  // An empty quoted name counts as no owner, just like a line without the users part.
  EXPECT_EQ(parse_ss_owner(R"(LISTEN 0 128 *:8444 *:* users:(("",pid=7,fd=9)))"), std::nullopt);
  EXPECT_EQ(parse_ss_owner("LISTEN 0 128 *:8444 *:*"), std::nullopt);
}

TEST(NodeStatusReaders, ReadsTeamsLeniently) {
  EXPECT_FALSE(team_of(nlohmann::json{{"name", "x"}}));
  auto one = team_of({{"id", "t_a"}, {"name", std::string(100, 'n') + "\t"}, {"members", 1}, {"last_activity", 5}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name, std::string(80, 'n'));
  EXPECT_EQ(one->state, "unknown");
  EXPECT_EQ(one->members, 1u);
  // A count that is negative, fractional or text leaves members unset, but the team itself is
  // still read.
  for (const auto& bad : {nlohmann::json(-1), nlohmann::json(2.5), nlohmann::json("3")}) {
    EXPECT_EQ(team_of({{"id", "t_a"}, {"members", bad}})->members, std::nullopt) << bad;
  }
}

TEST(NodeStatus, ReportsAStoppedNodeFromItsSettingsAndFiles) {
  tovrel::testing::TempDir dir;
  testing::ScriptedProbe probe;
  auto status = collect(dir.path(), probe);
  ASSERT_TRUE(status) << status.error().message;
  // The object is const, so operator[] on an absent key would be undefined behaviour. The null
  // checks below therefore rely on keys that are present with a null value, while teams_error is
  // left out altogether.
  const auto json = status->to_json();
  EXPECT_EQ(json["version"], "0.5.20");
  EXPECT_EQ(json["running"], false);
  EXPECT_TRUE(json["pid"].is_null());
  EXPECT_EQ(json["teams"], nlohmann::ordered_json::array());
  EXPECT_FALSE(json.contains("teams_error"));
  EXPECT_EQ(json["routes"]["tailnet"]["port"], 8444);
  EXPECT_TRUE(json["pin"].is_null());
  EXPECT_EQ(json["key"]["source"], "none");
  EXPECT_EQ(json["key"]["path"], (dir / "master.key").string());
  EXPECT_EQ(json["service"]["installed"], false);
  EXPECT_TRUE(json["service"]["enabled"].is_null());
  // The ordered JSON type keeps insertion order, so version has to be the first key written; the
  // 12 characters run up to the opening quote of its value.
  EXPECT_EQ(std::string(json.dump()).substr(0, 12), R"({"version":")");
}

TEST(NodeStatus, ShowsWhyTheTeamsOfARunningNodeAreUnknown) {
  tovrel::testing::TempDir dir;
  testing::ScriptedProbe probe;
  probe.is_running = true;
  probe.operator_answer = std::unexpected("The relay is not running here, or the operator socket cannot be reached.");
  auto status = collect(dir.path(), probe);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->teams_error, "The relay is not running here, or the operator socket cannot be reached.");
  // An answer that arrives but is no array gets its own message, apart from an answer that failed.
  probe.operator_answer = nlohmann::json::object();
  EXPECT_EQ(collect(dir.path(), probe)->teams_error, "The node gave no team list.");
  probe.operator_answer = nlohmann::json::array({{{"id", "t_aaaaaaaaaa"}, {"name", "Research"}, {"state", "active"}}});
  auto listed = collect(dir.path(), probe);
  ASSERT_EQ(listed->teams.size(), 1u);
  EXPECT_EQ(listed->teams[0].name, "Research");
}

}  // namespace
}  // namespace tovrel_relay::node::status
