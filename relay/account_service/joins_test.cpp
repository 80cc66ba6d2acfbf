/*
 * Tests the path of a device into an account, from the link to the confirmation or refusal,
 * against a real directory store. The fixture makes one account whose first device is the maker,
 * and its helpers build the signed bodies a client would send. Some calls go straight to the
 * service functions, others through `route_call`, which adds path matching and body parsing. Time
 * is passed in as a number, so an expiry is tested by adding seconds to `kNow`. The last test
 * needs no store: it checks the route table alone.
 */
#include "relay/account_service/joins.hpp"

#include "relay/account_service/accounts_test_support.hpp"
#include "relay/account_service/edge.hpp"
#include "relay/account_service/sign_in.hpp"
#include "relay/records_api/account_devices.hpp"

namespace tovrel_relay::server::account {
namespace {

using testing::AccountsTest;
using testing::ClientDevice;
using testing::kNow;
using testing::kOrigin;
using tovrel::json::Json;

// Gives a well-formed link hash that differs for each n: the text of a SHA-256 digest, which is 32
// bytes and so 43 characters.
std::string link_hash_of(int n) { return device::encode_b64(tovrel::crypto::sha256(tovrel::crypto::view(std::to_string(n) + " link code"))); }

// `maker_` holds the private key and signs, while `caller_` is the same device as the service sees
// it after authentication. The two must stay in step, because a confirmation signed by another key
// than the caller's would not be the maker's.
class AccountJoins : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    const auto made = make_account(maker_);
    caller_ = AccountCaller{made.account_id, made.device_id, maker_.key.public_key()};
  }

  // Registers the next unused hash as an open link of `by` and returns it. Each call takes one of
  // that device's three open links until `now` + 600.
  std::string fresh_link(const AccountCaller& by, std::uint64_t now = kNow) {
    const std::string hash = link_hash_of(next_link_++);
    auto made = link(*accounts_, by, hash, now);
    EXPECT_TRUE(made) << made.error().message;
    return hash;
  }

  // Builds a complete join for the given key. The body carries the name as typed, but the
  // signature covers its canonical form, so "  Phone " is sent with its spaces and signed as
  // "Phone". The service has to canonicalize before it verifies, or such a join would fail.
  api::AccountJoin join_request(const ClientDevice& joining, const std::string& link_hash,
                                std::string name = "Phone") {
    api::AccountJoin out{caller_.account_id, link_hash, name, api::Platform::iphone, joining.key.public_key_b64(), ""};
    // A name that has no canonical form is signed as it stands, so the bad-name cases still get a
    // complete request and fail on the name alone.
    const auto canonical = device::canonical_name(name).value_or(name);
    out.signature = joining.sign(
        device::account_join_message(kOrigin, out.account_id, link_hash, out.public_key, canonical));
    return out;
  }

  // The maker's signed "add" entry for the joining key at the list's next version.
  api::AccountConfirm confirm_request(const ClientDevice& joining, const std::string& link_hash,
                                      const std::string& name = "Phone") {
    auto entries = directory_->store()->with(
        [&](Connection& conn) { return entries_of(conn, "account_list", caller_.account_id); });
    EXPECT_TRUE(entries);
    // The list must not be empty, since `back()` is read here. A newest entry of version 1 gives
    // 2.
    const std::uint64_t version = entries->back().version + 1;
    // The signed message includes the stored hash of the entry before it, which ties the statement
    // to this exact state of the list. Any entry added later makes the statement stale.
    const std::string previous = directory_->store()->with([&](Connection& conn) {
      auto stmt = conn.prepare("SELECT hash FROM account_list WHERE account_id = ?1 AND version = ?2");
      stmt->bind(1, caller_.account_id).bind(2, static_cast<std::int64_t>(version - 1));
      (void)stmt->step();  // the entry exists: the list was just read
      return stmt->column_text(0);
    });
    // The entry names the link hash and the device name beside both keys, so `link_hash` and
    // `name` have to be those of the join that is being confirmed.
    const DeviceEntry entry{api::ListOp::add, joining.key.public_key(), maker_.key.public_key(), {}, link_hash, name};
    return {joining.key.public_key_b64(), version,
            maker_.sign(list_message(kOrigin, caller_.account_id, version, previous, entry))};
  }

