/*
 * Drives `challenge_for` and `token` as a client would: enrol a key, fetch a nonce, sign a
 * statement over it, trade it for a token, then ask the sign-in state what the token resolves to.
 * The database is shared by the suite and keeps its rows from test to test, so the tests compare
 * audit row counts before and after rather than fixed totals. The sign-in state, the refusal
 * counter and the flags belong to the fixture object, which GoogleTest builds anew for each test.
 * Times are passed in, so expiry is tested without waiting.
 */
#include "relay/device_sign_in/sign_in.hpp"

#include <gtest/gtest.h>

#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/records_api/record.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::devices {
namespace {

using tovrel::sql::Connection;
using tovrel::json::Json;

const ids::TeamId kTeam = *ids::TeamId::parse("t_abcdefgh23");
constexpr std::uint64_t kNow = 1'800'000'000;

RelayStatus exec(Connection& conn, const std::string& sql) {
  if (auto ok = conn.exec(sql.c_str()); !ok) return std::unexpected(store::db(ok.error()));
  return {};
}

// One team store for the suite (its key derivation is paid once); each test enrols its
// own devices and has its own sign-in state.
class DeviceSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tovrel::testing::TempDir();
    auto created = store::Store::create_team(dir_->path() / "t.db", "a key of the team store, 32 bytes");
    ASSERT_TRUE(created) << created.error().message;
    store_ = new store::StoreHandle(std::move(*created));
    ASSERT_TRUE((*store_)->with([](Connection& conn) {
      return exec(conn,
                  "INSERT INTO team (id, name, created_at) VALUES (1, 'Platform', 1);"
                  "INSERT INTO member (id, name, role, created_at) VALUES (1, 'ada', 'owner', 1);");
    }));
  }
  static void TearDownTestSuite() {
    // The handle goes before the directory that holds its database file. If the set-up stopped
    // early, a pointer may still be null, and deleting null does nothing.
    delete store_;
    delete dir_;
  }

  void SetUp() override {
    config_.public_url = "https://relay.example";
    config_.sign_in_origins_list = {"https://relay.example", "http://127.0.0.1:8443"};
  }

  // Built anew for each call, yet the calls share `state_`, so `token` finds the nonce that
  // `challenge_for` issued. The callbacks capture the fixture, and a later change of `serving_`
  // shows at once.
  TeamSignIn team() {
    return TeamSignIn{kTeam, api::TeamKind::operator_, **store_, audit_, config_, state_,
                      [this] { return serving_; }, [this](std::uint64_t) { ++refusals_; }, {}, {}};
  }

  // A new device key enrolled for `member` (a new member row when none is given).
  device::DeviceKey enrol(std::optional<std::uint64_t> member = 1) {
    auto key = *device::DeviceKey::generate();
    EXPECT_TRUE((*store_)->with([&](Connection& conn) -> RelayStatus {
      std::int64_t member_id = 0;
      if (member) {
        member_id = static_cast<std::int64_t>(*member);
      } else {
        auto ins = conn.prepare("INSERT INTO member (name, role, created_at) VALUES ('m' || random(), 'member', 1)");
        if (!ins || !ins->run()) return tovrel::fail("test", "member");
        // Must follow the insert directly: the value is that of the connection's latest insert,
        // which the device row would replace.
        member_id = conn.last_insert_rowid();
      }
      auto stmt = conn.prepare("INSERT INTO device (member_id, name, public_key, created_at) VALUES (?1, 'd', ?2, 1)");
      if (!stmt) return tovrel::fail("test", "prepare");
      stmt->bind(1, member_id).bind_blob(2, key.public_key());
      if (!stmt->run()) return tovrel::fail("test", "device");
      return {};
    }));
    return key;
  }

  std::string nonce_for(const device::DeviceKey& key, std::uint64_t now = kNow) {
    auto challenge = challenge_for(team(), {kTeam, key.public_key_b64()}, std::nullopt, now);
    EXPECT_TRUE(challenge) << challenge.error().message;
    return challenge ? (*challenge)["nonce"].get<std::string>() : "";
  }

  api::TokenRequest signed_request(const device::DeviceKey& key, const std::string& nonce,
                                   std::string_view origin = "https://relay.example") {
    // The origin is part of the signed message but not a field of the request, so a test can
    // change what was signed without the request showing it.
    const auto message = device::sign_in_message(origin, kTeam.text(), key.public_key_b64(), nonce);
    return {kTeam, key.public_key_b64(), nonce, device::encode_b64(*key.sign(message))};
  }

  std::string token_text(const TokenGranted& granted) {
    return Json::parse(granted.body.view())["token"].get<std::string>();
  }

  // What a refused request must leave alone: the device's sign-in time and the audit rows.
  std::pair<std::int64_t, std::int64_t> footprint(const device::DeviceKey& key) {
    // Starts at -1, because a device that never signed in reads as 0.
    std::pair<std::int64_t, std::int64_t> out{-1, -1};
    EXPECT_TRUE((*store_)->with([&](Connection& conn) -> RelayStatus {
      auto stmt = conn.prepare(
          "SELECT coalesce(last_seen_at, 0), (SELECT count(*) FROM audit) FROM device WHERE public_key = ?1");
      stmt->bind_blob(1, key.public_key());
      if (!stmt->step().value_or(false)) return tovrel::fail("test", "no device");
      out = {stmt->column_int(0), stmt->column_int(1)};
      return {};
    }));
    return out;
  }

  static inline tovrel::testing::TempDir* dir_ = nullptr;
  static inline store::StoreHandle* store_ = nullptr;
  config::RelayConfig config_;
  audit::Audit audit_;
  DeviceAuthState state_;
  bool serving_ = true;
  int refusals_ = 0;
};

