// The team command line as the owner's terminal starts it, against the relay in-process on
// loopback: the owner creates a team from the operator's team code and invites a member; the
// member's machine (another HOME) joins with the invite link through the `tovrel-team` link
// and shows its safety words, which the owner confirms; after the member's wait ends, the
// owner lists the members and devices and removes the member's device, whose next command is
// refused. A machine that holds a member token enrolls its own device and then signs in with
// its key.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "common/json.hpp"
#include "relay/directory/directory.hpp"
#include "relay/serving/relay.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/e2e/relay_team_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli {
namespace {

namespace fs = std::filesystem;
using tovrel::json::Json;
using tovrel::testing::ProcessResult;
using tovrel::testing::ScopedEnv;

const fs::path kTovrel = TOVREL_EXE;
const fs::path kTeamProgram = fs::path(TOVREL_EXE).parent_path() / "tovrel-team";

// The first group of `pattern` in `text`, or "".
std::string found(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : "";
}

class TeamCommandLine : public testing::LoopbackRelayTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server::Relay::init_empty(settings()));
    const auto now = static_cast<std::uint64_t>(::time(nullptr));
    auto directory = server::directory::Directory::open(settings());
    ASSERT_TRUE(directory) << directory.error().message;
    auto code = directory->insert_code(false, now + 3600, now);
    ASSERT_TRUE(code);
    team_code_ = std::string(code->view());
  }

  // One command of `home`'s user, as a terminal with stdin piped from a file starts it.
  ProcessResult run(const fs::path& home, const fs::path& program, std::vector<std::string> args,
                    const std::string& input = {}) {
    fs::create_directories(home);
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv config_env("XDG_CONFIG_HOME", (home / "config").string());
    return tovrel::testing::run_process(program, args, input, std::chrono::seconds(120));
  }
  ProcessResult owner(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), "team");
    return run(owner_home_, kTovrel, std::move(args), input);
  }
  ProcessResult member(std::vector<std::string> args, const std::string& input = {}) {
    return run(member_home_, kTeamProgram, std::move(args), input);
  }

  ScopedEnv no_url_{"TOVREL_RELAY_URL", std::nullopt};
  ScopedEnv no_team_{"TOVREL_TEAM", std::nullopt};
  ScopedEnv no_member_token_{"TOVREL_TEAM_TOKEN", std::nullopt};
  ScopedEnv no_agent_token_{"TOVREL_TOKEN", std::nullopt};
  ScopedEnv no_edge_{"TOVREL_EDGE_SECRET", std::nullopt};
  // Device keys in files of the test's folder, never in a keyring of the session.
  ScopedEnv file_store_{"TOVREL_TEAM_KEY_STORE", "file"};
  fs::path owner_home_ = dir_.path() / "owner";
  fs::path member_home_ = dir_.path() / "member";
  std::string team_code_;
};

TEST_F(TeamCommandLine, AnOwnerCreatesInvitesConfirmsListsAndRemovesADevice) {
  auto relay = server::Relay::start(settings(), {});
  ASSERT_TRUE(relay) << relay.error().message;

  const auto created = owner(
      {"create", "--relay", origin_, "--team", "Platform", "--name", "ada", "--device", "laptop"}, team_code_ + "\n");
  ASSERT_EQ(created.exit_status, 0) << created.err;
  const std::string team = found(created.out, R"(^Created team Platform \((t_[a-z2-7]{10})\)\. You are its owner ada )"
                                              R"(\(device 1\)\.\n$)");
  ASSERT_FALSE(team.empty()) << created.out;
  const fs::path saved = owner_home_ / "config" / "tovrel-team" / "settings.json";
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const auto invited = owner({"invite"});
  ASSERT_EQ(invited.exit_status, 0) << invited.err;
  const std::string link =
      found(invited.out, "^(http://127\\.0\\.0\\.1:[0-9]+/join#tovrel_inv_" + team + "_[0-9a-f]{64})\n$");
  ASSERT_FALSE(link.empty()) << invited.out;
  EXPECT_NE(invited.err.find("The code works once. Send it over a private channel."), std::string::npos);

  // The member's machine asks to join and shows the words it computed.
  const auto asked = member({"join", "--relay", origin_, "--name", "bob", "--device", "desk", "--no-wait"}, link);
  ASSERT_EQ(asked.exit_status, 0) << asked.err;
  const std::string words =
      found(asked.out, "^Team Platform \\(" + team + "\\), from ada\\. Safety words: ([a-z ]+)\n$");
  ASSERT_EQ(std::count(words.begin(), words.end(), ' '), 5) << asked.out;
  EXPECT_NE(asked.err.find("Tell ada these words: " + words + "\n"), std::string::npos) << asked.err;

  const auto joins = owner({"joins", "--json"});
  ASSERT_EQ(joins.exit_status, 0) << joins.err;
  const Json listed = Json::parse(joins.out);
  ASSERT_EQ(listed["result"].size(), 1u) << joins.out;
  const std::string join_id = std::to_string(listed["result"][0]["id"].get<std::uint64_t>());
  EXPECT_EQ(listed["result"][0]["device_name"], "desk");

  const auto wrong = owner({"confirm", join_id, "--words", "a b c d e f"});
  EXPECT_EQ(wrong.exit_status, 4) << wrong.err;
  const auto confirmed = owner({"confirm", join_id, "--words", words});
  ASSERT_EQ(confirmed.exit_status, 0) << confirmed.err;
  EXPECT_EQ(confirmed.out, "Confirm member bob on device desk with safety words: " + words +
                               ".\nConfirmed member bob (2) with device 2.\n");

  const auto joined = member({"join", "--resume"});
  ASSERT_EQ(joined.exit_status, 0) << joined.err;
  EXPECT_EQ(joined.out, "Joined Platform as bob (device 2)\n");

  const auto members = owner({"members"});
  ASSERT_EQ(members.exit_status, 0) << members.err;
  EXPECT_EQ(members.out, "ID  NAME  ROLE    STATE\n1   ada   owner   active\n2   bob   member  active\n");
  const auto wrapped = owner({"--json", "members"});
  ASSERT_EQ(wrapped.exit_status, 0) << wrapped.err;
  const Json envelope = Json::parse(wrapped.out);
  EXPECT_EQ(envelope["ok"], true);
  EXPECT_EQ(envelope["result"][1]["name"], "bob");
  EXPECT_TRUE(wrapped.err.empty()) << wrapped.err;

  const auto teams = member({"team", "list"});
  ASSERT_EQ(teams.exit_status, 0) << teams.err;
  EXPECT_EQ(teams.out, "CURRENT  ID            TEAM      MEMBER  RELAY\n*        " + team + "  Platform  bob     " +
                           origin_ + "\n");

  const auto devices = owner({"device", "list", "--json"});
  ASSERT_EQ(devices.exit_status, 0) << devices.err;
  const Json device_list = Json::parse(devices.out)["result"];
  ASSERT_EQ(device_list.size(), 2u) << devices.out;
  EXPECT_EQ(device_list[1]["name"], "desk");

  const auto removed = owner({"device", "revoke", "2"});
  ASSERT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Revoked device 2.\n");
  const auto after = owner({"device", "list"});
  EXPECT_EQ(after.out.find("desk"), std::string::npos) << after.out;

  // The removed device can no longer sign in; the error line names the program it ran as.
  const auto refused = member({"me"});
  EXPECT_EQ(refused.exit_status, 4) << refused.err;
  EXPECT_TRUE(refused.err.starts_with("tovrel-team: This device is not in the team any more")) << refused.err;
}

