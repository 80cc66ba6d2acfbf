/*
 * Drives the removal of an account device through the same route and dispatch calls a request
 * takes, then reads the tables to see what changed. The fixture sets up one account with two
 * devices; each test signs the next remove entry, sends it, and compares the answer and the rows
 * with what should hold. Removals run at kNow + 10, so sign-ins at kNow come before them and
 * checks from kNow + 11 come after. The tests cover a removal by the other device, refused
 * removals, and a device that removes itself.
 */
#include "relay/account_service/revoke.hpp"

#include "relay/account_service/accounts_test_support.hpp"
#include "relay/account_service/edge.hpp"
#include "relay/account_service/sign_in.hpp"

namespace tovrel_relay::server::account {
namespace {

using testing::AccountsTest;
using testing::ClientDevice;
using testing::kNow;
using testing::kOrigin;
using tovrel::json::Json;

class AccountRevoke : public AccountsTest {
 protected:
  // The order matters: the phone can be added only by a caller of an existing account, so the
  // laptop makes the account first.
  void SetUp() override {
    AccountsTest::SetUp();
    const auto made = make_account(laptop_);
    laptop_caller_ = {made.account_id, made.device_id, laptop_.key.public_key()};
    phone_caller_ = add_device(laptop_caller_, laptop_, phone_);
  }

  // Runs the whole sign-in: takes a challenge, signs its nonce with the device key, and trades the
  // signature for a token. The error of whichever step refused is handed back as it is, so a test
  // can tell device_removed from unauthenticated.
  RelayResult<std::string> sign_in(const ClientDevice& device, std::uint64_t now = kNow) {
    auto answer = challenge(*accounts_, {device.account_id, device.key.public_key_b64()}, now);
    if (!answer) return std::unexpected(answer.error());
    const std::string nonce = (*answer)["nonce"];
    auto granted = token(*accounts_,
                         {device.account_id, device.key.public_key_b64(), nonce,
                          device.sign(device::account_sign_in_message(kOrigin, device.account_id,
                                                                      device.key.public_key_b64(), nonce))},
                         now);
    if (!granted) return std::unexpected(granted.error());
    return Json::parse(granted->view())["token"].get<std::string>();
  }

  // Goes through route and dispatch instead of calling revoke itself, so the path match and the
  // parsing of the JSON body are tested too. The fixed time kNow + 10 is what the expiry checks
  // below compare with.
  RelayResult<Json> delete_call(const AccountCaller& by, const std::string& device_id, std::uint64_t version,
                                const Bytes& statement) {
    auto matched = route("DELETE", "/v1/account/devices/" + device_id);
    if (!matched) return std::unexpected(matched.error());
    const std::string body = Json{{"version", version}, {"statement", device::encode_b64(statement)}}.dump();
    return dispatch(*accounts_, by, *matched, body, kNow + 10);
  }

  // Starts with a space and already holds the WHERE, so a caller adds further conditions with AND.
  std::string where_phone() const { return " WHERE id = '" + phone_caller_.device_id + "'"; }

  ClientDevice laptop_;
  ClientDevice phone_;
  AccountCaller laptop_caller_;
  AccountCaller phone_caller_;
};

// Sets up each thing the phone could still act through before removing it: a token, a store place,
// an unused link and a used link with a waiting join. The checks after the removal then take them
// one by one.
TEST_F(AccountRevoke, ARemovedDeviceIsRetiredEverywhere) {
  auto phone_token = sign_in(phone_);
  ASSERT_TRUE(phone_token) << phone_token.error().message;
  // The place is written straight into the table, without making a real store; this single row is
  // the 1 expected in removed_from_stores.
  ASSERT_TRUE(exec("INSERT INTO account_store_device (team_id, device_id, account_id, store_device, added_at) VALUES "
                   "('t_abcdefgh23', '" + phone_caller_.device_id + "', '" + phone_caller_.account_id + "', 4, 1)"));
  // The phone made two links: one a join used and waits on, one still unused.
  ASSERT_TRUE(link(*accounts_, phone_caller_, std::string(43, 'u'), kNow));
  ClientDevice tablet;
  tablet.account_id = phone_caller_.account_id;
  const std::string used = device::encode_b64(tovrel::crypto::sha256(tovrel::crypto::view("phone's link")));
  ASSERT_TRUE(link(*accounts_, phone_caller_, used, kNow));
  api::AccountJoin waiting{tablet.account_id, used, "Tablet", api::Platform::mac, tablet.key.public_key_b64(), ""};
  // Signed last, because the message covers the public key and device name already put into the
  // join.
  waiting.signature = tablet.sign(
      device::account_join_message(kOrigin, tablet.account_id, used, waiting.public_key, waiting.device_name));
  ASSERT_TRUE(join(*accounts_, api::compact(waiting), kNow));

  const auto [version, statement] = next_statement(laptop_, api::ListOp::remove, phone_.key.public_key());
  auto removed = delete_call(laptop_caller_, phone_caller_.device_id, version, statement);
  ASSERT_TRUE(removed) << removed.error().code << removed.error().message;
  EXPECT_EQ(*removed, (Json{{"device_id", phone_caller_.device_id}, {"removed_from_stores", 1}}));

  EXPECT_EQ(authenticate(*accounts_, *phone_token, kNow + 11).error().code, "unauthenticated");
  // The removed key still gets a challenge, since the account knows it; the refusal comes from the
  // token step, after the signature proved the key.
  EXPECT_EQ(sign_in(phone_, kNow + 12).error(),
            (tovrel::Error{"device_removed", "This device was removed from its Tovrel Connect account."}));
  // The place has moved: one row waits in the removal queue and the device row is gone.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_store_removal WHERE device_id = '" + phone_caller_.device_id + "'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM account_store_device WHERE device_id = '" + phone_caller_.device_id + "'"), 0);
  // The join that waited on the phone's link is closed at the time of the removal, kNow + 10.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_join WHERE state = 'expired' AND decided_at = " +
                   std::to_string(kNow + 10) + " AND link_id = (SELECT id FROM account_link WHERE link_hash = '" +
                   used + "')"),
            1);
  // The unused link is cut short to the moment of removal, so no later join can take it.
  EXPECT_EQ(scalar("SELECT expires_at FROM account_link WHERE link_hash = '" + std::string(43, 'u') + "'"),
            static_cast<std::int64_t>(kNow + 10));
  // The used link keeps its first expiry; its waiting join was what had to be ended.
  EXPECT_EQ(scalar("SELECT expires_at FROM account_link WHERE link_hash = '" + used + "'"),
            static_cast<std::int64_t>(kNow + kLinkSeconds));
  EXPECT_EQ(scalar("SELECT count(*) FROM brain_event WHERE kind = 'revoke' AND subject = '" + phone_caller_.device_id +
                   "'"),
            1);

