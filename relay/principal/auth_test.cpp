/*
 * Tests token lookup, the repeated member check, the need rules and bearer header parsing against
 * a real team store. One store with a fixed set of rows serves the whole `Auth` suite, so a test
 * that alters a row must restore it before it ends. Most tests query the store directly; one goes
 * through a `Core` and compares its remembered answers with those direct lookups. The `Principal`
 * tests at the end need no store.
 */
#include "relay/principal/auth.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "relay/hub/core.hpp"
#include "relay/store_teams/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::auth {
namespace {

using store::Store;
using store::StoreHandle;

const std::string kHex(64, 'a');
const std::string kTeam = "t_abcdefghij";
// Each token differs only in its kind and its repeated final digit, so a failing case is easy to
// trace to its row. The team part must equal `kTeam`, the id that the `Core` test gives its team,
// or `authenticate_core` would refuse the token before any lookup.
const std::string kOwnerToken = "tovrel_mbr_" + kTeam + "_" + std::string(64, '1');
const std::string kMemberToken = "tovrel_mbr_" + kTeam + "_" + std::string(64, '2');
const std::string kEnrolledToken = "tovrel_mbr_" + kTeam + "_" + std::string(64, '3');
const std::string kAgentToken = "tovrel_tagt_" + kTeam + "_" + std::string(64, '4');
const std::string kBoundAgentToken = "tovrel_tagt_" + kTeam + "_" + std::string(64, '5');
const std::string kMovedAgentToken = "tovrel_tagt_" + kTeam + "_" + std::string(64, '6');
// Carries no team part, which puts it under the member-token deadline although it belongs to an
// agent.
const std::string kLegacyAgentToken = "tovrel_agt_" + std::string(64, '7');
const std::string kRevokedMemberToken = "tovrel_mbr_" + kTeam + "_" + std::string(64, '8');

// Gives the SHA-256 of the whole token as an SQL blob literal, x'…', ready to be pasted into the
// INSERT text. It has to match the bytes that the lookup binds, so the full token goes in, prefix
// included.
std::string hash_of(const std::string& token) {
  std::string out = "x'";
  for (auto b : tovrel::crypto::sha256(tovrel::crypto::view(token))) out += fmt::format("{:02x}", b);
  return out + "'";
}

// Equals 2023-11-14 22:13:20 UTC. Agents expire at `kNow + 100`, and the tests set the member
// deadline to 1700000050, which is `kNow + 50`.
constexpr std::uint64_t kNow = 1'700'000'000;

// One team store for the suite: the key derivation is paid once. Tests that change rows
// put them back.
class Auth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tovrel::testing::TempDir();
    auto created = Store::create_team(dir_->path() / "t.db", "a key of the team store, 32 bytes");
    ASSERT_TRUE(created) << created.error().message;
    store_ = new StoreHandle(std::move(*created));
    // The rows are built around their devices. Ada's only device, 8, is revoked, so her member
    // token still works; bob and cy hold the live devices 9 and 7, so theirs do not. Agent 2
    // belongs to cy and is bound to cy's device. Agent 3 belongs to ada but names bob's device,
    // which must make it unusable. The arguments fill the braces in order: four member hashes,
    // then a hash and an expiry for each agent.
    const std::string rows = fmt::format(R"sql(
INSERT INTO team (id, name, created_at, member_tokens_until) VALUES (1, 'Platform', 1, NULL);
INSERT INTO member (id, name, role, token_hash, created_at) VALUES (1, 'ada', 'owner', {}, 1);
INSERT INTO member (id, name, role, token_hash, created_at) VALUES (2, 'bob', 'member', {}, 1);
INSERT INTO member (id, name, role, token_hash, created_at) VALUES (3, 'cy', 'manager', {}, 1);
INSERT INTO member (id, name, role, token_hash, created_at, revoked_at) VALUES (4, 'dee', 'owner', {}, 1, 5);
INSERT INTO device (id, member_id, name, public_key, key_holder, created_at) VALUES (7, 3, 'laptop', x'01', 1, 1);
INSERT INTO device (id, member_id, name, public_key, created_at) VALUES (8, 1, 'phone', x'02', 1);
UPDATE device SET revoked_at = 2 WHERE id = 8;
INSERT INTO device (id, member_id, name, public_key, created_at) VALUES (9, 2, 'moved', x'03', 1);
INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES (1, 1, 'ci', {}, 1, {});
INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at, device_id)
  VALUES (2, 3, 'bound', {}, 1, {}, 7);
INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at, device_id)
  VALUES (3, 1, 'moved', {}, 1, {}, 9);
INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES (4, 1, 'old', {}, 1, {});
)sql",
                                         hash_of(kOwnerToken), hash_of(kMemberToken), hash_of(kEnrolledToken),
                                         hash_of(kRevokedMemberToken), hash_of(kAgentToken), kNow + 100,
                                         hash_of(kBoundAgentToken), kNow + 100, hash_of(kMovedAgentToken), kNow + 100,
                                         hash_of(kLegacyAgentToken), kNow + 100);
    ASSERT_TRUE((*store_)->with([&](Connection& conn) -> error::RelayStatus {
      if (auto ok = conn.exec(rows.c_str()); !ok) return tovrel::fail("relay_error", ok.error().message);
      return {};
    }));
  }
  // The store goes first because its database file lies inside the temporary directory.
  static void TearDownTestSuite() {
    delete store_;
    delete dir_;
  }

  template <class F>
  static auto on_store(F&& body) {
    return (*store_)->with(std::forward<F>(body));
  }
  // Asks the store directly, without `Core` or memo, so its result can serve as the reference for
  // the remembered answers.
  static error::RelayResult<Principal> auth(const std::string& token, std::uint64_t now = kNow) {
    return on_store([&](Connection& conn) { return authenticate(conn, token, now); });
  }
  // A failing statement fails the test that called it, but the assertion returns only from this
  // helper, so the caller runs on.
  static void exec(const std::string& sql) {
    ASSERT_TRUE(on_store([&](Connection& conn) -> error::RelayStatus {
      if (auto ok = conn.exec(sql.c_str()); !ok) return tovrel::fail("relay_error", ok.error().message);
      return {};
    }));
  }

  static inline tovrel::testing::TempDir* dir_ = nullptr;
  static inline StoreHandle* store_ = nullptr;
};

// Covers the three kinds of token that succeed: a member's, a device-bound agent's, and an agent's
// without a team part.
TEST_F(Auth, TokensBecomeTheirMemberOrAgent) {
  auto owner = auth(kOwnerToken);
  ASSERT_TRUE(owner) << owner.error().message;
  const auto* member = std::get_if<MemberAuth>(&*owner);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->id, 1u);
  EXPECT_EQ(member->name, "ada");
  EXPECT_EQ(member->role, Role::Owner);
  // Ada's phone is revoked, so it neither blocks her token nor shows up as her device.
  EXPECT_FALSE(member->device);

  auto agent = auth(kBoundAgentToken);
  ASSERT_TRUE(agent) << agent.error().message;
  const auto* bound = std::get_if<AgentAuth>(&*agent);
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->name, "bound");
  EXPECT_EQ(bound->member_id, 3u);
  EXPECT_EQ(bound->member_name, "cy");
  // The role comes from cy's member row, as the agent table rows here carry none.
  EXPECT_EQ(bound->role, Role::Manager);
  EXPECT_EQ(bound->expires_at, kNow + 100);
  // Device 7 is stored with `key_holder` 1, which must arrive as true.
  EXPECT_EQ(bound->device, (DeviceAuth{7, true}));
  EXPECT_TRUE(auth(kLegacyAgentToken)) << "an agent token without a team";
}

