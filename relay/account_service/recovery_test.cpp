/*
 * Exercises account recovery from both ends: whole requests run against accounts of a hub-backed
 * fixture, and the failure counter run alone. The account tests make an account, bring it to a
 * state that allows or forbids recovery, build a signed request with the fixture's helpers and
 * pass it on as body text. They then compare the exact error and a one-string snapshot of the
 * account's rows, so a refusal that changed something shows up as a different string. Time is an
 * argument everywhere, so windows of an hour or of fourteen days are crossed by adding seconds to
 * `kNow` and not by waiting.
 */
#include "relay/account_service/recovery.hpp"

#include <gtest/gtest.h>

#include "relay/account_service/hub_accounts_test_support.hpp"
#include "relay/account_service/revoke.hpp"
#include "relay/account_service/sign_in.hpp"

namespace tovrel_relay::server::account {
namespace {

using testing::ClientDevice;
using testing::kNow;
using testing::kOrigin;

constexpr std::string_view kCode = "the recovery code";  // the code ClientDevice's accounts are made with
constexpr std::string_view kNextCode = "the next recovery code";

// Builds and sends recoveries for the tests below. Requests go out without a network prefix, so
// the limits met through this fixture are those per account; the count per network is tested on
// RecoveryState directly.
class AccountRecovery : public testing::HubAccountsTest {
 protected:
  // `fresh` takes the account back with `code`, naming `next_code` as the new one.
  static api::AccountRecover recover_request(const std::string& account_id, ClientDevice& fresh,
                                             std::string_view code = kCode, std::string_view next_code = kNextCode) {
    // The passed device is changed: from here on it belongs to the named account, whether or not
    // the recovery is later accepted.
    fresh.account_id = account_id;
    // The same code gives the same key again, which is how `kCode` yields the key that the account
    // was made with. Both results are dereferenced unchecked, so a test may only pass codes that
    // from_code accepts.
    const auto current = *device::RecoveryKey::from_code(tovrel::crypto::view(code));
    const auto next = *device::RecoveryKey::from_code(tovrel::crypto::view(next_code));
    api::AccountRecover out;
    out.account_id = account_id;
    out.device_name = "New laptop";
    out.platform = api::Platform::linux_machine;
    out.public_key = fresh.key.public_key_b64();
    out.recovery_key = next.public_key_b64();
    // One message is signed twice, by the new device key and by the current recovery key. It binds
    // the address, the account, the new device key and the next recovery key, but not the device
    // name; that is covered only by the list statement below.
    const auto message = device::account_recover_message(kOrigin, account_id, out.public_key, out.recovery_key);
    out.signature = fresh.sign(message);
    out.recovery_signature = device::encode_b64(current.sign(message));
    // The new list starts with an entry in which the fresh key is both the device added and the
    // signer. The name here must equal `device_name` above, or the statement no longer fits the
    // request.
    const DeviceEntry root{api::ListOp::root, fresh.key.public_key(), fresh.key.public_key(), {}, std::nullopt,
                           "New laptop"};
    // Version 1, whatever version the old list had reached: a recovery begins a new list and does
    // not continue the old one.
    out.statement = fresh.sign(list_message(kOrigin, account_id, 1, std::nullopt, root));
    return out;
  }

  // An account whose only device made a store and then removed itself.
  AccountCaller lost_account(ClientDevice& laptop, ids::TeamId store) {
    // The device may remove itself because revoke asks only that target and caller share an
    // account. Removal leaves the store in place, so the account ends with no live device and one
    // store for the recovery to delete.
    const auto caller = owner(laptop);
    EXPECT_TRUE(make_store(*accounts_, caller, create_request(laptop, store), kNow));
    // Version and statement belong together and to the list as it stands now, so they are taken
    // right before the removal that uses them.
    const auto [version, statement] = next_statement(laptop, api::ListOp::remove, laptop.key.public_key());
    EXPECT_TRUE(revoke(*accounts_, caller, caller.device_id, statement, version, kNow));
    return caller;
  }

