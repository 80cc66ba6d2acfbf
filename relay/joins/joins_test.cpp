/*
 * Drives joins from start to end through the public join, list, confirm, refuse and expire calls,
 * on the admin test team and with the clock passed in as a number. The fixture makes an invite,
 * asks to join with its code and a generated device key, and the id and safety words of that
 * answer then go to confirm or refuse. Results are read straight from the tables, and refusals
 * compare a dump of the store from before and after to show that nothing else was written.
 * Deadlines are reached by passing a later time, not by waiting.
 */
#include "relay/joins/joins.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/admin/admin_test_support.hpp"
#include "relay/admin/invites.hpp"
#include "relay/admin/members.hpp"
#include "relay/device/safety_words.hpp"

namespace tovrel_relay::server::joins {
namespace {

using admin::testing::kNow;

// GoogleTest builds a new fixture object for each test, so the two device keys are generated anew
// every time and no test can lean on a key that another one used.
class Joins : public admin::testing::AdminTeam {
 protected:
  // A new invite's code.
  std::string invite(const std::string& body, const auth::MemberAuth& by = owner()) {
    auto record = api::read_body<api::InviteRequest>(body);
    EXPECT_TRUE(record);
    auto made = admin::invite_create(*core_, by, *record, kNow);
    EXPECT_TRUE(made) << made.error().message;
    // A failed invite is reported by the check above and then gives an empty code, so the test
    // runs on and its own assertions show what followed from it.
    return made ? std::string((*made)["secret"]) : std::string();
  }

  RelayResult<Json> ask(const std::string& code, const device::DeviceKey& key, std::optional<std::string> name = "dee",
                        std::uint64_t at = kNow) {
    api::JoinRequest body;
    body.code = tovrel::SecretText(std::string_view(code));
    body.name = std::move(name);
    // The spaces around the name are deliberate: the list and the device row are later expected to
    // hold "pad", which proves that the label is trimmed before it is stored.
    body.device_name = " pad ";
    body.public_key = key.public_key_b64();
    return join(*core_, body, at);
  }

  RelayResult<Json> confirm_with(const auth::MemberAuth& by, std::uint64_t id, const std::string& safety,
                                 std::uint64_t at = kNow) {
    return confirm(*core_, by, id, api::ConfirmRequest{safety}, at);
  }

  // Two keys stand for two devices. A join belongs to the key that asked, so key_a can repeat its
  // request with a used code while key_b is refused with the same code.
  device::DeviceKey key_a = *device::DeviceKey::generate();
  device::DeviceKey key_b = *device::DeviceKey::generate();
};

TEST_F(Joins, AJoinWaitsWithTheSixSafetyWordsOfTeamCodeAndKeyAndIsConfirmedWithThem) {
  exec("INSERT INTO collection (id, name, policy, created_at) VALUES (1, 'ops', '{}', 1), (2, 'web', '{}', 1)");
  const auto code = invite(R"({"role":"member","grants":[1,2],"shared":true})");
  auto waiting = ask(code, key_a);
  ASSERT_TRUE(waiting) << waiting.error().message;
  const std::string safety = (*waiting)["safety"];
  const std::string_view code_view = code;
  // The expected words are computed from the full code text, the team id and the raw public key,
  // as a device could do on its own. Changing any of these inputs in join breaks the match between
  // both sides.
  EXPECT_EQ(safety, device::safety_words(admin::testing::kTeamId,
                                         {reinterpret_cast<const std::uint8_t*>(code_view.data()), code_view.size()},
                                         key_a.public_key()));
  EXPECT_EQ(std::count(safety.begin(), safety.end(), ' '), 5);
  EXPECT_EQ((*waiting)["team"], "Pioneers");
  EXPECT_EQ((*waiting)["by"], "ada");
  EXPECT_EQ((*waiting)["expires_at"], kNow + kJoinSeconds);

  // The same device asking again gets the same join back, and nothing new is kept.
  auto again = ask(code, key_a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *waiting);
  EXPECT_EQ(scalar("SELECT count(*) FROM join_request"), 1);

  // The invite granted collections 1 and 2. Removing 2 while the join waits shows that a vanished
  // collection is passed over: the list names only "ops", and the confirmed member gets one grant,
  // for collection 1, instead of a failure.
  exec("DELETE FROM collection WHERE id = 2");
  auto listed = list(*core_, kNow);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["grants"], Json::array({"ops"}));
  EXPECT_EQ((*listed)[0]["invited_by"], "ada");
  EXPECT_EQ((*listed)[0]["device_name"], "pad");
  EXPECT_EQ((*listed)[0]["shared"], true);

