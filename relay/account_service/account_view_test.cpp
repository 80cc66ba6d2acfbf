/*
 * Drives view, recovery_rotate and delete_account against a test directory and hub, then compares
 * their answers with the rows left behind. The fixture signs rotations as a client would and names
 * recovery keys by the code they derive from. The steps of the rotation test build on each other:
 * the accepted change to "code two" comes first, because the refused requests are judged against
 * it.
 */
#include "relay/account_service/account_view.hpp"

#include <gtest/gtest.h>

#include "relay/account_service/hub_accounts_test_support.hpp"
#include "relay/account_service/sign_in.hpp"

namespace tovrel_relay::server::account {
namespace {

using testing::ClientDevice;
using testing::kNow;
using testing::kOrigin;

class AccountAsAWhole : public testing::HubAccountsTest {
 protected:
  // `by`'s rotation from the code `from` to the code `to`.
  static api::AccountRecoveryRotate rotation(const ClientDevice& by, std::string_view from, std::string_view to) {
    // The same code derives the same key, so a test can name the current and the next key by their
    // codes; only the public halves enter the request.
    const std::string previous = device::RecoveryKey::from_code(tovrel::crypto::view(from))->public_key_b64();
    const std::string next = device::RecoveryKey::from_code(tovrel::crypto::view(to))->public_key_b64();
    // The message names the signing device's own key and the key being replaced, so a signature
    // fits one device and one starting key. `by.account_id` must be set before this call.
    const auto message =
        device::account_recovery_rotate_message(kOrigin, by.account_id, by.key.public_key_b64(), previous, next);
    return {previous, next, by.sign(message)};
  }
  // Reads the stored column directly, as hex, while the view answers in b64u: compare the result
  // only with another result of this helper.
  std::string recovery_key_of(const std::string& account_id) {
    return hub::testing::column(*directory_->store(),
                                "SELECT hex(recovery_key) FROM account WHERE id = '" + account_id + "'")
        .at(0);
  }
};

TEST_F(AccountAsAWhole, TheViewOfAFreshAccountShowsItsOneDeviceAndTheRootOfItsList) {
  ClientDevice laptop;
  const auto caller = owner(laptop);
  auto seen = view(*accounts_, caller);
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(seen->name, "Ada");
  ASSERT_EQ(seen->devices.size(), 1u);
  EXPECT_EQ(seen->devices[0].device_id, caller.device_id);
  ASSERT_EQ(seen->device_list.size(), 1u);
  EXPECT_FALSE(seen->group);
  EXPECT_FALSE(seen->recovery_rotated_at);
  EXPECT_EQ(seen->recovery_key,
            device::RecoveryKey::from_code(tovrel::crypto::view("the recovery code"))->public_key_b64());
}

TEST_F(AccountAsAWhole, ARotationIsWrittenOnceAndNeverOverAnotherDevicesRotation) {
  ClientDevice laptop;
  const auto caller = owner(laptop);
  ClientDevice phone;
  const auto second = add_device(caller, laptop, phone);

  const auto first = rotation(laptop, "the recovery code", "code two");
  auto rotated = recovery_rotate(*accounts_, caller, first, kNow + 5);
  ASSERT_TRUE(rotated) << rotated.error().message;
  EXPECT_EQ(rotated->rotated_at, kNow + 5);
  // The identical request sent again succeeds but answers with the first time, kNow + 5 and not
  // kNow + 9, so a client that lost the answer can retry.
  auto again = recovery_rotate(*accounts_, caller, first, kNow + 9);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rotated_at, kNow + 5);
  // The directory is shared by the tests of the suite, so the count is narrowed to this account's
  // id.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'recovery_key_rotated' AND detail LIKE '%" +
                   caller.account_id + "%'"),
            1);

  const std::string key = recovery_key_of(caller.account_id);
  // Only `previous` is replaced after signing, so the signature no longer fits either; the
  // expected message shows that the length is checked before the signature.
  auto short_previous = rotation(phone, "code two", "code three");
  short_previous.previous = device::encode_b64(Bytes(31, 1));
  auto other_device = rotation(laptop, "code two", "code three");
  // The phone's signature is genuine and its device belongs to the same account, but the laptop is
  // the caller, so it must not count.
  other_device.signature = rotation(phone, "code two", "code three").signature;
  const struct {
    std::string label;
    AccountCaller by;
    api::AccountRecoveryRotate request;
    std::string message;
  } refusals[] = {
      {"a stale previous key", second, rotation(phone, "the recovery code", "code three"),
       "The recovery key of this account changed. Read the account again and sign the new key."},
      {"a previous key of 31 bytes", second, short_previous, "The previous recovery key is b64u of 32 bytes."},
      {"another device's signature", caller, other_device,
       "The signature is not one of this device over the recovery-rotate message of this Connect."},
  };
  // The refused calls come at kNow + 20, so one that wrote something would show in the stored key
  // here or in the rotation time read below.
  for (const auto& r : refusals) {
    auto refused = recovery_rotate(*accounts_, r.by, r.request, kNow + 20);
    ASSERT_FALSE(refused) << r.label;
    EXPECT_EQ(refused.error().message, r.message) << r.label;
    EXPECT_EQ(recovery_key_of(caller.account_id), key) << r.label;
  }
  auto seen = view(*accounts_, caller);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->recovery_rotated_at, std::optional<std::uint64_t>(kNow + 5));
  EXPECT_EQ(seen->recovery_rotated_by, std::optional<std::string>(caller.device_id));
}

TEST_F(AccountAsAWhole, DeletingAnAccountTakesItsStoresRowsAndTokens) {
  ClientDevice laptop;
  const auto caller = owner(laptop);
  const auto first = fresh_store_id();
  const auto second = fresh_store_id();
  ASSERT_TRUE(make_store(*accounts_, caller, create_request(laptop, first), kNow));
  ASSERT_TRUE(make_store(*accounts_, caller, create_request(laptop, second, "11111111-2222-4333-8444-555555555555"), kNow));

  auto deleted = delete_account(*accounts_, caller, kNow + 1);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->deleted_stores, 2u);
  // One store is looked up through the hub and the other by its path on disk, so both the hub's
  // answer and the file's removal are covered.
  EXPECT_FALSE(hub().team(first));
  EXPECT_FALSE(std::filesystem::exists(hub().config().team_path(second)));
  const std::string id = "'" + caller.account_id + "'";
  EXPECT_EQ(scalar("SELECT count(*) FROM account WHERE id = " + id), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM account_device WHERE account_id = " + id), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM account_list WHERE account_id = " + id), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM brain_event WHERE kind = 'forget' AND subject = " + id), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM account_key WHERE account_id = " + id), 1) << "its key never serves again";
}

}  // namespace
}  // namespace tovrel_relay::server::account