TEST_F(DeviceSignIn, ASignedChallengeGivesATokenThatResolvesToTheDevice) {
  const auto key = enrol();
  const std::string nonce = nonce_for(key);
  // 32 bytes make 43 characters of base64 without padding: 256 bits at 6 a character, rounded up.
  EXPECT_EQ(nonce.size(), 43u);
  auto granted = token(team(), signed_request(key, nonce), kNow + 5);
  ASSERT_TRUE(granted) << granted.error().message;
  const Json answer = Json::parse(granted->body.view());
  EXPECT_EQ(answer["team"], "Platform");
  EXPECT_EQ(answer["member_name"], "ada");
  EXPECT_EQ(answer["role"], "owner");
  EXPECT_EQ(answer["team_kind"], "operator");
  EXPECT_EQ(answer["expires_at"], kNow + 5 + kAccessTokenSeconds);
  const std::string text = token_text(*granted);
  EXPECT_EQ(secret::parse_token(text), (secret::ParsedToken{secret::TokenKind::account, kTeam}));
  EXPECT_EQ(state_.resolve(text, kNow + 10), granted->device);
  // The token ends at kNow + 905. That very second is refused, and as token_expired, because
  // nothing has purged the entry since it was added.
  auto late = state_.resolve(text, kNow + 5 + kAccessTokenSeconds);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), (tovrel::Error{"token_expired", "The access token expired. Sign in again."}));
  EXPECT_EQ(footprint(key).first, static_cast<std::int64_t>(kNow + 5));
}