  const std::uint64_t id = (*waiting)["id"];
  const auto before = dump();
  // A manager may confirm a plain member join, so the caller's role is no obstacle here and the
  // refusal can only come from the words. The equal dumps show that the join keeps waiting and can
  // still be confirmed below.
  auto wrong = confirm_with(manager(), id, "able able able able able able");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "The safety words do not match.");
  EXPECT_EQ(dump(), before);
  // Spaces around the typed words do not count, since they are compared by content and not byte by
  // byte.
  auto confirmed = confirm_with(manager(), id, " " + safety + " ");
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  const std::uint64_t member = (*confirmed)["member_id"];
  EXPECT_EQ(column(fmt::format("SELECT name || '/' || role || '/' || kind FROM member WHERE id = {}", member)),
            std::vector<std::string>{"dee/member/shared"});
  EXPECT_EQ(column(fmt::format("SELECT name || '/' || key_holder FROM device WHERE member_id = {}", member)),
            std::vector<std::string>{"pad/0"});
  EXPECT_EQ(column(fmt::format("SELECT collection_id FROM access_grant WHERE member_id = {}", member)),
            std::vector<std::string>{"1"});
  EXPECT_EQ(column("SELECT used_by FROM invite"), std::vector<std::string>{std::to_string(member)});
  EXPECT_EQ(column("SELECT action FROM audit WHERE action IN ('member_joined', 'device_added') ORDER BY id"),
            (std::vector<std::string>{"member_joined", "device_added"}));
}

TEST_F(Joins, BadJoinsAreRefusedWithTheirAnswerAndChangeNothing) {
  const auto used = invite(R"({"role":"member"})");
  // Asking is enough to take the invite: this join is never confirmed, yet the code is refused to
  // key_b in the first case below.
  ASSERT_TRUE(ask(used, key_a));
  const auto late = invite(R"({"role":"member","expires_hours":1})");
  const auto demoted = invite(R"({"role":"manager"})");
  const auto named = invite(R"({"role":"member","name":"cy"})");
  // The extra owner needs a live row and a device of its own while making the invite. The
  // revocation comes afterwards, so the case tests the maker's state at the time of the join and
  // not at the time of the invite.
  exec("INSERT INTO member (id, name, role, created_at) VALUES (4, 'eve', 'owner', 4);"
       "INSERT INTO device (id, member_id, name, public_key, created_at) VALUES (4, 4, 'pad', x'04', 4)");
  const auto revoked_maker = invite(R"({"role":"member"})", device_caller(4, auth::Role::Owner));
  exec("UPDATE member SET revoked_at = 5 WHERE id = 4; UPDATE member SET role = 'owner' WHERE id = 2");
  // Member 2 is an owner just long enough to make a manager invite and is a manager again before
  // the join, so the maker's present role has to be checked too.
  const auto by_bob = invite(R"({"role":"manager"})", device_caller(2, auth::Role::Owner));
  exec("UPDATE member SET role = 'manager' WHERE id = 2");
  const std::string other_team = "tovrel_inv_t_zzzzzzzzzz_" + std::string(64, 'a');
  // This code names the right team but carries the device link prefix, so only the check of the
  // token kind can refuse it.
  const std::string wrong_kind = std::string("tovrel_lnk_") + admin::testing::kTeamId + "_" + std::string(64, 'a');
  struct Case {
    const char* name;
    std::string code;
    std::uint64_t at;
    const char* code_word;
    const char* message;
  };
  const std::string invalid = invite_invalid().message;
  const Case cases[] = {
      {"an invite used by another device", used, kNow, "invite_invalid", invalid.c_str()},
      {"an invite at its time", late, kNow + 3600, "invite_invalid", invalid.c_str()},
      {"a code of another team", other_team, kNow, "invite_invalid", invalid.c_str()},
      {"a code of another kind", wrong_kind, kNow, "invite_invalid", invalid.c_str()},
      {"an invite whose maker was revoked", revoked_maker, kNow, "invite_invalid", invalid.c_str()},
      {"a manager invite whose maker is no owner now", by_bob, kNow, "invite_invalid", invalid.c_str()},
      {"a name of a live member", named, kNow, "conflict", "A live member or a pending join has this name."},
  };
  (void)demoted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = dump();
    // Every case asks as "fay" with a key that holds no join. The name conflict in the last case
    // therefore comes from the name set in the invite, which wins over the one the device sends.
    auto refused = ask(c.code, key_b, "fay", c.at);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code_word);
    EXPECT_EQ(refused.error().message, c.message);
    auto after = dump();
    // A reuse is recorded as a refusal row; nothing else moves.
    if (std::string_view(c.name) == "an invite used by another device") {
      EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'invite_reused'"), 1);
      exec("DELETE FROM audit WHERE action = 'invite_reused'");
      after = dump();
    }
    EXPECT_EQ(after, before);
  }
  auto nameless = ask(invite(R"({"role":"member"})"), key_b, std::nullopt);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message, "A member name is 1 to 64 bytes of letters, digits, dot, dash, and underscore.");
  // The code was already taken, which alone would give the invalid invite answer. Expecting the
  // update message fixes the order: an incomplete request from an old client is answered before
  // the invite is judged.
  auto too_old = join(*core_, api::JoinRequest{tovrel::SecretText(std::string_view(used)), "x", std::nullopt, "k"}, kNow);
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error().message, "This tovrel-team is too old: update it (curl -fsSL /install.sh ...)");
}

