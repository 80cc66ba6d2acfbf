/*
 * Runs the team creation functions against real store files in a temporary directory and reads the
 * rows back with SQL. The tests follow each way a team comes to be: a one-time code, a personal
 * team, a vault store with added devices, and a connect team with its recovery. Most also check
 * what a refusal leaves behind, such as no file, no new id or no extra row. Times are small
 * made-up numbers passed in as arguments, so nothing waits on a clock.
 */
#include "relay/hub/team_creation.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "relay/hub/hub_test_support.hpp"
#include "relay/hub/maintenance.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::hub {
namespace {

using testing::column;

using tovrel::testing::TempDir;

// The master key makes new stores keyed, which the first test confirms by the length of the file
// key. No tailnet listener is set, and the node code test depends on that.
config::RelayConfig keyed_config(const std::filesystem::path& dir) {
  config::RelayConfig config;
  config.data_dir = dir;
  config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
  return config;
}

// Has the length of an uncompressed P-256 point but is only filler: the functions under test store
// and compare the key as bytes.
NewDevice mac() { return NewDevice{"ada's mac", std::vector<std::uint8_t>(65, 4)}; }

// The directory must stay declared before the configuration: members are built in that order, and
// config reads dir.path().
class TeamCreation : public ::testing::Test {
 protected:
  TempDir dir;
  config::RelayConfig config = keyed_config(dir.path());
};

TEST_F(TeamCreation, ATeamFromACodeHasAPrivateKeyedFileAndBothAudits) {
  auto directory = directory::Directory::create(config);
  ASSERT_TRUE(directory);
  // The first argument chooses the kind of code: false gives the "operator" seen in the audit
  // detail below, true a node code.
  auto code = directory->insert_code(false, 1000, 10);
  ASSERT_TRUE(code);
  std::optional<ids::TeamId> made;
  auto team = create_from_code(*directory, config, code->view(), "  Platform  ", "ada", mac(), 100, made);
  ASSERT_TRUE(team) << team.error().message;
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, team->id);

  const auto path = config.team_path(team->id);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, with no rights for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(team->file_key.size(), 64u);
  // The engine refuses the file with another key, and opens it with the directory's.
  EXPECT_FALSE(store::Store::open_team(path, "0000000000000000000000000000000000000000000000000000000000000000"));
  // Lets go of the test's own handle first, so that the rows below come from a fresh open with the
  // returned key.
  team->store.reset();
  auto reopened = store::Store::open_team(path, team->file_key.view());
  ASSERT_TRUE(reopened);

  EXPECT_EQ(column(**reopened, "SELECT action FROM audit ORDER BY id"),
            (std::vector<std::string>{"host_bootstrap_ended", "device_added", "team_created"}));
  // 14 days of 86400 seconds make 1209600, the time for which member tokens work in a new team.
  EXPECT_EQ(column(**reopened, "SELECT member_tokens_until - created_at FROM team"), std::vector<std::string>{"1209600"});
  // The team came with a device, so no token hash is stored for its owner.
  EXPECT_EQ(column(**reopened, "SELECT token_hash FROM member"), std::vector<std::string>{"NULL"});
  EXPECT_EQ(column(**reopened, "SELECT key_holder FROM device"), std::vector<std::string>{"1"});
  auto& d = *directory->store();
  EXPECT_EQ(column(d, "SELECT name FROM team"), std::vector<std::string>{"Platform"});
  EXPECT_EQ(column(d, "SELECT detail FROM audit WHERE action = 'team_created'"),
            std::vector<std::string>{"{\"code_id\":1,\"code_kind\":\"operator\",\"team_id\":\"" + team->id.str() + "\"}"});
  EXPECT_EQ(column(d, "SELECT team_id FROM team_code"), std::vector<std::string>{team->id.str()});

  // The same code a second time makes no team.
  std::optional<ids::TeamId> second;
  // Time moves only from 100 to 101 and the names are valid, so the used code is the reason for
  // the refusal. It comes before the file step, which is why `second` stays empty.
  auto again = create_from_code(*directory, config, code->view(), "Other", "bob", mac(), 101, second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "invite_invalid");
  EXPECT_FALSE(second);
}