TEST_F(DeviceSignIn, BadTokenRequestsAreRefusedAndChangeNothing) {
  const auto key = enrol();
  const auto other = *device::DeviceKey::generate();
  const std::string spent = nonce_for(key);
  auto first = token(team(), signed_request(key, spent), kNow + 1);
  ASSERT_TRUE(first);
  // Taken after one good sign-in, so the device already has a sign-in time and an audit row that a
  // refused request could disturb.
  const auto before = footprint(key);
  const int refusals_before = refusals_;

  struct Case {
    const char* what;
    // A function, so each nonce is issued just before its use. Eight cases ask for one from the
    // same device, and issued up front the first four would be pushed out by the limit of four.
    std::function<api::TokenRequest()> request;
    std::uint64_t at;
  };
  // The nonces are issued at kNow, so the case at kNow + 60 meets the exact second of expiry.
  const Case cases[] = {
      {"replayed nonce", [&] { return signed_request(key, spent); }, kNow + 2},
      {"wrong signature",
       [&] {
         auto r = signed_request(key, nonce_for(key));
         // The other key signs a statement that also names the other key, so both signer and text
         // differ from the request.
         r.signature = signed_request(other, r.nonce).signature;
         return r;
       },
       kNow + 2},
      {"statement over another nonce",
       [&] {
         auto r = signed_request(key, nonce_for(key));
         r.signature = signed_request(key, "another nonce").signature;
         return r;
       },
       kNow + 2},
      {"nonce past its life", [&] { return signed_request(key, nonce_for(key)); }, kNow + kChallengeSeconds},
      {"unknown nonce", [&] { return signed_request(key, "AAAA"); }, kNow + 2},
      {"another key with the device's nonce", [&] { return signed_request(other, nonce_for(key)); }, kNow + 2},
      {"the device's key moved off the curve",
       [&] {
         auto point = key.public_key();
         point[64] ^= 0x01;
         auto r = signed_request(key, nonce_for(key));
         r.public_key = device::encode_b64(point);
         // Signed again over the altered key text, so the statement agrees with the request and
         // only the key itself gives cause to refuse.
         const auto message = device::sign_in_message("https://relay.example", kTeam.text(), r.public_key, r.nonce);
         r.signature = device::encode_b64(*key.sign(message));
         return r;
       },
       kNow + 2},
      {"statement for an origin not accepted", [&] { return signed_request(key, nonce_for(key), "https://evil"); },
       kNow + 2},
      {"another team's id",
       [&] {
         auto r = signed_request(key, nonce_for(key));
         r.team_id = *ids::TeamId::parse("t_zzzzzzzzzz");
         return r;
       },
       kNow + 2},
      {"signature over 72 bytes",
       [&] {
         auto r = signed_request(key, nonce_for(key));
         auto raw = *device::decode_b64(r.signature);
         // Zero bytes after a good signature bring it to 73 whatever its own length was.
         raw.resize(73, 0);
         r.signature = device::encode_b64(raw);
         return r;
       },
       kNow + 2},
  };
  for (const auto& c : cases) {
    auto refused = token(team(), c.request(), c.at);
    ASSERT_FALSE(refused) << c.what;
    // Ten different causes, one code: the answer must not tell them apart.
    EXPECT_EQ(refused.error().code, "unauthenticated") << c.what;
    EXPECT_EQ(footprint(key), before) << c.what;
  }
  // The refusal callback has to run once for each refused request, and not for the nonces issued
  // in between.
  EXPECT_EQ(refusals_ - refusals_before, static_cast<int>(std::size(cases)));
  EXPECT_TRUE(state_.resolve(token_text(*first), kNow + 3));
}

TEST_F(DeviceSignIn, ARequestSpendsItsChallengeEvenWhenItFails) {
  const auto key = enrol();
  const auto other = *device::DeviceKey::generate();
  const std::string nonce = nonce_for(key);
  auto wrong = signed_request(key, nonce);
  wrong.signature = signed_request(other, nonce).signature;
  EXPECT_FALSE(token(team(), wrong, kNow + 1));
  // This request is good in itself; it fails because the one before it used up the nonce.
  EXPECT_FALSE(token(team(), signed_request(key, nonce), kNow + 1));
}

TEST_F(DeviceSignIn, ADevicesFifthChallengeDropsItsFirst) {
  const auto key = enrol();
  std::vector<std::string> nonces;
  // At the fifth the device holds four, the limit, so nonces[0] goes and the other four remain
  // usable.
  for (int i = 0; i < 5; ++i) nonces.push_back(nonce_for(key));
  EXPECT_FALSE(token(team(), signed_request(key, nonces[0]), kNow + 1));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(token(team(), signed_request(key, nonces[i]), kNow + 1)) << i;
}

TEST_F(DeviceSignIn, ADevicesNinthTokenEndsItsFirst) {
  const auto key = enrol();
  std::vector<std::string> tokens;
  for (int i = 0; i < 9; ++i) {
    auto granted = token(team(), signed_request(key, nonce_for(key)), kNow + 1);
    ASSERT_TRUE(granted);
    tokens.push_back(token_text(*granted));
  }
  // The entry itself is gone, hence unauthenticated and not token_expired.
  EXPECT_EQ(state_.resolve(tokens[0], kNow + 2).error().code, "unauthenticated");
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(state_.resolve(tokens[i], kNow + 2)) << i;

  const std::array<ids::DeviceId, 1> dropped = {*state_.resolve(tokens[1], kNow + 2)};
  state_.drop_tokens(dropped);
  for (const auto& t : tokens) EXPECT_EQ(state_.resolve(t, kNow + 2).error().code, "unauthenticated");
}

TEST_F(DeviceSignIn, AStatementForAnyAcceptedOriginVerifies) {
  const auto key = enrol();
  EXPECT_TRUE(token(team(), signed_request(key, nonce_for(key), "http://127.0.0.1:8443"), kNow + 1));
  // The trailing slash must make no difference, though the configured origin has none.
  EXPECT_TRUE(token(team(), signed_request(key, nonce_for(key), "https://relay.example/"), kNow + 1));
}