// Each refusal must equal the general error as a whole, so a caller cannot tell a revoked holder
// from an unknown token.
TEST_F(Auth, RefusesTokensThatNoLongerOpenTheTeam) {
  // The second field says why the case must fail and is printed with a failing assertion. The
  // first three tokens have rows with matching hashes, so it is the state of the member or device
  // that refuses them; the others match no stored hash.
  const std::pair<std::string, std::string> cases[] = {
      {kEnrolledToken, "a member who enrolled a device no longer uses a member token"},
      {kRevokedMemberToken, "a revoked member"},
      {kMovedAgentToken, "an agent whose device belongs to another member"},
      {"tovrel_mbr_" + kTeam + "_" + std::string(64, '9'), "an unknown token"},
      {"tovrel_inv_" + kTeam + "_" + kHex, "an invite authenticates no one"},
      {"tovrel_mbr_" + kTeam + "_" + std::string(63, '1') + "A", "upper-case hex"},
      {"Bearer " + kOwnerToken, "not a token at all"},
  };
  for (const auto& [token, why] : cases) {
    auto refused = auth(token);
    ASSERT_FALSE(refused) << why;
    EXPECT_EQ(refused.error(), unauthenticated()) << why;
  }
  // Only the device row changes. The agent and its member stay live, so the refusal has to come
  // from the device condition in `agent_by_id`.
  exec("UPDATE device SET revoked_at = 3 WHERE id = 7");
  EXPECT_EQ(auth(kBoundAgentToken).error(), unauthenticated()) << "the agent's device was revoked";
  // Later tests expect cy's laptop to be live again.
  exec("UPDATE device SET revoked_at = NULL WHERE id = 7");
}

// Checks both sides of each limit: the last second that passes and the first that is refused.
TEST_F(Auth, AgentAndMemberTokensEndAtTheirDeadlines) {
  // The expiry is exactly `kNow + 100`, so this hits the boundary itself, where `now >=
  // expires_at` first holds; one second less passes below.
  auto expired = auth(kAgentToken, kNow + 100);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, "token_expired");
  EXPECT_EQ(expired.error().message, "The agent token expired. Ask its member for a new one.");
  EXPECT_TRUE(auth(kAgentToken, kNow + 99));

  exec("UPDATE team SET member_tokens_until = 1700000050");  // 2023-11-14 22:14:10 UTC
  // The owner's token and the agent token without a team share the member deadline, so both must
  // give the same message with the same date.
  for (const auto& token : {kOwnerToken, kLegacyAgentToken}) {
    auto ended = auth(token, kNow + 50);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, "unauthenticated");
    EXPECT_EQ(ended.error().message, "Member tokens ended on 2023-11-14. Ask an owner for a new invite.");
  }
  EXPECT_TRUE(auth(kOwnerToken, kNow + 49));
  // At the same second the agent token that names its team still passes, since only its own expiry
  // at `kNow + 100` limits it.
  EXPECT_TRUE(auth(kAgentToken, kNow + 50)) << "a team-bound agent token has no member deadline";
  exec("UPDATE team SET member_tokens_until = NULL");
}

// Starts from the principal that a request would hold, changes the store behind it, and expects
// the second check to notice.
TEST_F(Auth, RequireMemberRefusesAMemberThatChangedSinceTheRequestBegan) {
  auto manager = on_store([](Connection& conn) { return device_member(conn, 7); });
  ASSERT_TRUE(manager) << manager.error().message;
  EXPECT_EQ(manager->role, Role::Manager);
  // Cy signed in with a device, so this takes the `device_member` route and does not consult the
  // member-token deadline.
  EXPECT_TRUE(on_store([&](Connection& conn) { return require_member(conn, *manager, Need::Manager, kNow); }));

  exec("UPDATE member SET role = 'member' WHERE id = 3");
  // The lowered role would still satisfy `Need::Member`. The refusal therefore proves that the
  // role comparison ran, not the need check.
  auto lowered = on_store([&](Connection& conn) { return require_member(conn, *manager, Need::Member, kNow); });
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error(), unauthenticated());
  exec("UPDATE member SET role = 'manager' WHERE id = 3");

  EXPECT_EQ(auth(kMemberToken).error(), unauthenticated()) << "bob enrolled a device";
  // With the role restored, the comparison passes and `allow` refuses instead, which the different
  // message shows.
  auto too_low = on_store([&](Connection& conn) { return require_member(conn, *manager, Need::Owner, kNow); });
  ASSERT_FALSE(too_low);
  EXPECT_EQ(too_low.error().message, "Only the owner can do this.");
  // Device 8 belongs to the live member ada but is itself revoked, which alone is enough to refuse
  // it.
  EXPECT_EQ(on_store([](Connection& conn) { return device_member(conn, 8); }).error(), unauthenticated());
}

