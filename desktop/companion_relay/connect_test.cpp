/*
 * Runs the connection code against a scripted relay on this computer and a test vault. The
 * creation tests look at both ends: the error or membership returned, and the requests the relay
 * received, whose signatures are verified over a text built here on its own. The prepare tests
 * need no relay, because that phase only reads and writes the vault. Together they hold to the
 * rule that a retry presents the saved key and never a new one.
 */
#include "desktop/companion_relay/connect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/relay_http/test_relay_server.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::relay::connect {
namespace {

using sync::relay_crypto::DeviceKey;
using sync::relay_http::testing::AnswerScript;
using sync::relay_http::testing::ScriptedRelay;

std::uint64_t now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string ok(const json::Json& result) {
  return ScriptedRelay::answer(200, json::Json{{"ok", true}, {"result", result}}.dump());
}
// The relay's refusal envelope; headers are passed as raw lines, each with its own CRLF, as the
// Retry-After cases do.
std::string refused(int status, std::string_view code, std::string_view message = "", std::string_view headers = "") {
  return ScriptedRelay::answer(
      status, json::Json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}}.dump(), headers);
}
// An answer that create_connect_for accepts: a well-formed team id, a device number above 0 and
// the kind "connect".
const json::Json kCreated = {{"team_id", "t_abcdefghij"}, {"member_id", 1}, {"device_id", 4}, {"kind", "connect"}};

// No saved answer is set, so create_connect_for has to ask the relay.
PendingConnect pending_for(const std::string& origin, const DeviceKey& key) {
  return PendingConnect{origin, "Vault", "Mac", key.pkcs8().clone(), std::nullopt};
}

// The JSON starts after the blank line that ends the headers; the 4 skips its two CRLF pairs.
json::Json body_of(const std::string& request) { return json::Json::parse(request.substr(request.find("\r\n\r\n") + 4)); }

// Written out separately from the function of the same name in the code under test, so that a
// change to the signed layout fails here instead of changing both sides together.
std::vector<std::uint8_t> creation_text(const std::string& origin, const DeviceKey& key) {
  std::string text = "tovrel-relay connect v1";
  text += '\0';
  text += origin;
  text += '\0';
  text += key.public_key_b64();
  return {text.begin(), text.end()};
}

TEST(ConnectCreate, ARetryPresentsTheSameKeySignedOverTheSameText) {
  AnswerScript relay({""});
  auto key = DeviceKey::generate().value();
  const auto pending = pending_for(relay.origin(), key);
  EXPECT_EQ(create_connect_for(pending, MembershipPurpose::Questions).error().kind(), ConnectErrorKind::Unreachable);
  // Unreachable is reported only after the second attempt. The call below adds two more requests,
  // which makes the four examined next.
  EXPECT_EQ(relay.count(), 2) << "one request and one more without an answer";
  EXPECT_FALSE(create_connect_for(pending, MembershipPurpose::Questions));
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const std::string& request : requests) {
    EXPECT_TRUE(request.starts_with("POST /v1/connect HTTP/1.1\r\n"));
    const auto body = body_of(request);
    // Compares the raw text as well, which pins the order of the fields and the fixed names sent
    // in place of the vault's own labels.
    EXPECT_NE(request.find(R"({"v":1,"team":"Vault","device_name":"Mac","public_key":")"), std::string::npos);
    EXPECT_EQ(body["public_key"], key.public_key_b64());
    EXPECT_FALSE(body.contains("recovery_nonce"));
    auto signature = codec::base64url_decode_strict(body["signature"].get<std::string>());
    ASSERT_TRUE(signature);
    // Each call signs again, and ECDSA signatures over the same text may differ, so they are
    // verified rather than compared with each other.
    EXPECT_TRUE(crypto::p256_verify_der(key.public_key(), creation_text(relay.origin(), key), *signature));
  }
}