  // Sends the request as compact JSON text. Passing the same request twice therefore gives the
  // same body, which the repeated answer depends on.
  RelayResult<api::AccountRecovered> recover_with(const api::AccountRecover& request, std::uint64_t now = kNow) {
    return recover(*accounts_, api::compact(request), std::nullopt, now);
  }

  // What a refused recovery leaves as it was.
  std::string account_state(const std::string& account_id) {
    const std::string where = " WHERE account_id = '" + account_id + "'";
    // Joins the unrevoked devices, the stores, the highest list version, a 1 while the account was
    // never recovered, and the footprint. An account from lost_account starts with "0/", since its
    // one device is revoked.
    return std::to_string(scalar("SELECT count(*) FROM account_device" + where + " AND revoked_at IS NULL")) + "/" +
           std::to_string(scalar("SELECT count(*) FROM team" + where)) + "/" +
           std::to_string(scalar("SELECT max(version) FROM account_list" + where)) + "/" +
           std::to_string(scalar("SELECT count(*) FROM account WHERE id = '" + account_id +
                                 "' AND recovered_at IS NULL")) +
           "/" + footprint(account_id);
  }
};

// Follows one account through two recoveries, with the new device removing itself in between. The
// steps depend on each other: the second recovery needs both the code set by the first and an
// account without a live device.
TEST_F(AccountRecovery, TheRecoveryCodeGivesANewDeviceAListFromItsRootAndDeletesTheStores) {
  ClientDevice laptop;
  const auto store = fresh_store_id();
  const auto lost = lost_account(laptop, store);
  ClientDevice fresh;
  const auto request = recover_request(lost.account_id, fresh);

  auto recovered = recover_with(request);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(recovered->account_id, lost.account_id);
  EXPECT_EQ(recovered->deleted_stores, 1u);
  // The store must be gone from the hub's memory as well as from the disk, so both are checked.
  EXPECT_FALSE(hub().team(store));
  EXPECT_FALSE(std::filesystem::exists(hub().config().team_path(store)));
  EXPECT_EQ(head_of(lost.account_id).first, 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM account_list_reset WHERE account_id = '" + lost.account_id + "'"), 3);

  // The identical request answers the same; the old code is spent and the new one is the key.
  auto again = recover_with(request, kNow + 10);
  ASSERT_TRUE(again);
  // The whole answer is compared, device id included, so the repeat at ten seconds, well within
  // the 600 allowed, cannot have made a second device.
  EXPECT_EQ(api::to_value(*again), api::to_value(*recovered));
  ClientDevice later;
  // This request is signed with `kCode`, which the first recovery replaced. The fresh device is
  // live at this point, yet the refusal names the signature and not the device: the recovery key
  // is checked first.
  EXPECT_EQ(recover_with(recover_request(lost.account_id, later)).error().message,
            "The recovery key did not sign this for this account.");
  // The caller is put together from the recovery's own answer, so the test needs no sign-in for
  // the new device.
  const AccountCaller now_device{lost.account_id, recovered->device_id, fresh.key.public_key()};
  const auto [version, statement] = next_statement(fresh, api::ListOp::remove, fresh.key.public_key());
  // Without this removal the fresh device would count as live for fourteen days, and the next
  // recovery would be refused even with the right code.
  ASSERT_TRUE(revoke(*accounts_, now_device, now_device.device_id, statement, version, kNow + 20));
  EXPECT_TRUE(recover_with(recover_request(lost.account_id, later, kNextCode, "a third code"), kNow + 30));
}

// Sends requests that are each wrong in one respect and checks message, unchanged rows and whether
// the try was counted, then uses up the rest of the account's limit to prove the count exact.
TEST_F(AccountRecovery, RefusedRecoveriesChangeNothingAndWrongCodesAreCounted) {
  ClientDevice laptop;
  const auto lost = lost_account(laptop, fresh_store_id());
  ClientDevice live;
  const auto kept = owner(live);
  ClientDevice fresh;
  const std::string wrong = "The recovery key did not sign this for this account.";
  struct Case {
    std::string label;
    api::AccountRecover request;
    std::string message;
    // True where the refusal must use up one of the account's tries in the hour.
    bool counted = false;
  };
  std::vector<Case> cases;
  // Each case starts from a request that would succeed and changes one thing, so the refusal can
  // be put down to that change.
  const auto with = [&](std::string label, auto change, std::string message, bool counted) {
    auto request = recover_request(lost.account_id, fresh);
    change(request);
    cases.push_back({std::move(label), std::move(request), std::move(message), counted});
  };
  // The device signature stays valid; only the recovery signature comes from another key.
  with("wrong code", [&](auto& r) { r = recover_request(lost.account_id, fresh, "a guessed code"); }, wrong, true);
  // A signature that cannot be decoded is answered and counted just like one by a wrong key.
  with("recovery signature not base64url", [](auto& r) { r.recovery_signature = "%%%"; }, wrong, true);
  // The answer is the same as for a wrong code, but nothing is counted.
  with("malformed account id", [](auto& r) { r.account_id = "acc_UPPER"; }, wrong, false);
  // The message is the right one, but `live` signs it while the request still names the key of
  // `fresh`.
  with("device signature of another key",
       [&](auto& r) { r.signature = live.sign(device::account_recover_message(kOrigin, r.account_id, r.public_key,
                                                                              r.recovery_key)); },
       "The signature is not one of the key over the recover message of this Connect, https://connect.example. An app "
       "signs for the address it reaches the service by: set the app's TOVREL_CONNECT_URL to https://connect.example, "
       "or this service's public_url to the address the app uses.",
       false);
  // The name is changed after signing. Both signatures over the recover message still hold, as it
  // has no name in it, so the refusal comes from the list statement.
  with("root entry of another name", [&](auto& r) { r.device_name = "Other"; },
       "The statement is not the signature of the key over the root entry of the device list. Nothing was made.",
       false);
  // The laptop's key was removed earlier, and a removed key may not come back as a new device.
  with("new key of a device that was", [&](auto& r) { r = recover_request(lost.account_id, laptop); },
       "This key is or was a device of an account. Make a new key.", false);
  // The holder of the right code is told which device still holds the account.
  with("an account with a live device", [&](auto& r) { r = recover_request(kept.account_id, fresh); },
       "This account still has a live device: \"Laptop\" last signed in on 2027-01-15 UTC. A device counts as live "
       "until it is removed or has not signed in for 14 days, so this recovery code works from 2027-01-29 UTC, or at "
       "once after that device is removed on another device of the account. Nothing changed.",
       false);

  // Both accounts are watched, because the live-device case aims at `kept` and the others do not.
  const std::string before = account_state(lost.account_id);
  const std::string kept_before = account_state(kept.account_id);
  std::size_t counted = 0;
  for (const auto& c : cases) {
    auto refused = recover_with(c.request);
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(refused.error().message, c.message) << c.label;
    EXPECT_EQ(account_state(lost.account_id), before) << c.label;
    EXPECT_EQ(account_state(kept.account_id), kept_before) << c.label;
    // Reaches 2 after the loop: the wrong code and the undecodable signature.
    counted += c.counted ? 1 : 0;
  }
  // Two wrong codes so far: three more fill the hour, and the sixth is held back...
  for (; counted < kRecoveryFailuresPerAccount; ++counted) {
    EXPECT_EQ(recover_with(recover_request(lost.account_id, fresh, "a guess")).error().message, wrong);
  }
  // This also checks the flags above for the lost account: had an uncounted refusal been counted,
  // the limit would have come one guess early, and had a counted one been missed, this try would
  // still be plain wrong.
  const auto limited = recover_with(recover_request(lost.account_id, fresh, "a guess"));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(),
            (tovrel::Error{"rate_limited", "Too many recovery tries for this account. Try again in an hour."}));
  // ...while the right code still works within that hour, and a wrong one an hour later is plain wrong again.
  EXPECT_TRUE(recover_with(recover_request(lost.account_id, fresh), kNow + 60));
  // The failures were made at `kNow`, so at exactly one window later they no longer count.
  EXPECT_EQ(recover_with(recover_request(lost.account_id, fresh, "a guess"), kNow + kRecoveryWindowSeconds).error().message,
            wrong);
}

// Moves the sign-in time and the time of the recovery to find out when a device stops holding its
// account.
TEST_F(AccountRecovery, ADeviceHoldsTheAccountUntilItHasNotSignedInForFourteenDays) {
  constexpr std::uint64_t kADay = 86400;
  ClientDevice mac;
  const auto held = owner(mac);  // its "Laptop" was made at kNow, 2027-01-15
  // The sign-in time is written straight into the row, so the test can pick it to the second.
  const std::string seen_on = "UPDATE account_device SET last_seen_at = ";
  const std::string of_mac = " WHERE id = '" + held.device_id + "'";
  const std::string live_since_made =
      "This account still has a live device: \"Laptop\" last signed in on 2027-01-15 UTC. A device counts as live "
      "until it is removed or has not signed in for 14 days, so this recovery code works from 2027-01-29 UTC, or at "
      "once after that device is removed on another device of the account. Nothing changed.";
  // Three days after the 15th is the 18th, and fourteen days on from there is 1 February.
  const std::string live_since_sign_in =
      "This account still has a live device: \"Laptop\" last signed in on 2027-01-18 UTC. A device counts as live "
      "until it is removed or has not signed in for 14 days, so this recovery code works from 2027-02-01 UTC, or at "
      "once after that device is removed on another device of the account. Nothing changed.";
  struct Case {
    std::string label;
    std::optional<std::uint64_t> last_seen;  // none: it never signed in after it was made
    std::uint64_t at;
    std::string refusal;  // empty: recovered
  };
  // The first two rows count from when the device was made, the others from its last sign-in. The
  // last row asks at 17 days less a second, which is 1209599 seconds after a sign-in on day 3, one
  // short of the limit of 1209600.
  const Case cases[] = {
      {"never signed in, made today", std::nullopt, kNow + 3600, live_since_made},
      {"never signed in, made 13 days ago", std::nullopt, kNow + 13 * kADay, live_since_made},
      {"signed in today", kNow + 3 * kADay, kNow + 3 * kADay + 3600, live_since_sign_in},
      {"signed in a second less than 14 days ago", kNow + 3 * kADay, kNow + 17 * kADay - 1, live_since_sign_in},
  };
  const std::string before = account_state(held.account_id);
  for (const auto& c : cases) {
    ASSERT_TRUE(exec(seen_on + (c.last_seen ? std::to_string(*c.last_seen) : "NULL") + of_mac)) << c.label;
    // A new key each round, while the account and its code stay the same. The wrong guess at the
    // end of each round adds up to four in the whole loop, below the account's limit of five.
    ClientDevice fresh;
    const auto refused = recover_with(recover_request(held.account_id, fresh), c.at);
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(refused.error(), (tovrel::Error{"device_live", c.refusal})) << c.label;
    EXPECT_EQ(account_state(held.account_id), before) << c.label;
    // A wrong code learns nothing of the account's devices.
    EXPECT_EQ(recover_with(recover_request(held.account_id, fresh, "a guessed code"), c.at).error().message,
              "The recovery key did not sign this for this account.")
        << c.label;
  }
  // Last seen 15 days ago: the Mac is lost, and the code gives the account to a new one.
  ASSERT_TRUE(exec(seen_on + std::to_string(kNow + 3 * kADay) + of_mac));
  ClientDevice fresh;
  // Day 18 is fifteen days after the sign-in on day 3, past the limit. The old device was never
  // removed, so the recovery itself has to retire it.
  auto recovered = recover_with(recover_request(held.account_id, fresh), kNow + 18 * kADay);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(recovered->account_id, held.account_id);
  // The lost Mac does not keep the account its code took back.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_device WHERE revoked_at IS NULL AND id = '" + held.device_id + "'"), 0);
  // With the old device retired, the one left is the device that recovered.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_device WHERE revoked_at IS NULL AND account_id = '" +
                   held.account_id + "'"),
            1);
}

