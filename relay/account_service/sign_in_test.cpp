/*
 * Runs the account sign-in from challenge to token check against a test directory. The fixture
 * makes one account, and its helpers chain the steps: fetch a nonce, sign the statement over it,
 * trade both for a token. Time goes in as an argument, so expiry and clock changes are tested
 * without waiting. States such as a removed device or a pending join are written straight into the
 * tables with SQL. The last two tests cover the route table and the strict reading of request
 * bodies in front of the same calls.
 */
#include "relay/account_service/sign_in.hpp"

#include "relay/account_service/accounts_test_support.hpp"
#include "relay/account_service/edge.hpp"

namespace tovrel_relay::server::account {
namespace {

using testing::AccountsTest;
using testing::ClientDevice;
using testing::kNow;
using testing::kOrigin;
using tovrel::json::Json;

// Compared as a whole value, code and message. Replays, bad signatures and expired tokens must all
// give this same answer, so a refusal does not tell which check failed.
const tovrel::Error kUnauthenticated{"unauthenticated", "The token is missing, unknown, or revoked."};

class AccountSignIn : public AccountsTest {
 protected:
  // The account has to exist before a test body runs, because the helpers send
  // `laptop_.account_id` and the tests look rows up by `made_.device_id`.
  void SetUp() override {
    AccountsTest::SetUp();
    made_ = make_account(laptop_);
  }

  // Uses EXPECT and an empty result on failure, since the ASSERT macros need a function that
  // returns void. The caller goes on with the empty nonce, but the test is already marked as
  // failed.
  std::string nonce_for(const ClientDevice& device, std::uint64_t now = kNow) {
    auto answer = challenge(*accounts_, {device.account_id, device.key.public_key_b64()}, now);
    EXPECT_TRUE(answer) << answer.error().message;
    if (!answer) return "";
    EXPECT_EQ((*answer)["origin"], kOrigin);
    EXPECT_EQ((*answer)["expires_at"], now + kNonceSeconds);
    return (*answer)["nonce"];
  }

  // The signature covers the origin, the account, the key and the nonce. A test that changes a
  // field of the returned request therefore leaves a signature that no longer fits.
  api::AccountTokenRequest signed_request(const ClientDevice& device, const std::string& nonce) {
    const auto message =
        device::account_sign_in_message(kOrigin, device.account_id, device.key.public_key_b64(), nonce);
    return {device.account_id, device.key.public_key_b64(), nonce, device.sign(message)};
  }

  // Challenge and trade happen at the same `now`, so the nonce is zero seconds old. An error here
  // comes from `token`.
  RelayResult<std::string> sign_in(const ClientDevice& device, std::uint64_t now = kNow) {
    auto answer = token(*accounts_, signed_request(device, nonce_for(device, now)), now);
    if (!answer) return std::unexpected(answer.error());
    return Json::parse(answer->view())["token"].get<std::string>();
  }