TEST_F(TeamCreation, ANodeCodeNeedsATailnetListener) {
  auto directory = directory::Directory::create(config);
  ASSERT_TRUE(directory);
  auto node = directory->insert_code(true, 1000, 10);
  ASSERT_TRUE(node);
  std::optional<ids::TeamId> made;
  auto refused = create_from_code(*directory, config, node->view(), "T", "ada", mac(), 100, made);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The team code is not valid, was used, or expired.");
  EXPECT_FALSE(made);
  // Passes when the directory is missing or empty. The order matters, as is_empty throws for a
  // path that does not exist.
  EXPECT_FALSE(std::filesystem::exists(dir / "teams") && !std::filesystem::is_empty(dir / "teams"));
}

// Three blanks trim to an empty name, and the tab inside "a\tb" survives trimming. Owner names are
// not trimmed and allow no space at all.
TEST_F(TeamCreation, NamesAreCheckedBeforeAnyFileIsMade) {
  struct Case {
    const char* team;
    const char* owner;
    const char* message;
  };
  const Case cases[] = {
      {"   ", "ada", "The team name is 1 to 64 bytes with no control character."},
      {"a\tb", "ada", "The team name is 1 to 64 bytes with no control character."},
      {"T", "ada lovelace", "A member name is 1 to 64 bytes of letters, digits, dot, dash, and underscore."},
      {"T", "", "A member name is 1 to 64 bytes of letters, digits, dot, dash, and underscore."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.team + std::string("/") + c.owner);
    auto made = make_team_file_with_device(config, c.team, c.owner, 1, std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, c.message);
  }
  // Not even the parent directory may appear, which shows that the names are tested before the
  // store is touched.
  EXPECT_FALSE(std::filesystem::exists(dir / "teams"));
}

// Without a device the token is the only way in, so its hash must be stored and its time window
// lifted.
TEST_F(TeamCreation, APersonalTeamIsEnteredByItsOwnersTokenWithoutTimeBound) {
  auto directory = directory::Directory::create(config);
  ASSERT_TRUE(directory);
  auto team = make_team_file_with_device(config, "Mine", "owner", 50, std::nullopt);
  ASSERT_TRUE(team) << team.error().message;
  EXPECT_TRUE(team->owner_token.view().starts_with("tovrel_mbr_" + team->id.str() + "_"));
  ASSERT_TRUE(lift_token_window(*team->store));
  auto limits = directory::TeamLimits::stored_json(directory::TeamLimits{}, directory::TeamKind::operator_);
  ASSERT_TRUE(register_personal_team(*directory, team->id, "Mine", team->file_key.view(), *limits, 50));
  EXPECT_EQ(column(*team->store, "SELECT member_tokens_until FROM team"), std::vector<std::string>{"NULL"});
  // A SHA-256 hash is 32 bytes; the token text itself would be longer.
  EXPECT_EQ(column(*team->store, "SELECT length(token_hash) FROM member"), std::vector<std::string>{"32"});
  EXPECT_EQ(column(*team->store, "SELECT count(*) FROM device"), std::vector<std::string>{"0"});
  // The token itself never reaches the audit.
  for (const auto& detail : column(*team->store, "SELECT detail FROM audit")) {
    EXPECT_EQ(detail.find("tovrel_mbr_"), std::string::npos) << detail;
  }
  // With no device in the store, owner_device gives an error rather than an empty id.
  EXPECT_FALSE(owner_device(*team->store, team->owner));
}

// The owner is named "acc_1" like the account, so both added devices join the owner: one member,
// and three devices with the first.
TEST_F(TeamCreation, AStoreDeviceIsAddedOnceAndReusesTheAccountsMember) {
  auto team = make_team_file_with_device(config, "Vault", "acc_1", 5, mac());
  ASSERT_TRUE(team);
  const std::vector<std::uint8_t> phone(65, 7);
  const std::vector<std::uint8_t> laptop(65, 8);
  auto first = add_store_device(*team->store, *team->audit, phone, "acc_1", "dev_phone", 6);
  ASSERT_TRUE(first) << first.error().message;
  const auto rows_before = column(*team->store, "SELECT count(*) FROM audit");
  // Same key at a later time: the first id comes back and the audit does not grow.
  auto same = add_store_device(*team->store, *team->audit, phone, "acc_1", "dev_phone", 7);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  EXPECT_EQ(column(*team->store, "SELECT count(*) FROM audit"), rows_before);
  ASSERT_TRUE(add_store_device(*team->store, *team->audit, laptop, "acc_1", "dev_laptop", 8));
  EXPECT_EQ(column(*team->store, "SELECT count(*) FROM member"), std::vector<std::string>{"1"});
  EXPECT_EQ(column(*team->store, "SELECT count(*) FROM device"), std::vector<std::string>{"3"});
}