// Makes the database fail in the middle of a recovery and checks that rows, hub and store file are
// as before, then recovers with the same code.
TEST_F(AccountRecovery, ARecoveryWhoseTransactionFailsDeletesNoStore) {
  ClientDevice laptop;
  const auto store = fresh_store_id();
  const auto lost = lost_account(laptop, store);
  const std::string before = account_state(lost.account_id);
  // Fails the insert of the new device, for this account only. SQLite keeps a TEMP trigger to the
  // connection that made it, so the fault fires only if exec and the recovery use the same one.
  ASSERT_TRUE(exec("CREATE TEMP TRIGGER recovery_fault BEFORE INSERT ON account_device WHEN NEW.account_id = '" +
                   lost.account_id + "' BEGIN SELECT RAISE(ABORT, 'the disk failed'); END"));
  ClientDevice fresh;
  const auto request = recover_with(recover_request(lost.account_id, fresh));
  // Dropped before the result is asserted, since a failed assertion would leave the test with the
  // trigger still in place; the retry below needs it gone too.
  ASSERT_TRUE(exec("DROP TRIGGER recovery_fault"));
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().code, "relay_error");
  EXPECT_EQ(account_state(lost.account_id), before);
  // The rows alone would not show a store deleted too early, so the hub and the file are asked as
  // well.
  ASSERT_TRUE(hub().team(store));
  EXPECT_TRUE(std::filesystem::exists(hub().config().team_path(store)));

  ClientDevice retry;
  // The old code still works because the failed recovery did not replace the key, and the count of
  // 1 shows that the store was still there to delete.
  auto recovered = recover_with(recover_request(lost.account_id, retry));
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(recovered->deleted_stores, 1u);
}