TEST_F(DeviceSignIn, SigningInTwiceInAnHourWritesOneAuditRow) {
  const auto key = enrol();
  ASSERT_TRUE(token(team(), signed_request(key, nonce_for(key)), kNow + 1));
  const auto first = footprint(key);
  ASSERT_TRUE(token(team(), signed_request(key, nonce_for(key, kNow + 100)), kNow + 100));
  const auto second = footprint(key);
  EXPECT_EQ(second.second, first.second);
  EXPECT_EQ(second.first, static_cast<std::int64_t>(kNow + 100));
  // This is 3699 seconds after the audit row of kNow + 1, so that row no longer counts as one of
  // the last hour.
  ASSERT_TRUE(token(team(), signed_request(key, nonce_for(key, kNow + 3700)), kNow + 3700));
  EXPECT_EQ(footprint(key).second, first.second + 1);
}

TEST_F(DeviceSignIn, TheHourlyAuditRowIsFoundInTheStoreWhateverTheStateKnows) {
  const auto key = enrol();
  const auto other = enrol();
  ASSERT_TRUE(token(team(), signed_request(key, nonce_for(key)), kNow + 1));
  const auto rows = footprint(key).second;
  // After a restart the state knows no rows.
  state_.clear();
  // The clearing also emptied what was known of the audit rows, so the row of kNow + 1 has to be
  // read from the store again.
  ASSERT_TRUE(token(team(), signed_request(key, nonce_for(key, kNow + 100)), kNow + 100));
  EXPECT_EQ(footprint(key).second, rows);
  // A row that another sign-in committed after the rows this state has read.
  ASSERT_TRUE((*store_)->with([&](Connection& conn) -> RelayStatus {
    // Written straight to the store, past `state_`. The action and the device_id in the detail are
    // what mark the row as a sign-in of `other`.
    auto stmt = conn.prepare(
        "INSERT INTO audit (at, actor, action, detail) SELECT ?1, 'member:1', 'device_signed_in', "
        "json_object('device_id', id) FROM device WHERE public_key = ?2");
    stmt->bind(1, static_cast<std::int64_t>(kNow + 150)).bind_blob(2, other.public_key());
    if (!stmt->run()) return tovrel::fail("test", "audit row");
    return {};
  }));
  ASSERT_TRUE(token(team(), signed_request(other, nonce_for(other, kNow + 200)), kNow + 200));
  // Only the inserted row was added: it is 50 seconds old when `other` signs in, so that sign-in
  // writes none. The count covers the audit rows of every device, not just those of `key`.
  EXPECT_EQ(footprint(key).second, rows + 1);
  // The row that `key` got at kNow + 1 is now 3601 seconds old, so a second one is written.
  ASSERT_TRUE(token(team(), signed_request(key, nonce_for(key, kNow + 3602)), kNow + 3602));
  EXPECT_EQ(footprint(key).second, rows + 2);
}