  // Sends a call through `route` and `dispatch` without HTTP and without authentication: `by` is
  // taken as the signed-in device. An unknown path comes back as an error in the same form as a
  // refusal by the endpoint.
  RelayResult<Json> route_call(const char* method, const std::string& path, const std::string& body,
                               const AccountCaller& by, std::uint64_t now = kNow) {
    auto matched = route(method, path);
    if (!matched) return std::unexpected(matched.error());
    return dispatch(*accounts_, by, *matched, body, now);
  }

  ClientDevice maker_;
  AccountCaller caller_;
  // Static, so the numbers go on from test to test within one process. It has to stay below 100
  // and 999, which tests use for hashes that `fresh_link` has not registered.
  static inline int next_link_ = 0;
};

// Follows one device through all the steps: link, join, refused sign-in, listing, confirmation and
// first sign-in, each at a slightly later second.
TEST_F(AccountJoins, ANewDeviceJoinsThroughALinkAndSignsInOnceConfirmed) {
  ClientDevice phone;
  phone.account_id = caller_.account_id;
  const std::string hash = fresh_link(caller_);
  auto joined = join(*accounts_, api::compact(join_request(phone, hash, "  Phone ")), kNow + 1);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->confirmer.device_id, caller_.device_id);
  EXPECT_EQ(joined->device_list.size(), 1u);
  // The join ends with its link and gets no time of its own: it arrives at `kNow` + 1 and still
  // expires at `kNow` + 600.
  EXPECT_EQ(joined->expires_at, kNow + kLinkSeconds);
  // Until the confirmation the key gets no sign-in nonce, and the code tells a waiting join apart
  // from other refusals.
  EXPECT_EQ(challenge(*accounts_, {phone.account_id, phone.key.public_key_b64()}, kNow + 2).error().code,
            "join_pending");

  // The body is deliberately not JSON, which shows that this GET endpoint does not parse it.
  auto waiting = route_call("GET", "/v1/account/devices/pending", "not json", caller_, kNow + 2);
  ASSERT_TRUE(waiting) << waiting.error().message;
  ASSERT_EQ(waiting->size(), 1u);
  // The listing shows the canonical name, without the spaces that the join was sent with.
  EXPECT_EQ((*waiting)[0]["device_name"], "Phone");

  const auto c = confirm_request(phone, hash);
  const std::string body =
      Json{{"public_key", c.public_key}, {"version", c.version}, {"statement", c.statement}}.dump();
  auto added = route_call("POST", "/v1/account/devices/pending/" + std::to_string(joined->join_id) + "/confirm",
                          body, caller_, kNow + 3);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ((*added)["name"], "Phone");
  EXPECT_EQ((*added)["platform"], "iphone");
  // Being confirmed is not a sign-in, so the new device has no last-seen time yet.
  EXPECT_TRUE((*added)["last_seen_at"].is_null());

  // The same challenge that was refused at `kNow` + 2 now yields a nonce, because the confirmation
  // made the key a device of the account.
  auto nonce = challenge(*accounts_, {phone.account_id, phone.key.public_key_b64()}, kNow + 4);
  ASSERT_TRUE(nonce) << nonce.error().message;
  const std::string n = (*nonce)["nonce"];
  // The sign-in signature covers the origin, the account, the key and this nonce, so it has to be
  // made after the challenge.
  auto signed_in = token(*accounts_,
                         {phone.account_id, phone.key.public_key_b64(), n,
                          phone.sign(device::account_sign_in_message(kOrigin, phone.account_id,
                                                                     phone.key.public_key_b64(), n))},
                         kNow + 4);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
}