TEST_F(Joins, OnlyAnOwnerConfirmsAnOwnerJoinAndAJoinAtItsTimeNoLongerWaits) {
  auto waiting = ask(invite(R"({"role":"owner"})"), key_a);
  ASSERT_TRUE(waiting);
  const std::uint64_t id = (*waiting)["id"];
  const std::string safety = (*waiting)["safety"];
  const auto before = dump();
  auto by_manager = confirm_with(manager(), id, safety);
  ASSERT_FALSE(by_manager);
  EXPECT_EQ(by_manager.error().message, "Only an owner can confirm an owner or manager join.");
  auto by_member = confirm_with(member(), id, safety);
  ASSERT_FALSE(by_member);
  EXPECT_EQ(by_member.error().code, "forbidden");
  const std::uint64_t expires_at = (*waiting)["expires_at"];
  // The time equals expires_at exactly, so the deadline itself already counts as expired. Both
  // calls run while the list is built, ahead of the loop body, and neither may write.
  for (auto answer : {confirm_with(owner(), id, safety, expires_at), refuse(*core_, owner(), id, expires_at)}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "The join does not wait for confirmation.");
  }
  EXPECT_EQ(dump(), before);

  // Refusing needs less than confirming: the manager who could not confirm this owner join may
  // still refuse it, and is recorded as the decider, member 2.
  auto refused = refuse(*core_, manager(), id, kNow);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(column("SELECT state || '/' || decided_by FROM join_request"), std::vector<std::string>{"refused/2"});
  auto twice = confirm_with(owner(), id, safety);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "The join does not wait for confirmation.");
  auto unknown = refuse(*core_, owner(), 99, kNow);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "No such join.");
}

TEST_F(Joins, AConfirmedOwnerJoinEndsTheHostBootstrap) {
  // Clearing the audit first makes sure that the one row counted at the end was written by this
  // confirmation.
  exec("DELETE FROM audit");
  auto waiting = ask(invite(R"({"role":"owner"})"), key_a);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(confirm_with(owner(), (*waiting)["id"], (*waiting)["safety"]));
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'host_bootstrap_ended'"), 1);
}

TEST_F(Joins, ExpiryMarksWhatWaitedTooLongAndKeepsOnlyRecentDecidedLinks) {
  auto waiting = ask(invite(R"({"role":"member"})"), key_a);
  ASSERT_TRUE(waiting);
  std::string links;
  // Links 1 to 103 are already decided, and their ids double as distinct code hashes, such as
  // x'0001' for link 1. Link 200 below is undecided and reaches its deadline exactly when expire
  // runs.
  for (int i = 1; i <= 103; ++i) {
    links += fmt::format("INSERT INTO device_link (id, member_id, code_hash, made_by_device, created_at, expires_at, "
                         "state, decided_at) VALUES ({0}, 3, x'{0:04x}', 3, 1, {1}, 'refused', {1});",
                         i, kNow - 10);
  }
  links += fmt::format("UPDATE device_link SET decided_at = {} WHERE id = 103;", kNow - 8 * 86400);
  links += fmt::format("INSERT INTO device_link (id, member_id, code_hash, made_by_device, created_at, expires_at) "
                       "VALUES (200, 3, x'ff', 3, 1, {});", kNow + kJoinSeconds);
  exec(links);
  // Link 200 expires first and then counts as decided, which makes 104. Keeping the 100 highest
  // ids drops 1 to 4, and link 103 goes for its age: 8 days plus the 3 of kJoinSeconds is over the
  // 7 days allowed. That leaves 99, with 5 as the lowest.
  ASSERT_TRUE(expire(*core_, kNow + kJoinSeconds));
  EXPECT_EQ(column("SELECT state FROM join_request"), std::vector<std::string>{"expired"});
  EXPECT_EQ(column("SELECT state FROM device_link WHERE id = 200"), std::vector<std::string>{"expired"});
  // The 100 highest decided links stay, less the one decided more than a week ago.
  EXPECT_EQ(scalar("SELECT count(*) FROM device_link"), 99);
  EXPECT_EQ(scalar("SELECT min(id) FROM device_link"), 5);
  EXPECT_EQ(scalar("SELECT count(*) FROM device_link WHERE id = 103"), 0);
}

}  // namespace
}  // namespace tovrel_relay::server::joins
