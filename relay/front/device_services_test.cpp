/*
 * Runs the enrolment, key-holder and host rules against a real team store in a temporary
 * directory. SetUp writes the team and its two members with raw SQL and builds a core on that
 * store. The tests then call the handlers directly, without the dispatcher, and read the tables
 * back through scalar. Most state carries over inside a test, so the order of the calls matters:
 * which device enrols first, who holds the flag and whether a token is still there decide what
 * later lines expect.
 */
#include "relay/front/device_services.hpp"

#include <gtest/gtest.h>

#include "relay/device/keys.hpp"
#include "relay/hub/core.hpp"
#include "relay/secret/tokens.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::http {
namespace {

using tovrel::sql::Connection;

constexpr std::uint64_t kNow = 1'800'000'000;
// The tokens differ only in their last 64 characters, which is enough to give each member its own
// hash.
const std::string kOwnerToken = "tovrel_mbr_t_abcdefgh23_" + std::string(64, 'a');
const std::string kManagerToken = "tovrel_mbr_t_abcdefgh23_" + std::string(64, 'b');

// A team whose owner and manager hold member tokens and no device yet: the host bootstrap
// window is open.
class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = store::Store::create_team(dir_.path() / "t.db", "a key of the team store, 32 bytes");
    ASSERT_TRUE(store) << store.error().message;
    // Writes a hash as an SQL blob literal, high half of each byte first: 0xa5 becomes a5, from b
    // >> 4 = 10 and b & 15 = 5.
    const auto hex = [](const secret::TokenHash& h) {
      std::string out = "x'";
      for (auto b : h) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
      return out + "'";
    };
    // Member tokens stay valid for one day (86400 seconds) past kNow, so no test here fails
    // because a token ran out.
    const std::string rows = "INSERT INTO team (id, name, created_at, member_tokens_until) VALUES (1, 'P', 1, " +
                             std::to_string(kNow + 86400) +
                             ");"
                             "INSERT INTO member (id, name, role, token_hash, created_at) VALUES (1, 'ada', 'owner', " +
                             hex(secret::token_hash(kOwnerToken)) +
                             ", 1);"
                             "INSERT INTO member (id, name, role, token_hash, created_at) VALUES (2, 'bob', 'manager', " +
                             hex(secret::token_hash(kManagerToken)) + ", 1);";
    ASSERT_TRUE((*store)->with([&](Connection& conn) -> error::RelayStatus {
      if (!conn.exec(rows.c_str())) return tovrel::fail("test", "rows");
      return {};
    }));
    config_ = std::make_shared<config::RelayConfig>();
    // The core gets the store opened above, so the handlers and the raw SQL in the tests see the
    // same rows.
    CoreParts parts;
    parts.id = *ids::TeamId::parse("t_abcdefgh23");
    parts.config = config_;
    parts.store = *store;
    parts.audit = audit::Audit::create();
    core_ = std::make_shared<Core>(std::move(parts));
  }

  // The empty last field means that no device is signed in, as for a member that uses its token.
  // An id other than 1 gets the name bob.
  auth::MemberAuth token_member(std::uint64_t id, auth::Role role) const { return {id, id == 1 ? "ada" : "bob", role, {}}; }

  // Stands in for the dispatcher: it fills the call by hand and passes the member straight
  // through, so a refusal comes from the handler itself.
  error::RelayResult<Json> enroll(const auth::MemberAuth& member, const std::string& body) {
    const Endpoint endpoint{};
    const std::optional<auth::Principal> principal = auth::Principal(member);
    const std::optional<std::string> summary;
    return enroll_device(ServiceCall{*core_, endpoint, principal, &member, {}, body, summary, false, kNow});
  }

  std::string body(const std::string& name, const device::DeviceKey& key) {
    return Json{{"name", name}, {"public_key", key.public_key_b64()}}.dump();
  }

  // Uses authorize_host_on with the fixed time, as authorize_host reads the real clock, which has
  // no relation to the token deadline set from kNow.
  error::RelayStatus host(const auth::MemberAuth& member) {
    return core_->store()->with([&](Connection& conn) { return authorize_host_on(conn, member, kNow); });
  }

  // For queries that give one integer row. The statement is used without a check, so a mistake in
  // the SQL is not reported as a normal test failure.
  std::int64_t scalar(const std::string& sql) {
    return core_->store()->with([&](Connection& conn) {
      auto stmt = conn.prepare(sql);
      (void)stmt->step();  // a count always has its row
      return stmt->column_int(0);
    });
  }

  // Declared before the core, so it is destroyed after it: the directory has to outlast the store
  // that lives in it.
  tovrel::testing::TempDir dir_;
  std::shared_ptr<config::RelayConfig> config_;
  CoreHandle core_;
};