// Tests the counter by itself, with account ids and network hashes that need no account behind
// them. Each limit is reached while the others stay out of reach, so it is clear which one
// refuses.
TEST(RecoveryFailures, CountPerAccountAndPerNetworkWithinTheHour) {
  RecoveryState state;
  const KeyHash home = tovrel::crypto::sha256(tovrel::crypto::view("home network"));
  const KeyHash office = tovrel::crypto::sha256(tovrel::crypto::view("office network"));
  const tovrel::Error limited{"rate_limited", "Too many recovery tries for this account. Try again in an hour."};
  // Twenty wrong codes from one network, each for another account, close that network.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(state.fail("acc_guess" + std::to_string(i), home, kNow));
  // This account has no failure yet, so the refusal can only come from the network's twenty.
  EXPECT_EQ(state.fail("acc_another", home, kNow).error(), limited);
  EXPECT_TRUE(state.fail("acc_another", office, kNow)) << "another network still counts on";
  // Five for one account close it to a sixth, from every network.
  for (std::uint64_t i = 0; i < kRecoveryFailuresPerAccount; ++i) ASSERT_TRUE(state.fail("acc_target", office, kNow));
  // The office network has six failures by now, far from twenty, so here it is the account's five
  // that refuse.
  EXPECT_EQ(state.fail("acc_target", office, kNow).error(), limited);
  EXPECT_TRUE(state.fail("acc_target", office, kNow + kRecoveryWindowSeconds)) << "an hour after the first";
  EXPECT_TRUE(state.fail("acc_another", home, kNow + kRecoveryWindowSeconds));

  // A new state, filled with a different account and network each time, so no single limit is
  // reached before the tables are full.
  RecoveryState full;
  for (std::size_t i = 0; i < kRecoveryEntries; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(full.fail("acc_" + n, tovrel::crypto::sha256(tovrel::crypto::view("network " + n)), kNow));
  }
  // Newcomer and network are both unknown to the full tables. The error is "busy" and not
  // "rate_limited", as neither has failed too often.
  EXPECT_EQ(full.fail("acc_newcomer", home, kNow).error(),
            (tovrel::Error{"busy", "Connect holds too many recovery tries. Try again later."}));
  EXPECT_TRUE(full.fail("acc_newcomer", home, kNow + kRecoveryWindowSeconds)) << "the hour frees the tables";
}

}  // namespace
}  // namespace tovrel_relay::server::account