// Through the team's Core a token's answer is kept until the store changes a row: after each
// write below, and at each time around the deadlines, the kept answer is the store's own.
TEST_F(Auth, AKeptAnswerIsTheStoresOwnAfterEveryWriteAndAtEveryDeadline) {
  CoreParts parts;
  // The same store handle as the fixture's, so writes made through `exec` reach the store whose
  // epoch the memo is keyed on.
  parts.id = *ids::TeamId::parse(kTeam);
  parts.config = std::make_shared<config::RelayConfig>();
  parts.store = *store_;
  parts.audit = audit::Audit::create();
  Core core(std::move(parts));
  // Flattens a result to text so that successes and refusals compare alike and a mismatch prints
  // readably. An agent without a device shows 0, which no device row here uses.
  const auto describe = [](const error::RelayResult<Principal>& found) -> std::string {
    if (!found) return found.error().code + ": " + found.error().message;
    if (const auto* m = std::get_if<MemberAuth>(&*found)) {
      return fmt::format("member {} {} {} {}", m->id, m->name, static_cast<int>(m->role), m->device.has_value());
    }
    const auto& a = std::get<AgentAuth>(*found);
    return fmt::format("agent {} {} {} {} {}", a.id, a.name, a.expires_at, static_cast<int>(a.role),
                       a.device ? a.device->id : 0);
  };
  const std::string tokens[] = {kOwnerToken, kMemberToken, kAgentToken, kBoundAgentToken, kLegacyAgentToken};
  // The seconds just before and at the member deadline, `kNow + 50`, and the agent expiry, `kNow +
  // 100`, plus a plain start time. An answer kept at one time is asked for again at the later
  // ones, where it may have run out.
  const std::uint64_t times[] = {kNow, kNow + 49, kNow + 50, kNow + 99, kNow + 100};
  const auto all_agree = [&](const std::string& after) {
    for (const auto& token : tokens) {
      for (const auto now : times) {
        const std::string stored = describe(auth(token, now));
        // The first call may fill the memo and the second answers from it.
        for (int call = 0; call < 2; ++call) {
          EXPECT_EQ(describe(authenticate_core(core, token, now)), stored) << after << ", at " << now - kNow;
        }
      }
    }
  };
  all_agree("no write");
  // Each pair is a write and its undo. Between them they touch all four tables the lookups read:
  // member, team, device and agent. The new expiry of 1700000010 lies at `kNow + 10`, so agent 1
  // passes at the first time and fails at the other four.
  const std::pair<const char*, const char*> writes[] = {
      {"UPDATE member SET revoked_at = 9 WHERE id = 1", "UPDATE member SET revoked_at = NULL WHERE id = 1"},
      {"UPDATE member SET role = 'member' WHERE id = 1", "UPDATE member SET role = 'owner' WHERE id = 1"},
      {"UPDATE team SET member_tokens_until = 1700000050", "UPDATE team SET member_tokens_until = NULL"},
      {"UPDATE device SET revoked_at = 3 WHERE id = 7", "UPDATE device SET revoked_at = NULL WHERE id = 7"},
      {"UPDATE agent SET expires_at = 1700000010 WHERE id = 1", "UPDATE agent SET expires_at = 1700000100 WHERE id = 1"},
      {"UPDATE agent SET revoked_at = 4 WHERE id = 4", "UPDATE agent SET revoked_at = NULL WHERE id = 4"},
  };
  for (const auto& [write, undo] : writes) {
    exec(write);
    all_agree(write);
    exec(undo);
    // The undo is a write as well: the refusals seen a moment ago must give way to the original
    // answers.
    all_agree(undo);
  }
  // A queued write moves the epoch too, and a write that changes no row does not.
  const auto before = (*store_)->write_epoch();
  // No member has id 999, so the statement succeeds without changing a row and kept answers may
  // stay.
  exec("UPDATE member SET role = 'owner' WHERE id = 999");
  EXPECT_EQ((*store_)->write_epoch(), before);
  (*store_)->queue([](Connection& conn) -> error::RelayStatus {
    if (auto ok = conn.exec("UPDATE member SET revoked_at = 9 WHERE id = 1"); !ok) {
      return tovrel::fail("relay_error", ok.error().message);
    }
    return {};
  }, [] {});
  (*store_)->flush();
  // The queued write must have run before this comparison, which is why the queue is flushed
  // first.
  EXPECT_NE((*store_)->write_epoch(), before);
  all_agree("a queued revocation");
  exec("UPDATE member SET revoked_at = NULL WHERE id = 1");
}