// A client that lost the answer may send the same bytes again, so a repeat has to find the
// existing join even though its link is already used.
TEST_F(AccountJoins, ARepeatedJoinAnswersTheSameJoinAndWritesNothing) {
  ClientDevice phone;
  const std::string body = api::compact(join_request(phone, fresh_link(caller_)));
  auto first = join(*accounts_, body, kNow);
  ASSERT_TRUE(first);
  // Counted after the first join, so that join's own audit row is part of the baseline.
  const auto audits = scalar("SELECT count(*) FROM audit");
  // Refusing in between shows that the repeat is matched whatever has become of the join; a repeat
  // that looked for waiting joins alone would fail here.
  ASSERT_TRUE(refuse(*accounts_, caller_, first->join_id, kNow));
  auto again = join(*accounts_, body, kNow + 1);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->join_id, first->join_id);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit"), audits + 1);  // the refusal's row only
}

TEST_F(AccountJoins, LinksAreBoundedAndNeverMadeTwice) {
  std::vector<std::string> hashes;
  // Three links fill `kOpenLinksPerDevice` exactly, so the next one is refused.
  for (int i = 0; i < 3; ++i) hashes.push_back(fresh_link(caller_));
  auto fourth = link(*accounts_, caller_, link_hash_of(100), kNow);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), (tovrel::Error{"account_limit", "This device has 3 open links. Wait until one ends."}));
  // At `kNow` + 600 the three links have just ended and free their places. The same hash is
  // accepted now, so the refused attempt did not record it.
  EXPECT_TRUE(link(*accounts_, caller_, link_hash_of(100), kNow + kLinkSeconds));
  // By `kNow` + 1200 the link with number 100 has ended too, so the limit plays no part: the old
  // hash is refused because an expired link is still remembered.
  EXPECT_EQ(link(*accounts_, caller_, hashes[0], kNow + 2 * kLinkSeconds).error(),
            (tovrel::Error{"conflict", "This link was made before. Make a new code."}));
  // The padded form has 44 characters. Accepting it would give one hash two spellings and let a
  // used link pass as a new one.
  const auto hash_rule = route_call("POST", "/v1/account/devices/link",
                                    Json{{"link_hash", hashes[0] + "="}}.dump(), caller_);
  EXPECT_EQ(hash_rule.error(), (tovrel::Error{"invalid_request", "The link hash is b64u of 32 bytes."}));
}

