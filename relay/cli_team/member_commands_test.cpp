/*
 * Drives the member commands and the command dispatcher and compares what the user and the relay
 * get with exact text. Two tests script a FakeRelay with a map from request line to JSON reply,
 * send commands through run(), and end by comparing relay.lines() with the whole ordered list of
 * requests, so an added, dropped or moved request fails them. The third calls execute_for()
 * directly and needs no relay. The output mode outlives a command, so it is set before each run
 * and put back to plain text afterwards.
 */
#include "relay/cli_team/member_commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "relay/cli_team/output.hpp"
#include "relay/cli_team/relay_fixture.hpp"
#include "relay/cli_team/std_capture_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::commands {
namespace {

using testing::FakeRelay;
using tovrel::testing::ScopedEnv;

struct Ran {
  std::expected<std::int32_t, CliError> outcome;
  std::string out;
  std::string err;
};

// One member command with a member token against `relay`.
Ran run(const FakeRelay& relay, std::vector<std::string> words, bool json = false) {
  // Cleared for the length of the call, so a token in the developer's own environment cannot
  // replace the one put into `s` below.
  ScopedEnv token("TOVREL_TEAM_TOKEN", std::nullopt);
  settings::Settings s;
  s.relay_url = relay.origin();
  s.token.emplace(std::string_view("tovrel_mbr_t_aaaaaaaaaa_" + std::string(64, 'a')));
  auto command = args::parse(words);
  EXPECT_TRUE(command) << command.error().message;
  // The mode is set before the command can write, and the capture starts after parsing, so `out`
  // and `err` hold the command's own text.
  output::reset(json);
  testing::StdCapture capture;
  auto outcome = member_command(s, *command);
  Ran ran{std::move(outcome), capture.out(), capture.err()};
  output::reset(false);
  return ran;
}

TEST(MemberCommands, QueriesTablesAndLinesAsTheTerminalShowsThem) {
  FakeRelay relay({
      {"GET /v1/audit?after=9&limit=5",
       R"([{"id":10,"at":1700000000,"actor":"member:1","action":"item_created","run_id":4,"detail":{"a":"x\ny"}}])"},
      {"GET /v1/audit?limit=5", "[]"},
      {"GET /v1/items?collection=4", "[]"},
      {"POST /v1/invites", R"({"id":3,"secret":"tovrel_inv_code"})"},
      {"GET /v1/devices",
       R"([{"id":1,"member_id":1,"member_name":"ada","name":"lap\u001btop","key_holder":true,"created_at":0,)"
       R"("current":true,"public_key":"k"}])"},
  });
  const auto audit = run(relay, {"audit", "--after", "9", "--limit", "5"});
  ASSERT_TRUE(audit.outcome) << audit.outcome.error().message;
  // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC. The newline inside `detail` is
  // printed as a backslash and an n, which keeps one event on one line.
  EXPECT_EQ(audit.out, "10 2023-11-14 22:13:20Z member:1 item_created run 4 {\"a\":\"x\\ny\"}\n");
  EXPECT_TRUE(run(relay, {"audit", "--limit", "5"}).outcome);
  EXPECT_TRUE(run(relay, {"item", "list", "--collection", "4"}).outcome);

  const auto invite = run(relay, {"invite", "--role", "manager"});
  ASSERT_TRUE(invite.outcome) << invite.outcome.error().message;
  EXPECT_EQ(invite.out, relay.origin() + "/join#tovrel_inv_code\n");
  // The scripted reply carries no expiry, hence the `?`. The join link stands alone on stdout, so
  // it can be piped without this notice.
  EXPECT_EQ(invite.err, "Invite 3 for role manager, expires ?. The code works once. Send it over a private channel.\n");

  const auto devices = run(relay, {"device", "list"});
  ASSERT_TRUE(devices.outcome) << devices.outcome.error().message;
  EXPECT_EQ(devices.out,
            "ID  MEMBER  NAME          CURRENT  KEY HOLDER  CREATED               LAST SEEN\n"
            "1   ada     lap\\u{1b}top  yes      yes         1970-01-01 00:00:00Z  -\n");

  const std::vector<std::string> asked = {"GET /v1/audit?after=9&limit=5", "GET /v1/audit?limit=5",
                                          "GET /v1/items?collection=4", "POST /v1/invites", "GET /v1/devices"};
  EXPECT_EQ(relay.lines(), asked);
}

TEST(MemberCommands, ConfirmationsCheckThePendingListAndWarningsComeFirst) {
  FakeRelay relay({{"GET /v1/devices/links", "[]"}, {"GET /v1/joins", "[]"}});
  const auto link = run(relay, {"device", "confirm", "7", "--words", "a b c d e f"});
  ASSERT_FALSE(link.outcome);
  EXPECT_EQ(link.outcome.error().message, "There is no pending device link 7.");
  const auto join = run(relay, {"confirm", "8", "--words", "a b c d e f"});
  ASSERT_FALSE(join.outcome);
  EXPECT_EQ(join.outcome.error().message, "There is no pending join 8.");

  // The keys.json warning stands on stderr in JSON mode, also when the relay refuses.
  const auto holder = run(relay, {"device", "key-holder", "2"}, true);
  // The map above has no entry for this POST; the test relies on the fake relay answering it with
  // 403.
  ASSERT_FALSE(holder.outcome);
  EXPECT_EQ(holder.outcome.error().message, "relay: forbidden: Not yours.");
  EXPECT_EQ(holder.outcome.error().status, 403);
  EXPECT_EQ(holder.err, "Copy keys.json to the target device before you change the key holder.\n");
  EXPECT_EQ(holder.out, "");

  const std::vector<std::string> asked = {"GET /v1/devices/links", "GET /v1/joins", "POST /v1/devices/2/key-holder"};
  // Neither confirm command leaves a POST here: an id that is absent from the pending list stops
  // the command after the lookup.
  EXPECT_EQ(relay.lines(), asked);
}

TEST(MemberCommands, TeamListAndVersionNeedNoRelay) {
  tovrel::testing::TempDir dir;
  // An empty configuration directory keeps the developer's saved teams out of the table, which
  // then has only its heading.
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  ScopedEnv team("TOVREL_TEAM", std::nullopt);
  for (const bool json : {false, true}) {
    output::reset(json);
    testing::StdCapture capture;
    EXPECT_EQ(execute_for(*args::parse(std::vector<std::string>{"team", "list"}), std::nullopt), 0);
    EXPECT_EQ(execute_for(*args::parse(std::vector<std::string>{"version"}), std::nullopt), 0);
    const std::string out = capture.out();
    const std::string err = capture.err();
    // In JSON mode stdout stays empty and the version text moves to stderr, while the value itself
    // is collected through output::take().
    EXPECT_EQ(out, json ? "" : "CURRENT  ID  TEAM  MEMBER  RELAY\ntovrel-team 0.5.20\n");
    EXPECT_EQ(err, json ? "tovrel-team 0.5.20\n" : "");
    if (json) {
      EXPECT_EQ(output::take(), (tovrel::json::Json{{"version", "0.5.20"}}));
    }
  }
  output::reset(false);
  auto bad = execute_for(*args::parse(std::vector<std::string>{"team", "use", "t_nope"}), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "The team id is not valid.");
}

}  // namespace
}  // namespace tovrel_relay::cli::commands