TEST(ConnectCreate, RelayAnswersBecomeTheirMessages) {
  struct Case {
    const char* label;
    std::string answer;
    ConnectError expected;
  };
  const auto wait = [](std::uint64_t s) { return ConnectError::wait(s); };
  // The waits show both ends of the clamp, 0 to 1 and 100000 to 86400, and a leading "+" is
  // accepted. The 404 carries no JSON, which proves that the status is settled before the body is
  // read. The two 503 answers differ only in their message. The last three are readable successes
  // that must still not become a seat.
  for (const Case& c : std::vector<Case>{
           {"a wait of 0", refused(429, "rate_limited", "", "Retry-After: 0\r\n"), wait(1)},
           {"a long wait", refused(429, "rate_limited", "", "Retry-After: +100000\r\n"), wait(86'400)},
           {"a wait that is no number", refused(429, "rate_limited", "", "Retry-After: soon\r\n"),
            ConnectErrorKind::NetworkLimit},
           {"no route", ScriptedRelay::answer(404, "not json"), ConnectErrorKind::Unsupported},
           {"no method", ScriptedRelay::answer(405, ""), ConnectErrorKind::Incomplete},
           {"no room", refused(503, "busy", "The relay has no room for new teams."), ConnectErrorKind::NoRoom},
           {"creation off", refused(503, "busy", "The relay makes no new teams now."), ConnectErrorKind::DailyLimit},
           {"hosted only", refused(410, "hosted_retired"), SyncError::relay(sync::RelayRefusal::HostedRetired)},
           {"another conflict", refused(409, "conflict"), ConnectErrorKind::Incomplete},
           {"an unreadable answer", ScriptedRelay::answer(200, "{"), ConnectErrorKind::Unreachable},
           {"another kind", ok({{"team_id", "t_abcdefghij"}, {"member_id", 1}, {"device_id", 4}, {"kind", "team"}}),
            ConnectErrorKind::Incomplete},
           {"an invalid team", ok({{"team_id", "T_ABC"}, {"member_id", 1}, {"device_id", 4}, {"kind", "connect"}}),
            ConnectErrorKind::Incomplete},
           {"device 0", ok({{"team_id", "t_abcdefghij"}, {"member_id", 1}, {"device_id", 0}, {"kind", "connect"}}),
            ConnectErrorKind::Incomplete},
       }) {
    AnswerScript relay({c.answer});
    auto key = DeviceKey::generate().value();
    auto made = create_connect_for(pending_for(relay.origin(), key), MembershipPurpose::Sync);
    ASSERT_FALSE(made) << c.label;
    EXPECT_EQ(made.error(), c.expected) << c.label << ": " << made.error().to_string();
  }
}

TEST(ConnectCreate, AUsedKeyIsRecoveredOnlyThroughAFreshChallengeOfThisRelay) {
  // The nonce has the 32 bytes the client insists on, so a case can fail only by its origin or its
  // expiry, given in seconds from now.
  const auto challenge = [](std::string_view origin, std::uint64_t ahead) {
    return ok({{"nonce", codec::base64url_encode(std::vector<std::uint8_t>(32, 9))},
               {"origin", origin},
               {"expires_at", now() + ahead}});
  };
  const std::string used = refused(409, "connect_key_used");
  struct Case {
    const char* label;
    std::function<std::string(const std::string&)> challenge;
    std::optional<ConnectErrorKind> failure;
  };
  // The origin may end in a slash but must otherwise be this relay's, and 121 s lies one second
  // beyond kMaxChallengeAhead. Without a challenge route the outcome is KeyUsed, not Unsupported.
  for (const Case& c : std::vector<Case>{
           {"a trailing slash", [&](const std::string& o) { return challenge(o + "/", 60); }, std::nullopt},
           {"another origin", [&](const std::string&) { return challenge("http://127.0.0.1:1", 60); },
            ConnectErrorKind::Incomplete},
           {"121 s ahead", [&](const std::string& o) { return challenge(o, 121); }, ConnectErrorKind::Incomplete},
           {"no challenge route", [](const std::string&) { return ScriptedRelay::answer(404, ""); },
            ConnectErrorKind::KeyUsed},
       }) {
    // The script's origin is known once it listens; its answers are filled in after.
    std::vector<std::string> answers{used, "", ok(kCreated)};
    // The callback holds references to these locals, so they are declared before the relay and
    // destroyed after it.
    std::optional<std::string> origin;
    std::vector<std::string> requests;
    std::mutex mutex;
    ScriptedRelay relay([&](sync::relay_http::Conn& conn) {
      auto request = ScriptedRelay::read_request(conn);
      // The callback shares the list of requests with the test body, so both take the lock.
      std::lock_guard lock(mutex);
      const std::size_t n = requests.size();
      requests.push_back(request);
      // Request 0 gets the 409, request 1 the case's challenge and request 2 the created team. The
      // second entry of answers only keeps the places aligned and is not sent; later requests
      // would repeat the last one.
      ScriptedRelay::write(conn, n == 1 ? c.challenge(*origin) : answers[std::min<std::size_t>(n, 2)]);
    });
    // Must be set before create_connect_for runs, since the callback dereferences it when the
    // challenge is asked for.
    origin = relay.origin();
    auto key = DeviceKey::generate().value();
    auto made = create_connect_for(pending_for(*origin, key), MembershipPurpose::Questions);
    if (c.failure) {
      ASSERT_FALSE(made) << c.label;
      EXPECT_EQ(made.error().kind(), *c.failure) << c.label;
      continue;
    }
    ASSERT_TRUE(made) << c.label << ": " << made.error().to_string();
    EXPECT_EQ(made->team_id, "t_abcdefghij");
    EXPECT_EQ(made->device_id, 4);
    EXPECT_TRUE(std::ranges::equal(made->public_key, key.public_key()));
    EXPECT_EQ(made->purposes, vault::trusted_device::Purposes{MembershipPurpose::Questions});
    std::lock_guard lock(mutex);
    // Exactly three: the 409 is an answer, so the creation is not repeated before the challenge.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[1].starts_with("POST /v1/connect/challenge "));
    const auto recovery = body_of(requests[2]);
    EXPECT_EQ(recovery["recovery_nonce"], codec::base64url_encode(std::vector<std::uint8_t>(32, 9)));
    auto text = creation_text(*origin, key);
    // The signed tail holds the nonce as its base64url text, not as the 32 raw bytes; signing the
    // decoded bytes would fail the verification below.
    const std::string tail = std::string(1, '\0') + "recovery" + std::string(1, '\0') +
                             codec::base64url_encode(std::vector<std::uint8_t>(32, 9));
    text.insert(text.end(), tail.begin(), tail.end());
    EXPECT_TRUE(crypto::p256_verify_der(key.public_key(), text,
                                        *codec::base64url_decode_strict(recovery["signature"].get<std::string>())));
  }
}

TEST(ConnectLabel, ControlsGoAndLongNamesAreCut) {
  // Only control characters are given, so nothing is left and the fallback is used. Below, 70
  // letters are cut to 64, and a control inside a name goes without leaving a gap.
  EXPECT_EQ(label("\x01\x02\x7f", "Mac"), "Mac");
  EXPECT_EQ(label(std::string(70, 'a'), "Mac"), std::string(64, 'a'));
  EXPECT_EQ(label("  Ada\x07's Mac ", "Mac"), "Ada's Mac");
}

class ConnectPrepare : public vault::testing::SharedVaultTest {
 protected:
  // The vault is shared between tests, so a pending connection or membership left by one would
  // decide the outcome of the next; both tables are emptied first.
  void SetUp() override { ASSERT_TRUE(conn().exec("DELETE FROM relay_connect_pending; DELETE FROM relay_membership")); }
};

TEST_F(ConnectPrepare, TheSavedKeyIsReusedAndAnotherAddressIsRefused) {
  auto first = prepare_connect_for(vault(), "https://relay.example", "My\x01 vault", "", MembershipPurpose::Questions);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->team_name, "My vault");
  EXPECT_EQ(first->device_name, "Computer");
  // The trailing slash is gone once the address is parsed, so this is the same relay. The new
  // names do not matter, because the stored connection is returned with its first key.
  auto again = prepare_connect_for(vault(), "https://relay.example/", "Other", "Other", MembershipPurpose::Questions);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->key_pkcs8.equals(first->key_pkcs8.bytes()));

  auto elsewhere = prepare_connect_for(vault(), "https://other.example", "Vault", "Mac", MembershipPurpose::Questions);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind(), ConnectErrorKind::OtherAddress);
  // The refusal must leave the stored connection untouched, so that a retry at the first address
  // still finds its key.
  auto kept = vault().pending_connect();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->relay_url, "https://relay.example");
  EXPECT_TRUE((*kept)->key_pkcs8.equals(first->key_pkcs8.bytes()));
}