// Runs each faulty body against the same open link and checks the exact error, then joins with the
// correct body to show that no refusal used up the link.
TEST_F(AccountJoins, BadJoinsAreRefusedWithTheirSentenceAndChangeNothing) {
  ClientDevice phone;
  const std::string hash = fresh_link(caller_);
  const auto good = join_request(phone, hash);
  // This key belongs to a device of another account already, which is what the last case needs.
  ClientDevice used;
  make_account(used);
  struct Case {
    std::string body;
    tovrel::Error error;
  };
  // Changes a copy after it was signed. A malformed field is then refused for its form, and a
  // well-formed change reaches the signature check and fails there, since the signature covers the
  // old values.
  const auto with = [&](auto change) {
    auto r = good;
    change(r);
    return api::compact(r);
  };
  const std::string bad_name = "The device name is 1 to 64 bytes with no control character, and not \u201c-\u201d.";
  const std::string join_origin =
      "The signature is not one of the key over the join message of this Connect, "
      "https://connect.example. An app signs for the address it reaches the service by: set the app's "
      "TOVREL_CONNECT_URL to https://connect.example, or this service's public_url to the address the app uses.";
  // The cases also fix the order of the checks. Link hash 999 appears twice: put into a signed
  // body it fails on the signature, but signed correctly it gets as far as the link lookup and is
  // forbidden. The name of 65 letters is one byte over the limit.
  const Case cases[] = {
      {"{}", {"invalid_request", "The request body does not match the contract."}},
      {api::compact(join_request(phone, hash, "-")), {"invalid_request", bad_name}},
      {api::compact(join_request(phone, hash, "my\tphone")), {"invalid_request", bad_name}},
      {api::compact(join_request(phone, hash, std::string(65, 'p'))), {"invalid_request", bad_name}},
      {with([](auto& r) { r.link_hash += "A"; }), {"invalid_request", "The account id or the link hash is not valid."}},
      {with([](auto& r) { r.account_id = "acc_1"; }), {"invalid_request", "The account id or the link hash is not valid."}},
      {with([](auto& r) { r.public_key = "AAAA"; }), {"invalid_request", "The public key is not a P-256 key."}},
      {with([](auto& r) { r.signature = std::string(101, 'A'); }), {"invalid_request", "The signature is not valid."}},
      {with([](auto& r) { r.device_name = "Tablet"; }),
       {"other_origin", join_origin}},
      {with([&](auto& r) { r.link_hash = link_hash_of(999); }),
       {"other_origin", join_origin}},
      {api::compact(join_request(phone, link_hash_of(999))),
       {"forbidden", "The link is not valid, was used, or expired."}},
      {api::compact(join_request(used, hash)),
       {"conflict", "This key is or was a device of an account. Make a new key."}},
  };
  // Both counts are taken once before the loop, so a row written by any case would also show in
  // the cases after it.
  const auto joins = scalar("SELECT count(*) FROM account_join");
  const auto audits = scalar("SELECT count(*) FROM audit");
  for (const auto& c : cases) {
    auto refused = join(*accounts_, c.body, kNow);
    ASSERT_FALSE(refused) << c.body;
    EXPECT_EQ(refused.error(), c.error) << c.body;
    EXPECT_EQ(scalar("SELECT count(*) FROM account_join"), joins) << c.body;
    EXPECT_EQ(scalar("SELECT count(*) FROM audit"), audits) << c.body;
  }
  // The link stayed open through all of it.
  EXPECT_TRUE(join(*accounts_, api::compact(good), kNow));
}