// Follows the window from open to shut: a manager's device does not matter, the owner's device
// closes it, and undoing the other traces does not open it again.
TEST_F(Enrolment, TheBootstrapWindowClosesForGoodAtTheFirstOwnerDevice) {
  const auto owner = token_member(1, auth::Role::Owner);
  const auto manager = token_member(2, auth::Role::Manager);
  EXPECT_TRUE(host(owner));
  // The role is refused first, although the window is still open.
  EXPECT_EQ(host(manager).error().code, "forbidden");

  // A manager's device leaves the window open.
  ASSERT_TRUE(enroll(manager, body("bob's laptop", *device::DeviceKey::generate())));
  EXPECT_TRUE(host(owner));

  const auto key = *device::DeviceKey::generate();
  // The outer spaces are trimmed, while the one between the words stays.
  auto enrolled = enroll(owner, body("  ada's laptop ", key));
  ASSERT_TRUE(enrolled) << enrolled.error().message;
  EXPECT_EQ((*enrolled)["name"], "ada's laptop");
  // Ada is the only live owner and nobody holds the flag yet, so she gets it by enrolling.
  EXPECT_EQ((*enrolled)["key_holder"], true);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'host_bootstrap_ended'"), 1);
  // Enrolling took the token away, which is why the next host call fails as unauthenticated and
  // not as not_key_holder.
  EXPECT_EQ(scalar("SELECT count(*) FROM member WHERE id = 1 AND token_hash IS NULL"), 1);
  const tovrel::Error not_key_holder{"not_key_holder", "Only the key-holder device can use the host endpoints."};
  // The member token no longer serves, and the window stays shut even once the device goes.
  EXPECT_EQ(host(owner).error().code, "unauthenticated");
  const std::uint64_t device_id = (*enrolled)["id"];
  EXPECT_TRUE(host(auth::MemberAuth{1, "ada", auth::Role::Owner, auth::DeviceAuth{device_id, true}}));
  // Removes each other reason for a refusal: the device is revoked, the audit row is gone and the
  // member has a token hash again. Only the revoked device row is left to keep the window shut.
  ASSERT_TRUE(core_->store()->with([&](Connection& conn) -> error::RelayStatus {
    if (!conn.exec("UPDATE device SET revoked_at = 5 WHERE member_id = 1; DELETE FROM audit WHERE action = "
                   "'host_bootstrap_ended'; UPDATE member SET token_hash = x'00' WHERE id = 1")) {
      return tovrel::fail("test", "rows");
    }
    return {};
  }));
  // The changed error code shows that the member check now passes and the owner-device query gives
  // the refusal.
  EXPECT_EQ(host(owner).error(), not_key_holder);
}

// Each case breaks one rule and compares the whole error, then the row counts, to show that
// nothing was written.
TEST_F(Enrolment, BadEnrolmentsAreRefusedAndWriteNothing) {
  const auto owner = token_member(1, auth::Role::Owner);
  const auto manager = token_member(2, auth::Role::Manager);
  // Bob's live device uses this key. Ada has no device, so her conflict below can come only from
  // the public key.
  const auto taken = *device::DeviceKey::generate();
  ASSERT_TRUE(enroll(manager, body("bob's", taken)));
  struct Case {
    const char* what;
    std::string body;
    tovrel::Error error;
  };
  const std::string bad_name = "The device name is 1 to 64 bytes with no control character.";
  const Case cases[] = {
      {"a name of 65 bytes", body(std::string(65, 'n'), *device::DeviceKey::generate()), {"invalid_request", bad_name}},
      {"a tab inside", body("my\tlaptop", *device::DeviceKey::generate()), {"invalid_request", bad_name}},
      {"a key that is no point", Json{{"name", "x"}, {"public_key", "AAAA"}}.dump(),
       {"invalid_request", "The device public key is not valid."}},
      {"another member's live key", body("mine", taken),
       {"conflict", "The member has a device or the public key is in use."}},
  };
  // Counted after Bob's enrolment, so his own device and audit rows are part of the starting
  // figures.
  const auto devices = scalar("SELECT count(*) FROM device");
  const auto audits = scalar("SELECT count(*) FROM audit");
  for (const auto& c : cases) {
    auto refused = enroll(owner, c.body);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
    EXPECT_EQ(scalar("SELECT count(*) FROM device"), devices) << c.what;
    EXPECT_EQ(scalar("SELECT count(*) FROM audit"), audits) << c.what;
  }
  // A name of exactly 64 bytes is still accepted. It also shows that the refusals above left the
  // owner's token in place.
  EXPECT_TRUE(enroll(owner, body(std::string(64, 'n'), *device::DeviceKey::generate())));
  // A member with a device enrols no second one by its token.
  EXPECT_EQ(enroll(manager, body("again", *device::DeviceKey::generate())).error().code, "unauthenticated");
}