TEST_F(TeamCommandLine, AMachineWithAMemberTokenEnrollsItsDeviceAndThenSignsInWithItsKey) {
  auto team = server::testing::make_team(settings());
  ASSERT_TRUE(team) << team.error().message;
  auto relay = server::Relay::start(settings(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const fs::path bob = dir_.path() / "bob";
  const std::string team_id = team->id.str();
  ScopedEnv url("TOVREL_RELAY_URL", origin_);
  const auto enroll = [&](std::optional<std::string> token) {
    ScopedEnv member_token("TOVREL_TEAM_TOKEN", token);
    return run(bob, kTovrel, {"team", "device", "enroll", "--name", "desk"});
  };

  // Refused before a key is made or anything is saved.
  struct Refusal {
    const char* name;
    std::optional<std::string> token;
    int exit_status;
    std::string message;
  };
  const Refusal refusals[] = {
      {"no member token", std::nullopt, kExitUsage,
       "No member token. Set TOVREL_TEAM_TOKEN, or run `tovrel team init` or `tovrel team join`."},
      {"a token the relay does not know", "tovrel_mbr_" + team_id + "_" + std::string(64, 'z'), kExitRelay,
       "The token is missing, unknown, or revoked."},
  };
  for (const auto& r : refusals) {
    const auto refused = enroll(r.token);
    EXPECT_EQ(refused.exit_status, r.exit_status) << r.name << ": " << refused.err;
    EXPECT_NE(refused.err.find(r.message), std::string::npos) << r.name << ": " << refused.err;
  }
  EXPECT_FALSE(fs::exists(bob / "config" / "tovrel-team" / "settings.json"));

  const auto enrolled = enroll(team->manager_token);
  ASSERT_EQ(enrolled.exit_status, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "Enrolled device 2 (desk) for team " + team_id + ".\n");

  // Without the token the machine signs in with its device key: a member sees its own devices.
  const auto devices = run(bob, kTovrel, {"team", "device", "list", "--json"});
  ASSERT_EQ(devices.exit_status, 0) << devices.err;
  const Json listed = Json::parse(devices.out)["result"];
  ASSERT_EQ(listed.size(), 1u) << devices.out;
  EXPECT_EQ(listed[0]["name"], "desk");
  EXPECT_EQ(listed[0]["member_name"], "bob");
  EXPECT_EQ(listed[0]["current"], true);
  const auto me = run(bob, kTovrel, {"team", "me"});
  EXPECT_EQ(me.exit_status, 0) << me.err;

  // A second enrolment on the same machine is refused and keeps the first device.
  const auto again = enroll(team->manager_token);
  EXPECT_EQ(again.exit_status, kExitUsage) << again.err;
  EXPECT_NE(again.err.find("This machine already has a device for team " + team_id +
                           ". Use another XDG_CONFIG_HOME."),
            std::string::npos)
      << again.err;
  const auto still = run(bob, kTovrel, {"team", "device", "list", "--json"});
  EXPECT_EQ(Json::parse(still.out)["result"].size(), 1u) << still.out;
}

}  // namespace
}  // namespace tovrel_relay::cli