// Keeps one join waiting while a second device is added, then tries wrong callers, keys,
// statements, ids and times on it before the maker finally refuses it.
TEST_F(AccountJoins, OnlyTheMakerDecidesAndOnlyWhileTheJoinWaits) {
  ClientDevice phone;
  const std::string hash = fresh_link(caller_);
  auto joined = join(*accounts_, api::compact(join_request(phone, hash)), kNow);
  ASSERT_TRUE(joined);
  // Signed before the tablet is added and kept on purpose: the tablet's entry takes this version,
  // which makes the statement stale for the checks below.
  const auto confirm_body = confirm_request(phone, hash);
  auto key = *device::decode_public_key(confirm_body.public_key);
  auto statement = *device::decode_b64(confirm_body.statement);

  // A second device of the account: it sees none of the maker's joins and decides none.
  ClientDevice tablet;
  const std::string tablet_link = fresh_link(caller_);
  auto tablet_join = join(*accounts_, api::compact(join_request(tablet, tablet_link, "Tablet")), kNow);
  ASSERT_TRUE(tablet_join);
  // `confirm_request` runs twice, for the statement and for the version. Both read the same list,
  // because the arguments are evaluated before `confirm` writes anything.
  auto added = confirm(*accounts_, caller_, tablet_join->join_id, tablet.key.public_key(),
                       *device::decode_b64(confirm_request(tablet, tablet_link, "Tablet").statement),
                       confirm_request(tablet, tablet_link, "Tablet").version, kNow);
  ASSERT_TRUE(added) << added.error().message;
  // The tablet as a signed-in device of the same account: being in the account is not enough,
  // since a join belongs to the device that made its link.
  const AccountCaller second{caller_.account_id, added->device_id, tablet.key.public_key()};
  EXPECT_TRUE(pending(*accounts_, second, kNow)->empty());
  EXPECT_EQ(refuse(*accounts_, second, joined->join_id, kNow).error(),
            (tovrel::Error{"forbidden", "Only the device that made the link confirms or refuses it."}));

  // The statement was signed for the list before the tablet joined: version and hash are stale.
  EXPECT_EQ(confirm(*accounts_, caller_, joined->join_id, key, statement, confirm_body.version, kNow).error().code,
            "conflict");
  // The statement is stale here as well, yet the answer names the key, so the key is compared
  // before the statement is judged.
  EXPECT_EQ(confirm(*accounts_, caller_, joined->join_id, tablet.key.public_key(), statement, 3, kNow).error(),
            (tovrel::Error{"conflict", "The pending join has another key. Nothing was added."}));
  EXPECT_EQ(confirm(*accounts_, caller_, 999999, key, statement, 3, kNow).error(),
            (tovrel::Error{"not_found", "No such join."}));
  // Signed again for the current list, so time is the one thing wrong in the next call. At exactly
  // `kNow` + 600 the join already counts as ended.
  const auto fresh = confirm_request(phone, hash);
  EXPECT_EQ(confirm(*accounts_, caller_, joined->join_id, key, *device::decode_b64(fresh.statement), fresh.version,
                    kNow + kLinkSeconds)
                .error(),
            (tovrel::Error{"conflict", "The join is not pending any more."}));
  // The late confirmation leaves the row in state 'pending'. Expiry is judged from the time of the
  // call, which is why the refusal below, made at `kNow`, still finds a waiting join.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_join WHERE id = " + std::to_string(joined->join_id) +
                   " AND state = 'pending'"),
            1);

  // This endpoint takes no fields but still demands a JSON object: an empty body is refused and
  // `{}` is accepted.
  auto refuse_path = "/v1/account/devices/pending/" + std::to_string(joined->join_id) + "/refuse";
  EXPECT_EQ(route_call("POST", refuse_path, "", caller_).error().message,
            "The request body does not match the contract.");
  EXPECT_TRUE(route_call("POST", refuse_path, "{}", caller_));
  // A decision is final, so a second refusal is told that the join no longer waits.
  EXPECT_EQ(route_call("POST", refuse_path, "{}", caller_).error().message, "The join is not pending any more.");
}

// The new device has no sign-in yet, so it proves its right to withdraw by a signature of the
// joining key over a message of its own.
TEST_F(AccountJoins, TheJoiningDeviceMayWithdrawItsWaitingJoin) {
  ClientDevice phone;
  const std::string hash = fresh_link(caller_);
  auto joined = join(*accounts_, api::compact(join_request(phone, hash)), kNow);
  ASSERT_TRUE(joined);
  api::AccountJoinCancel cancel{caller_.account_id, hash, phone.key.public_key_b64(), ""};
  // The signature is a parameter so that the same fields can be sent first with a wrong one and
  // then with the right one.
  const auto body = [&](const std::string& signature) {
    return Json{{"account_id", cancel.account_id}, {"link_hash", cancel.link_hash}, {"public_key", cancel.public_key},
                {"signature", signature}}
        .dump();
  };
  // This signature comes from another key and covers another message. The failed try must leave
  // the join waiting for the valid one below.
  EXPECT_EQ(join_cancel(*accounts_, body(maker_.sign(tovrel::crypto::view("x"))), kNow).error().message,
            "The signature is not one of the key over the join-cancel message of this Connect, https://connect.example. "
            "An app signs for the address it reaches the service by: set the app's TOVREL_CONNECT_URL to "
            "https://connect.example, or this service's public_url to the address the app uses.");
  const std::string signature =
      phone.sign(device::account_join_cancel_message(kOrigin, cancel.account_id, hash, cancel.public_key));
  // Sent 5 seconds after the link ended: unlike a confirmation, a withdrawal is still accepted
  // then.
  auto cancelled = join_cancel(*accounts_, body(signature), kNow + kLinkSeconds + 5);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled->join_id, joined->join_id);
  // The join was withdrawn by the call before, so even at a time within the link's life there is
  // nothing left to cancel.
  EXPECT_EQ(join_cancel(*accounts_, body(signature), kNow).error(),
            (tovrel::Error{"forbidden", "There is no such pending join."}));
}