  ClientDevice laptop_;
  api::AccountCreated made_;
};

TEST_F(AccountSignIn, ASignedNonceGivesATokenThatNamesTheLiveDevice) {
  auto text = sign_in(laptop_);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->size(), 90u);
  auto caller = authenticate(*accounts_, *text, kNow + 10);
  ASSERT_TRUE(caller) << caller.error().message;
  EXPECT_EQ(*caller, (AccountCaller{made_.account_id, made_.device_id, laptop_.key.public_key()}));
  // The last-seen time is stored rounded down to the hour: a sign-in at 7300 would store 7300 -
  // 100 = 7200.
  EXPECT_EQ(scalar("SELECT last_seen_at FROM account_device WHERE id = '" + made_.device_id + "'"),
            static_cast<std::int64_t>(kNow - kNow % 3600));
  // The end is exclusive: at exactly 900 seconds after issue the token is already refused.
  EXPECT_EQ(authenticate(*accounts_, *text, kNow + kAccountTokenSeconds).error(), kUnauthenticated);
}

TEST_F(AccountSignIn, BadTokenRequestsAreRefusedAndChangeNothing) {
  ClientDevice other;
  make_account(other);
  // This nonce is traded once with success here, so the first case below is a true replay.
  const std::string spent = nonce_for(laptop_);
  ASSERT_TRUE(token(*accounts_, signed_request(laptop_, spent), kNow));
  // The 7 is a marker no sign-in would write, as real values are whole hours. It must be set after
  // the good sign-in above, which writes the column itself.
  ASSERT_TRUE(exec("UPDATE account_device SET last_seen_at = 7 WHERE id = '" + made_.device_id + "'"));

  struct Case {
    const char* what;
    // A function and not a ready request, so each nonce is fetched when its case runs.
    std::function<api::AccountTokenRequest()> request;
    std::uint64_t at;
  };
  const Case cases[] = {
      {"a replayed nonce", [&] { return signed_request(laptop_, spent); }, kNow + 1},
      {"a wrong signature",
       [&] {
         auto r = signed_request(laptop_, nonce_for(laptop_));
         r.signature = other.sign(tovrel::crypto::view("x"));
         return r;
       },
       kNow + 1},
      {"a nonce of another account",
       [&] {
         // The laptop signs this correctly for its own account and key, so the refusal has to come
         // from what the nonce is bound to.
         auto r = signed_request(laptop_, nonce_for(other));
         return r;
       },
       kNow + 1},
      {"a nonce of another key",
       [&] {
         // A fresh key that claims the laptop's account. Its signature fits its own key, but the
         // nonce was issued for the laptop's key.
         ClientDevice stranger;
         stranger.account_id = laptop_.account_id;
         auto nonce = nonce_for(laptop_);
         return signed_request(stranger, nonce);
       },
       kNow + 1},
      {"a nonce 61 seconds old", [&] { return signed_request(laptop_, nonce_for(laptop_)); }, kNow + 61},
      {"a forged nonce", [&] { return signed_request(laptop_, device::encode_b64(Bytes(32, 7))); }, kNow + 1},
      {"the device's key moved off the curve",
       [&] {
         auto r = signed_request(laptop_, nonce_for(laptop_));
         auto point = laptop_.key.public_key();
         // Index 64 is the last byte of the 65-byte uncompressed point, so the flip alters Y by
         // one while X stays. It is done after signing, so only the sent key differs.
         point[64] ^= 0x01;
         r.public_key = device::encode_b64(point);
         return r;
       },
       kNow + 1},
  };
  for (const auto& c : cases) {
    auto refused = token(*accounts_, c.request(), c.at);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), kUnauthenticated) << c.what;
    // A refused request must not count as the device being seen, so the marker has to survive
    // every case.
    EXPECT_EQ(scalar("SELECT last_seen_at FROM account_device WHERE id = '" + made_.device_id + "'"), 7) << c.what;
  }
  // 59 seconds after issue the nonce still serves.
  const std::string fresh = nonce_for(laptop_, kNow + 100);
  // 159 - 100 = 59 seconds, inside the limit that the 61-second case exceeds. The times lie after
  // those of the loop because the nonce clock does not run backwards.
  EXPECT_TRUE(token(*accounts_, signed_request(laptop_, fresh), kNow + 159));
}

TEST_F(AccountSignIn, SettingTheClockBackRevivesNoNonce) {
  const std::string nonce = nonce_for(laptop_, kNow);
  // The wall clock runs an hour ahead, then is set back: the nonce clock keeps its hour.
  ASSERT_TRUE(challenge(*accounts_, {laptop_.account_id, laptop_.key.public_key_b64()}, kNow + 3600));
  // By the wall clock the nonce is one second old and would serve. It is refused because the
  // challenge at kNow + 3600 already moved the nonce clock past its expiry.
  EXPECT_EQ(token(*accounts_, signed_request(laptop_, nonce), kNow + 1).error(), kUnauthenticated);
}