TEST_F(TeamCreation, AConnectTeamMeetingAFullRelayIsRefusedWithItsLabel) {
  auto directory = directory::Directory::create(config);
  ASSERT_TRUE(directory);
  // The numbers are 10 keys a day, room for 1 team and the time 1000, so the first team fills the
  // relay.
  ConnectChecks checks{directory::connect_key_hash(std::vector<std::uint8_t>(65, 1)), 10, 1, 1000};
  EXPECT_FALSE(connect_precheck(*directory, checks));
  std::optional<std::string> label;
  ASSERT_TRUE(register_connect_team(*directory, checks, *ids::TeamId::parse("t_aaaaaaaaaa"), "One", "k",
                                    directory::TeamLimits::defaults(directory::TeamKind::connect), label));
  // Another key that passed its pre-check before the first team registered.
  checks.key_hash = directory::connect_key_hash(std::vector<std::uint8_t>(65, 2));
  // The second key is new and passes the key check, then meets 1 team where 1 is the most. Its key
  // must not be stored, hence the count of 1 below.
  auto full = register_connect_team(*directory, checks, *ids::TeamId::parse("t_bbbbbbbbbb"), "Two", "k",
                                    directory::TeamLimits::defaults(directory::TeamKind::connect), label);
  ASSERT_FALSE(full);
  EXPECT_EQ(label, "full");
  EXPECT_EQ(full.error().message, "The relay has no room for new teams now. Try again later.");
  EXPECT_EQ(column(*directory->store(), "SELECT count(*) FROM connect_key"), std::vector<std::string>{"1"});
  // Room is raised to 5 here, so only the key that was used before can cause this refusal.
  auto busy = connect_precheck(*directory, ConnectChecks{directory::connect_key_hash(std::vector<std::uint8_t>(65, 1)),
                                                         10, 5, 1000});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->label, "busy");
  EXPECT_EQ(busy->error.code, "connect_key_used");
}

// One key serves twice: its hash finds the team in the directory, and its bytes find the device in
// the team's store. Each half is then broken in turn.
TEST_F(TeamCreation, ARecoveryFindsOnlyAnActiveConnectTeamAndALiveDevice) {
  auto directory = directory::Directory::create(config);
  ASSERT_TRUE(directory);
  const std::vector<std::uint8_t> key(65, 9);
  auto team = make_team_file_with_device(config, "Hosted", "owner", 5, NewDevice{"phone", key});
  ASSERT_TRUE(team);
  const auto hash = directory::connect_key_hash(key);
  std::optional<std::string> label;
  ASSERT_TRUE(register_connect_team(*directory, ConnectChecks{hash, 10, 10, 5}, team->id, "Hosted",
                                    team->file_key.view(), directory::TeamLimits::defaults(directory::TeamKind::connect),
                                    label));
  auto& d = *directory->store();
  auto found = d.with([&](Connection& conn) { return connect_recovery_team(conn, hash); });
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, team->id);
  auto device = connect_recovery_device(*team->store, key);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->member, team->owner);

  ASSERT_TRUE(directory->set_state(team->id, directory::TeamState::suspended, std::nullopt, 6));
  // Suspending changes only the team's state, yet the error is the one for a used key, so the two
  // cases look alike to a caller.
  auto suspended = d.with([&](Connection& conn) { return connect_recovery_team(conn, hash); });
  ASSERT_FALSE(suspended);
  EXPECT_EQ(suspended.error().code, "connect_key_used");
  // The revoked device's row stays in the store, but recovery matches live devices only.
  ASSERT_TRUE(revoke_in_store(*team->store, device->device.value, 7, "phone", *team->audit));
  EXPECT_FALSE(connect_recovery_device(*team->store, key));
}

}  // namespace
}  // namespace tovrel_relay::server::hub