TEST_F(ConnectPrepare, AVaultWithAQuestionsTeamMakesNoSecondOne) {
  vault::trusted_device::RelayMembership seat;
  seat.team_id = "t_bbbbbbbbbb";
  seat.relay_url = "https://relay.example";
  seat.device_id = 2;
  const auto key = DeviceKey::generate().value();
  seat.public_key.assign(key.public_key().begin(), key.public_key().end());
  // Not a real PKCS#8 key; that is enough here, because prepare_connect_for asks only whether a
  // membership exists and does not load its key.
  seat.key_pkcs8 = SecretBytes(std::string_view("key"));
  seat.purposes = {MembershipPurpose::Questions};
  ASSERT_TRUE(vault().add_relay_membership(seat));
  auto made = prepare_connect_for(vault(), "https://relay.example", "Vault", "Mac", MembershipPurpose::Questions);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), ConnectError(SyncError(sync::SyncErrorKind::AlreadyEnabled)));
  // No connection is pending, so the purpose is what decides: Share is refused before the
  // memberships are looked at, hence Incomplete instead of AlreadyEnabled.
  EXPECT_EQ(prepare_connect_for(vault(), "https://relay.example", "Vault", "Mac", MembershipPurpose::Share).error(),
            ConnectError(ConnectErrorKind::Incomplete));
}

}  // namespace
}  // namespace tovrel::relay::connect