TEST_F(AccountSignIn, TheNinthSignInEndsTheOldestToken) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 9; ++i) {
    // One second apart, so which token is the oldest is never in doubt.
    auto text = sign_in(laptop_, kNow + static_cast<std::uint64_t>(i));
    ASSERT_TRUE(text) << i << text.error().message;
    tokens.push_back(*text);
  }
  // At kNow + 20 no token is near its 900 seconds, so the first one ended because of the ninth
  // sign-in and not through age.
  EXPECT_EQ(authenticate(*accounts_, tokens[0], kNow + 20).error(), kUnauthenticated);
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(authenticate(*accounts_, tokens[i], kNow + 20)) << i;
}

TEST_F(AccountSignIn, TokensAreCheckedAgainstTheirAccountAndTheLiveDevice) {
  auto text = sign_in(laptop_);
  ASSERT_TRUE(text);
  std::string changed = *text;
  // Picks a letter that differs from the present one, so the token is changed whatever it ended
  // in.
  changed.back() = changed.back() == 'a' ? 'b' : 'a';
  std::string other_account = *text;
  // The account id in the token is 14 characters, `acc_` and ten more. The replacement has the
  // same length, so the token keeps its shape and only names another account.
  other_account.replace(secret::kAccountTokenPrefix.size(), 14, "acc_zzzzzzzzzz");
  const std::string member = "tovrel_mbr_t_abcdefgh23_" + std::string(64, 'a');
  EXPECT_EQ(authenticate(*accounts_, changed, kNow).error(), kUnauthenticated);
  EXPECT_EQ(authenticate(*accounts_, other_account, kNow).error(), kUnauthenticated);
  EXPECT_EQ(authenticate(*accounts_, std::nullopt, kNow).error(), kUnauthenticated);
  EXPECT_EQ(authenticate(*accounts_, "no token", kNow).error(), kUnauthenticated);
  EXPECT_EQ(authenticate(*accounts_, member, kNow).error(),
            (tovrel::Error{"account_required", "This route needs an Tovrel Connect account device."}));

  // A restart of the service forgets every token.
  auto restarted = make_accounts({100, 1000});
  EXPECT_EQ(authenticate(*restarted, *text, kNow).error(), kUnauthenticated);

  // A removed device is refused at once, and told so when it signs in again.
  const std::string nonce = nonce_for(laptop_);
  // The nonce above was fetched while the device was live, so the refusal below comes from `token`
  // and not from `challenge`.
  ASSERT_TRUE(exec("UPDATE account_device SET revoked_at = 1 WHERE id = '" + made_.device_id + "'"));
  EXPECT_EQ(authenticate(*accounts_, *text, kNow).error(), kUnauthenticated);
  EXPECT_EQ(token(*accounts_, signed_request(laptop_, nonce), kNow).error(),
            (tovrel::Error{"device_removed", "This device was removed from its Tovrel Connect account."}));
}

TEST_F(AccountSignIn, AJoiningKeyHearsOfItsJoinUntilItExpires) {
  ClientDevice phone;
  phone.account_id = laptop_.account_id;
  ASSERT_TRUE(exec("INSERT INTO account_link (id, account_id, device_id, link_hash, created_at, expires_at) VALUES "
                   "(900, '" + laptop_.account_id + "', '" + made_.device_id + "', 'h900', 1, " +
                   std::to_string(kNow + 600) + ")"));
  // Goes through a prepared statement because the public key is bound as a blob. The row points at
  // link 900, inserted just before.
  ASSERT_TRUE(directory_->store()->with([&](Connection& conn) -> RelayStatus {
    auto stmt = conn.prepare(
        "INSERT INTO account_join (link_id, account_id, name, platform, public_key, signature, body_hash, state, "
        "created_at, expires_at) VALUES (900, ?1, 'Phone', 'iphone', ?2, x'00', randomblob(32), 'pending', 1, ?3)");
    stmt->bind(1, laptop_.account_id).bind_blob(2, phone.key.public_key()).bind(3, clamp_i64(kNow + 600));
    if (!stmt->run()) return tovrel::fail("test", "join");
    return {};
  }));
  const api::AccountChallengeRequest request{phone.account_id, phone.key.public_key_b64()};
  EXPECT_EQ(challenge(*accounts_, request, kNow).error(),
            (tovrel::Error{"join_pending", "The other device has not confirmed yet."}));
  // The expiry second itself counts as expired: kNow + 600 no longer reads as pending.
  EXPECT_EQ(challenge(*accounts_, request, kNow + 600).error(),
            (tovrel::Error{"join_refused", "The other device refused, or the link expired."}));
  // A well-formed id of no account and the malformed one below get the same answer, so the reply
  // does not show which accounts exist.
  EXPECT_EQ(challenge(*accounts_, {"acc_zzzzzzzzzz", phone.key.public_key_b64()}, kNow).error(), kUnauthenticated);
  EXPECT_EQ(challenge(*accounts_, {"acc_bad", phone.key.public_key_b64()}, kNow).error(), kUnauthenticated);
  EXPECT_EQ(challenge(*accounts_, {phone.account_id, "AAAA"}, kNow).error(),
            (tovrel::Error{"invalid_request", "The public key is not a P-256 key."}));
}