TEST_F(DeviceSignIn, ChallengesAreForLiveDevicesOfThisTeamOnly) {
  const auto live = enrol();
  // Gets a member of its own, because revoking member 1 would take the live device with it.
  const auto revoked_member = enrol(std::nullopt);
  const auto waiting = *device::DeviceKey::generate();
  const auto refused = *device::DeviceKey::generate();
  const auto stranger = *device::DeviceKey::generate();
  ASSERT_TRUE((*store_)->with([&](Connection& conn) -> RelayStatus {
    // Finds the member through the newest device row, so `revoked_member` has to be the last key
    // enrolled before this.
    if (auto ok = exec(conn, "UPDATE member SET revoked_at = 5 WHERE id = (SELECT member_id FROM device "
                             "ORDER BY id DESC LIMIT 1)");
        !ok) {
      return ok;
    }
    if (auto ok = exec(conn, "INSERT OR IGNORE INTO invite (id, code_hash, role, created_by, created_at, expires_at) "
                             "VALUES (1, x'01', 'member', 1, 1, 9)");
        !ok) {
      return ok;
    }
    auto stmt = conn.prepare(
        "INSERT INTO join_request (invite_id, name, device_name, public_key, safety, created_at, expires_at) "
        "VALUES (1, 'n', 'd', ?1, 's', 1, ?2)");
    stmt->bind_blob(1, waiting.public_key()).bind(2, clamp_i64(kNow + 600));
    if (!stmt->run()) return tovrel::fail("test", "join");
    stmt = conn.prepare(
        "INSERT INTO join_request (invite_id, name, device_name, public_key, safety, created_at, expires_at) "
        "VALUES (1, 'n', 'd', ?1, 's', 1, ?2)");
    // One second in the past, which turns the same kind of row from join_pending into
    // join_refused.
    stmt->bind_blob(1, refused.public_key()).bind(2, clamp_i64(kNow - 1));
    if (!stmt->run()) return tovrel::fail("test", "join");
    return {};
  }));

  struct Case {
    const char* what;
    api::ChallengeRequest request;
    std::string code;
  };
  const Case cases[] = {
      {"a device of a revoked member", {kTeam, revoked_member.public_key_b64()}, "unauthenticated"},
      {"a key whose join waits", {kTeam, waiting.public_key_b64()}, "join_pending"},
      {"a key whose join expired", {kTeam, refused.public_key_b64()}, "join_refused"},
      {"an unknown key", {kTeam, stranger.public_key_b64()}, "unauthenticated"},
      {"a key that is no point", {kTeam, "AAAA"}, "unauthenticated"},
      {"another team", {*ids::TeamId::parse("t_zzzzzzzzzz"), live.public_key_b64()}, "unauthenticated"},
  };
  for (const auto& c : cases) {
    auto refusal = challenge_for(team(), c.request, std::nullopt, kNow);
    ASSERT_FALSE(refusal) << c.what;
    EXPECT_EQ(refusal.error().code, c.code) << c.what;
  }
  // The callback in `team()` reads this flag, so a live device is now refused as well.
  serving_ = false;
  EXPECT_EQ(challenge_for(team(), {kTeam, live.public_key_b64()}, std::nullopt, kNow).error().code,
            "unauthenticated");
  // A relay that stops asks a listed device to come back: its client takes "unauthenticated"
  // as its removal from the team.
  auto signing_in = team();
  signing_in.stopping = [] { return true; };
  const tovrel::Error come_back{"busy", "The relay is busy. Try again in a moment."};
  // `serving_` is still false, so the stopping answer must win over the refusal just tested.
  EXPECT_EQ(challenge_for(signing_in, {kTeam, live.public_key_b64()}, std::nullopt, kNow).error(), come_back);
  // An empty request is enough, since stopping has to be answered before the fields are looked at.
  EXPECT_EQ(token(signing_in, {}, kNow).error(), come_back);
}

TEST_F(DeviceSignIn, TheChallengeTableHoldsAThousand) {
  for (std::uint64_t i = 0; i < kChallengeTable; ++i) {
    // A thousand different devices, so the limit of four for each does not step in first.
    ASSERT_TRUE(state_.issue_challenge("n" + std::to_string(i), ids::DeviceId(i), kNow + 60, kNow));
  }
  auto full = state_.issue_challenge("one more", ids::DeviceId(1), kNow + 60, kNow);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), (tovrel::Error{"busy", "The sign-in challenge table is full. Try again later."}));
  // Once the thousand expired, the table takes a thousand again.
  for (std::uint64_t i = 0; i < kChallengeTable; ++i) {
    // The first call at kNow + 60 purges the whole old thousand, whose expiry is that second.
    ASSERT_TRUE(state_.issue_challenge("m" + std::to_string(i), ids::DeviceId(i), kNow + 120, kNow + 60));
  }
}

TEST(ChallengeOrigin, NamesTheAcceptedOriginOfTheHost) {
  const std::vector<std::string> accepted = {"https://relay.example", "http://Node.Local:8080"};
  struct Case {
    std::vector<std::string> accepted;
    std::optional<std::string_view> host;
    std::string want;
  };
  // The host is trimmed and lower-cased before the comparison. Without a match the first accepted
  // origin is the answer, and with an empty list the answer is empty.
  const Case cases[] = {
      {accepted, "RELAY.example ", "https://relay.example"},
      {accepted, "node.local:8080", "https://relay.example"},  // configured text is not lower-cased
      {{"https://relay.example", "http://node.local:8080"}, "node.local:8080", "http://node.local:8080"},
      {accepted, "other.example", "https://relay.example"},
      {accepted, std::nullopt, "https://relay.example"},
      {{}, "relay.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(challenge_origin(c.accepted, c.host), c.want);
}

}  // namespace
}  // namespace tovrel_relay::server::devices