// Checks method and path against the whole route value, including the access kind, the join number
// and the store id. Join, its cancel and recovery are edge routes, because their callers have no
// signed-in device.
TEST(AccountDeviceRoutes, CarryTheJoinNumberOfTheirPath) {
  struct Case {
    const char* method;
    const char* path;
    // Empty means that the path must be refused as not found.
    std::optional<AccountRoute> want;
  };
  // 18446744073709551615 is the largest 64-bit number and is taken whole; one more has to be
  // refused, not wrapped to 0, which would address another join. Trailing letters as in 7a are
  // refused too. Routes without a number carry 0.
  const Case cases[] = {
      {"POST", "/v1/account/devices/join", AccountRoute{Access::edge, AccountEndpoint::join, 0, {}, {}}},
      {"POST", "/v1/account/devices/join/cancel", AccountRoute{Access::edge, AccountEndpoint::join_cancel, 0, {}, {}}},
      {"POST", "/v1/account/devices/link", AccountRoute{Access::account_device, AccountEndpoint::link, 0, {}, {}}},
      {"GET", "/v1/account/devices/pending", AccountRoute{Access::account_device, AccountEndpoint::pending, 0, {}, {}}},
      {"POST", "/v1/account/devices/pending/18446744073709551615/confirm",
       AccountRoute{Access::account_device, AccountEndpoint::confirm, 18446744073709551615ULL, {}, {}}},
      {"POST", "/v1/account/devices/pending/7/refuse", AccountRoute{Access::account_device, AccountEndpoint::refuse, 7, {}, {}}},
      {"POST", "/v1/account/devices/pending/18446744073709551616/confirm", std::nullopt},
      {"POST", "/v1/account/devices/pending/7a/refuse", std::nullopt},
      {"POST", "/v1/account/devices/pending/7/other", std::nullopt},
      {"GET", "/v1/account", AccountRoute{Access::account_device, AccountEndpoint::view, 0, {}, {}}},
      {"DELETE", "/v1/account", AccountRoute{Access::account_device, AccountEndpoint::delete_account, 0, {}, {}}},
      {"POST", "/v1/account/recovery", AccountRoute{Access::account_device, AccountEndpoint::recovery_rotate, 0, {}, {}}},
      {"POST", "/v1/account/recover", AccountRoute{Access::edge, AccountEndpoint::recover, 0, {}, {}}},
      {"GET", "/v1/account/vaults", AccountRoute{Access::account_device, AccountEndpoint::vaults_list, 0, {}, {}}},
      {"DELETE", "/v1/account/vaults/t_abcdefgh23",
       AccountRoute{Access::account_device, AccountEndpoint::vault_delete, 0, {}, "t_abcdefgh23"}},
      {"POST", "/v1/account/vaults/t_abcdefgh23/devices",
       AccountRoute{Access::account_device, AccountEndpoint::vault_device_add, 0, {}, "t_abcdefgh23"}},
      {"DELETE", "/v1/account/vaults/t_abcdefgh1", std::nullopt},
      {"POST", "/v1/account/vaults/t_abcdefgh23/other", std::nullopt},
  };
  for (const auto& c : cases) {
    auto matched = route(c.method, c.path);
    if (c.want) {
      // Has to be an ASSERT, since the next line dereferences the result.
      ASSERT_TRUE(matched) << c.path;
      EXPECT_EQ(*matched, *c.want) << c.path;
    } else {
      ASSERT_FALSE(matched) << c.path;
      EXPECT_EQ(matched.error(), (tovrel::Error{"not_found", "No such path."})) << c.path;
    }
  }
}

}  // namespace
}  // namespace tovrel_relay::server::account