// The path is judged first: a wrong method on a known path gives method_not_allowed, an unknown
// path gives not_found. A doubled leading slash is accepted, a trailing slash is not, and the
// method is case-sensitive.
TEST(AccountRoutes, MatchThePathAndThenTheMethod) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<AccountEndpoint> endpoint;
    const char* code;
  };
  const Case cases[] = {
      {"POST", "/v1/account", AccountEndpoint::create, ""},
      {"POST", "//v1/account", AccountEndpoint::create, ""},
      {"POST", "/v1/account/", std::nullopt, "not_found"},
      {"PUT", "/v1/account", std::nullopt, "method_not_allowed"},
      {"POST", "/v1/account/challenge", AccountEndpoint::challenge, ""},
      {"POST", "/v1/account/token", AccountEndpoint::token, ""},
      {"GET", "/v1/account/token", std::nullopt, "method_not_allowed"},
      {"post", "/v1/account/token", std::nullopt, "method_not_allowed"},
      {"POST", "/v1/accounts", std::nullopt, "not_found"},
      {"POST", "/v2/account", std::nullopt, "not_found"},
      {"POST", "/v1/account/token/x", std::nullopt, "not_found"},
  };
  for (const auto& c : cases) {
    auto matched = route(c.method, c.path);
    if (c.endpoint) {
      ASSERT_TRUE(matched) << c.method << " " << c.path;
      EXPECT_EQ(*matched, (AccountRoute{Access::edge, *c.endpoint, 0, {}, {}})) << c.path;
    } else {
      ASSERT_FALSE(matched) << c.method << " " << c.path;
      EXPECT_EQ(matched.error().code, c.code) << c.method << " " << c.path;
    }
  }
}

TEST_F(AccountSignIn, TheEdgeDispatchReadsEachBodyStrictly) {
  // The key "x" is invalid too, yet the expected error is about the contract, so the body's shape
  // is judged before its values.
  const std::string extra = R"({"account_id":")" + laptop_.account_id + R"(","public_key":"x","more":1})";
  for (auto endpoint : {AccountEndpoint::create, AccountEndpoint::challenge, AccountEndpoint::token}) {
    auto refused = dispatch_edge(*accounts_, endpoint, extra, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (tovrel::Error{"invalid_request", "The request body does not match the contract."}));
  }
  const std::string body = Json{{"account_id", laptop_.account_id}, {"public_key", laptop_.key.public_key_b64()}}.dump();
  auto challenged = dispatch_edge(*accounts_, AccountEndpoint::challenge, body, kNow);
  ASSERT_TRUE(challenged) << challenged.error().message;
  // 43 characters are 32 bytes in base64 without padding: 256 bits / 6, rounded up.
  EXPECT_EQ(challenged->value["nonce"].get<std::string>().size(), 43u);
}

}  // namespace
}  // namespace tovrel_relay::server::account
