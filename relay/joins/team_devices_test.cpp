/*
 * Checks the device list, the refusals and the reach of a revocation against a test team, with
 * extra rows written directly by SQL. The revocation tests look at the tables and at the in-memory
 * tokens, since both must change together, and they keep a neighbouring agent and run to show what
 * must stay.
 */
#include "relay/joins/team_devices.hpp"

#include <gtest/gtest.h>

#include "relay/admin/admin_test_support.hpp"

namespace tovrel_relay::server::devices {
namespace {

using admin::testing::kNow;

class TeamDevices : public admin::testing::AdminTeam {};

TEST_F(TeamDevices, AnOwnerListsEveryLiveDeviceAndOthersTheirOwnMarkedCurrent) {
  // Member 3 gets a second live device and a revoked one. The member should then see devices 3 and
  // 4, and the owner devices 1 to 4, with device 5 in neither list.
  exec("INSERT INTO device (id, member_id, name, public_key, created_at) VALUES (4, 3, 'spare', x'04', 4), "
       "(5, 3, 'old', x'05', 5); UPDATE device SET revoked_at = 6 WHERE id = 5");
  auto mine = list(*core_, member());
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0]["current"], true);
  // The key is absent, not false, on devices other than the caller's own.
  EXPECT_FALSE((*mine)[1].contains("current"));
  auto all = list(*core_, owner());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[3]["id"], 4);
}

TEST_F(TeamDevices, RefusedRevocationsChangeNothing) {
  struct Case {
    const char* why;
    const char* setup;
    auth::MemberAuth caller;
    std::uint64_t device;
    const char* code;
    const char* message;
  };
  // The first two cases must give the same code and message, so that a manager cannot tell an
  // owner's device from an id that does not exist. The third is an owner revoking the one device
  // that keeps the owner's sign-in possible.
  const Case cases[] = {
      {"a manager and an owner's device", "", manager(), 1, "not_found", "No such device."},
      {"a device that never was", "", owner(), 9, "not_found", "No such device."},
      {"the only way an owner signs in", "", owner(), 1, "conflict",
       "This would leave no owner who can sign in: the last device of the last owner cannot be revoked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Rebuilds the team for each case, so that no case depends on what an earlier one left behind.
    make_team();
    const auto before = dump();
    auto refused = revoke(*core_, c.caller, c.device, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(dump(), before);
  }
}

TEST_F(TeamDevices, ARevokedDeviceTakesItsAgentsRunsLinksAndTokensWithIt) {
  // Both agents and both runs belong to member 3, but only agent 1 is tied to device 3. This
  // separates ending by device from ending by member: agent 2 and its run 2 must survive.
  exec("INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at, device_id) VALUES "
       "(1, 3, 'bot', x'31', 1, 9e9, 3), (2, 3, 'other', x'32', 1, 9e9, NULL);"
       "INSERT INTO run (id, agent_id, member_id, items, command, purpose, ttl_secs, flags, note, status, created_at) "
       "VALUES (1, 1, 3, '[1]', 'ls', 'p', 60, '[]', '', 'pending', 1), (2, 2, 3, '[1]', 'ls', 'p', 60, '[]', '', "
       "'pending', 1);"
       "INSERT INTO device_link (id, member_id, code_hash, made_by_device, created_at, expires_at) VALUES "
       "(1, 3, x'21', 3, 1, 9e9);");
  const auto hash = secret::token_hash(std::string_view("tovrel_act_t_abcdefgh23_" + std::string(64, 'd')));
  // The token is registered by its hash with 60 seconds to live. It is resolved once before the
  // revocation, and both lookups use kNow, so the later miss can come only from the revocation and
  // not from expiry.
  core_->device_auth().add_token(hash, ids::DeviceId(3), kNow + 60, kNow);
  ASSERT_TRUE(core_->device_auth().resolve("tovrel_act_t_abcdefgh23_" + std::string(64, 'd'), kNow));

  auto revoked = revoke(*core_, member(), 3, kNow);
  ASSERT_TRUE(revoked) << revoked.error().message;
  // The whole answer is compared, which also shows that no message is added for a device that did
  // not hold the keys.
  EXPECT_EQ(revoked->dump(), R"({"id":3})");
  EXPECT_FALSE(core_->device_auth().resolve("tovrel_act_t_abcdefgh23_" + std::string(64, 'd'), kNow));
  // coalesce turns the missing time of a live agent into a word, so both rows can be compared as
  // text.
  EXPECT_EQ(column("SELECT coalesce(revoked_at, 'live') FROM agent ORDER BY id"),
            (std::vector<std::string>{std::to_string(kNow), "live"}));
  EXPECT_EQ(column("SELECT status FROM run ORDER BY id"), (std::vector<std::string>{"denied", "pending"}));
  EXPECT_EQ(column("SELECT state FROM device_link"), std::vector<std::string>{"expired"});
  EXPECT_EQ(column("SELECT detail FROM audit WHERE action = 'device_revoked'"),
            std::vector<std::string>{R"({"device_id":3,"key_holder":false,"name":"phone"})"});
}

TEST_F(TeamDevices, RevokingTheKeyHolderDeviceSaysTheTeamHasNoKeyHolder) {
  // The owner needs a second device here; with device 1 alone the revocation would be refused as a
  // conflict.
  exec("INSERT INTO device (id, member_id, name, public_key, created_at) VALUES (4, 1, 'spare', x'04', 4)");
  auto revoked = revoke(*core_, owner(), 1, kNow);
  ASSERT_TRUE(revoked) << revoked.error().message;
  EXPECT_EQ((*revoked)["message"], "The team has no key holder. An owner device must claim the keys.");
}

}  // namespace
}  // namespace tovrel_relay::server::devices