// Adds a second owner before anyone enrols, so that no device gets the flag by itself and each
// step of claiming and moving can be tried.
TEST_F(Enrolment, OnlyTheKeyHolderMovesTheKeysAndOnlyToAnOwnerDevice) {
  const std::string third = "tovrel_mbr_t_abcdefgh23_" + std::string(64, 'c');
  ASSERT_TRUE(core_->store()->with([&](Connection& conn) -> error::RelayStatus {
    auto stmt = conn.prepare("INSERT INTO member (id, name, role, token_hash, created_at) VALUES (3, 'cy', 'owner', ?1, 1)");
    stmt->bind_blob(1, secret::token_hash(third));
    if (!stmt->run()) return tovrel::fail("test", "member");
    return {};
  }));
  auto ada = enroll(token_member(1, auth::Role::Owner), body("ada's", *device::DeviceKey::generate()));
  auto bob = enroll(token_member(2, auth::Role::Manager), body("bob's", *device::DeviceKey::generate()));
  auto cy = enroll(auth::MemberAuth{3, "cy", auth::Role::Owner, {}}, body("cy's", *device::DeviceKey::generate()));
  ASSERT_TRUE(ada && bob && cy);
  // Two owners: the second owner's device does not take the keys.
  EXPECT_EQ((*ada)["key_holder"], false);
  EXPECT_EQ((*cy)["key_holder"], false);
  const auto device = [](const Json& view) { return view["id"].get<std::uint64_t>(); };
  // Builds an owner signed in with the given device. The holder argument is only the principal's
  // copy of the flag; move_key_holder looks up the real holder in the store.
  const auto on_device = [&](std::uint64_t member, const Json& view, bool holder) {
    return auth::MemberAuth{member, member == 1 ? "ada" : "cy", auth::Role::Owner, auth::DeviceAuth{device(view), holder}};
  };
  // The target travels in the endpoint's id and the body stays empty, since set_key_holder does
  // not read one.
  const auto set = [&](const auth::MemberAuth& by, std::uint64_t target) {
    Endpoint endpoint(Endpoint::SetKeyHolder);
    endpoint.id = target;
    const std::optional<auth::Principal> principal = auth::Principal(by);
    const std::optional<std::string> summary;
    return set_key_holder(ServiceCall{*core_, endpoint, principal, &by, {}, "", summary, false, kNow});
  };
  const tovrel::Error only_holder{"not_key_holder",
                                  "Only the key holder can move the keys. Without a key holder, an owner device can "
                                  "claim only its own flag."};
  // Nobody holds the keys: an owner device claims only its own flag.
  EXPECT_EQ(set(on_device(1, *ada, false), device(*cy)).error(), only_holder);
  // Allowed because there is no holder and the target is the calling device, which also makes
  // current true.
  auto claimed = set(on_device(1, *ada, false), device(*ada));
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_EQ((*claimed)["current"], true);
  // Only its holder moves it, and only to an owner's device.
  EXPECT_EQ(set(on_device(3, *cy, false), device(*cy)).error(), only_holder);
  // Ada passes the holder check, so this refusal is about the role of Bob, who owns the target
  // device.
  EXPECT_EQ(set(on_device(1, *ada, true), device(*bob)).error(),
            (tovrel::Error{"forbidden", "The key holder must be an owner device."}));
  auto moved = set(on_device(1, *ada, true), device(*cy));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ((*moved)["key_holder"], true);
  // Shows that the old flag was cleared and not just a second one set.
  EXPECT_EQ(scalar("SELECT key_holder FROM device WHERE id = " + std::to_string(device(*ada))), 0);
  // The earlier claim was recorded under another action, so only the move is counted, with Ada's
  // device as the previous holder.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'key_holder_moved' AND json_extract(detail, "
                   "'$.previous_device_id') = " + std::to_string(device(*ada))),
            1);
  // Refused for having no device, before the transaction opens and before her missing token could
  // matter.
  EXPECT_EQ(set(token_member(1, auth::Role::Owner), device(*ada)).error(),
            (tovrel::Error{"not_key_holder", "Use an owner device to move or claim the keys."}));
}

// The name has 43 bytes (11 + 32) and no control character, so enrolment accepts it. The handler
// passes it on unchanged, which leaves the masking to the audit write.
TEST_F(Enrolment, ADeviceNameThatLooksLikeATokenIsMaskedInTheAudit) {
  const std::string name = "tovrel_rec_" + std::string(32, 'c');
  ASSERT_TRUE(enroll(token_member(2, auth::Role::Manager), body(name, *device::DeviceKey::generate())));
  // This test enrols once, so the query has a single row and needs no order.
  const std::string detail = core_->store()->with([&](Connection& conn) {
    auto stmt = conn.prepare("SELECT detail FROM audit WHERE action = 'member_enrolled'");
    (void)stmt->step();  // the enrolment wrote its row
    return stmt->column_text(0);
  });
  EXPECT_EQ(detail.find(name), std::string::npos) << detail;
  EXPECT_NE(detail.find("[tovrel:token]"), std::string::npos) << detail;
}

}  // namespace
}  // namespace tovrel_relay::server::http