// Tries the needs against principals built by hand, so no store row or token influences the
// outcome.
TEST(Principal, AllowJudgesEachNeed) {
  const Principal owner = MemberAuth{1, "ada", Role::Owner, std::nullopt};
  const Principal manager = MemberAuth{2, "cy", Role::Manager, std::nullopt};
  const Principal member = MemberAuth{3, "bob", Role::Member, std::nullopt};
  // The agent carries its member's owner role on purpose: `Need::Owner` and `Need::Member` must
  // still refuse it, because those needs ask for a member.
  const Principal agent = AgentAuth{1, "ci", 9, 1, "ada", Role::Owner, std::nullopt};
  const std::optional<Principal> none;
  const std::string ok;
  const std::string unauth = "unauthenticated";
  struct Case {
    Need need;
    std::optional<Principal> who;
    std::string code;
  };
  // A member with too low a role gets "forbidden", while a missing or wrong kind of principal gets
  // "unauthenticated". The owner here has no device, so `Need::AccountDevice` answers
  // "account_required".
  const Case cases[] = {
      {Need::Public, none, ok},           {Need::Public, agent, ok},
      {Need::Member, none, unauth},       {Need::Member, member, ok},         {Need::Member, agent, unauth},
      {Need::Manager, member, "forbidden"}, {Need::Manager, manager, ok},     {Need::Manager, owner, ok},
      {Need::Owner, manager, "forbidden"}, {Need::Owner, owner, ok},          {Need::Owner, agent, unauth},
      {Need::Agent, agent, ok},           {Need::Agent, owner, unauth},       {Need::Agent, none, unauth},
      {Need::MemberOrAgent, agent, ok},   {Need::MemberOrAgent, member, ok},  {Need::MemberOrAgent, none, unauth},
      {Need::AccountDevice, owner, "account_required"}, {Need::AccountDevice, none, unauth},
  };
  for (const auto& c : cases) {
    auto allowed = allow(c.need, c.who);
    EXPECT_EQ(allowed ? std::string() : allowed.error().code, c.code) << static_cast<int>(c.need);
  }
  EXPECT_EQ(allow(Need::Manager, member).error().message, "Only the owner or a manager can do this.");
  // Unknown role text falls back to the lowest role rather than failing, and the match is
  // case-sensitive: "Owner" becomes a plain member.
  for (const char* text : {"member", "", "Owner", "admin"}) EXPECT_EQ(parse_role(text), Role::Member) << text;
  EXPECT_EQ(parse_role("manager"), Role::Manager);
}

// The scheme name matches in any case, and spaces around the token are trimmed while one inside it
// stays: "BEARER a b" gives "a b". Only a space separates scheme and token, so a tab or a colon
// yields nothing.
TEST(Principal, BearerTakesTheTokenOfABearerValue) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"Bearer abc", "abc"},
      {"  bEaReR    abc  ", "abc"},
      {"BEARER a b", "a b"},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearer:abc", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearerx abc", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, token] : cases) {
    const auto got = bearer(header ? std::optional<std::string_view>(*header) : std::nullopt);
    // Both sides become optional strings, so a header without a token compares as empty instead of
    // being dereferenced.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, token) << header.value_or("(none)");
  }
}

}  // namespace
}  // namespace tovrel_relay::server::auth