  // Its key never serves again, and it is no device to remove twice.
  const std::string fresh = device::encode_b64(tovrel::crypto::sha256(tovrel::crypto::view("after the removal")));
  // The laptop makes a new link so that the refusal below is due to the key and not to a dead
  // link.
  ASSERT_TRUE(link(*accounts_, laptop_caller_, fresh, kNow + 20));
  api::AccountJoin rejoin{phone_.account_id, fresh, "Phone", api::Platform::iphone, phone_.key.public_key_b64(), ""};
  rejoin.signature = phone_.sign(
      device::account_join_message(kOrigin, rejoin.account_id, fresh, rejoin.public_key, rejoin.device_name));
  EXPECT_EQ(join(*accounts_, api::compact(rejoin), kNow + 20).error(),
            (tovrel::Error{"conflict", "This key is or was a device of an account. Make a new key."}));
  // The old statement does not fit version + 1 either, yet the answer is not_found: the device is
  // looked up before the version and signature are judged.
  EXPECT_EQ(delete_call(laptop_caller_, phone_caller_.device_id, version + 1, statement).error(),
            (tovrel::Error{"not_found", "No such device."}));
}

TEST_F(AccountRevoke, RefusedRemovalsChangeNothing) {
  ClientDevice other;
  const auto made = make_account(other);
  // A version and statement that would succeed for the phone; each case below spoils one part, so
  // its error can come from that part alone.
  const auto [version, statement] = next_statement(laptop_, api::ListOp::remove, phone_.key.public_key());
  // A well-formed signature by the right key over the wrong text, which reaches the verification
  // instead of failing on its form.
  const Bytes stale = *laptop_.key.sign(tovrel::crypto::view("another list"));
  struct Case {
    const char* what;
    std::string device_id;
    std::uint64_t version;
    Bytes statement;
    tovrel::Error error;
  };
  const Case cases[] = {
      {"a device of another account", made.device_id, version, statement, {"not_found", "No such device."}},
      {"an unknown device", "dev_aaaaaaaaaa", version, statement, {"not_found", "No such device."}},
      {"a wrong signature", phone_caller_.device_id, version, stale,
       {"invalid_request",
        "The statement is not the signature of this device over the next entry of the device list. Nothing changed."}},
      {"a stale version", phone_caller_.device_id, version - 1, statement,
       {"conflict", "The device list changed. Read the account again and sign the new version."}},
  };
  // Counted after the setup, so that any list entry or audit row left by a refused call shows as a
  // difference.
  const auto rows = scalar("SELECT count(*) FROM account_list");
  const auto audits = scalar("SELECT count(*) FROM audit");
  for (const auto& c : cases) {
    auto refused = delete_call(laptop_caller_, c.device_id, c.version, c.statement);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
    EXPECT_EQ(scalar("SELECT count(*) FROM account_device" + where_phone() + " AND revoked_at IS NULL"), 1) << c.what;
    EXPECT_EQ(scalar("SELECT count(*) FROM account_list"), rows) << c.what;
    EXPECT_EQ(scalar("SELECT count(*) FROM audit"), audits) << c.what;
  }
  // A statement of 73 bytes gets a message of its own, apart from that of a signature that does
  // not verify.
  EXPECT_EQ(delete_call(laptop_caller_, phone_caller_.device_id, version, Bytes(73, 1)).error().message,
            "The statement is not valid.");
}

// Caller, signer and target are all the phone. The removal ends its own token, while the laptop
// can still sign in.
TEST_F(AccountRevoke, ADeviceMayRemoveItself) {
  auto phone_token = sign_in(phone_);
  ASSERT_TRUE(phone_token);
  const auto [version, statement] = next_statement(phone_, api::ListOp::remove, phone_.key.public_key());
  ASSERT_TRUE(delete_call(phone_caller_, phone_caller_.device_id, version, statement));
  EXPECT_EQ(authenticate(*accounts_, *phone_token, kNow + 11).error().code, "unauthenticated");
  EXPECT_TRUE(sign_in(laptop_, kNow + 12));
}

}  // namespace
}  // namespace tovrel_relay::server::account
