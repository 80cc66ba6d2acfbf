/*
 * Drives the device list functions through the directory's store and checks the stored rows with
 * SQL. The fixture makes one account, and a test then signs an entry with a generated key, appends
 * it in a transaction and reads the list back. The head hash has to be read before an entry is
 * signed, because the signed statement names it, so the order is head, sign, append. Refused
 * entries are checked twice, by their error and by a list that stayed as it was. The last test
 * covers the text form of signatures and needs no account.
 */
#include "relay/account_service/device_list.hpp"

#include "relay/account_service/accounts_test_support.hpp"

namespace tovrel_relay::server::account {
namespace {

using testing::AccountsTest;
using testing::ClientDevice;
using testing::kNow;
using testing::kOrigin;

// The device `first_` makes the account and is its one device at the start, so it signs the
// entries unless a test is about another signer.
class DeviceList : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // Making the account also writes the root as version 1, which is why the tests append from
    // version 2.
    make_account(first_);
  }

  // The account id is that of `first_` whatever device is given, so a test can present an
  // outsider's key as a caller of this account.
  Signer signer(const ClientDevice& device) const { return {first_.account_id, device.key.public_key()}; }

  // An entry for `key` that `by` signs over the list as it stands at `previous`.
  DeviceEntry signed_entry(api::ListOp op, const device::DeviceKey& key, const ClientDevice& by,
                           std::uint64_t version, const std::optional<std::string>& previous,
                           std::optional<std::string> link_hash = std::string(43, 'L')) const {
    // The signature stays empty until the statement has been built from the other fields. Only an
    // add carries a link hash and a name; for a remove or a root the default link hash is dropped.
    DeviceEntry entry{op, key.public_key(), by.key.public_key(), {}, op == api::ListOp::add ? link_hash : std::nullopt,
                      op == api::ListOp::add ? std::optional<std::string>("Phone") : std::nullopt};
    // The statement covers the origin, account, version and previous hash, so an entry signed for
    // one place in the list cannot be appended at another.
    entry.signature = *by.key.sign(list_message(kOrigin, first_.account_id, version, previous, entry));
    return entry;
  }

  // The newest entry is the one with the highest version. After `grow_to(821)` this gives
  // "filler821", and the entry signed as version 822 names that text as its previous hash.
  std::string head_hash() {
    return directory_->store()->with([&](Connection& conn) {
      auto stmt = conn.prepare("SELECT hash FROM account_list WHERE account_id = ?1 ORDER BY version DESC LIMIT 1");
      stmt->bind(1, first_.account_id);
      (void)stmt->step();  // a head exists once the account does
      return stmt->column_text(0);
    });
  }

  // append_signed expects to run in its caller's write transaction, which `tx` supplies. The
  // caller is separate from the signer named in the entry, so that a test can make the two differ.
  RelayStatus append(const Signer& caller, std::uint64_t version, const DeviceEntry& entry) {
    return directory_->store()->tx(
        [&](Connection& conn) { return append_signed(conn, kOrigin, caller, version, entry, kNow); });
  }

  std::int64_t list_rows() {
    return scalar("SELECT count(*) FROM account_list WHERE account_id = '" + first_.account_id + "'");
  }

  // Filler entries from `from` up to `version`, as if the list had grown that far.
  void grow_to(std::uint64_t version, std::uint64_t from = 2) {
    // The rows go straight into the table and skip the checks of append_signed. The recursion
    // yields `from` first and then counts up to `version`: `grow_to(821)` inserts 2 to 821, which
    // is 820 rows. They are peer entries, so they add no device to the account. A failed assertion
    // here leaves only this helper, not the test that called it.
    ASSERT_TRUE(exec("WITH RECURSIVE v(n) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT n + 1 FROM v WHERE n < " +
                     std::to_string(version) +
                     ") INSERT INTO account_list (account_id, version, op, peer_account, by_key, signature, hash, "
                     "created_at) SELECT '" +
                     first_.account_id + "', n, 'peer', 'acc_aaaaaaaaaa', x'00', x'00', 'filler' || n, 1 FROM v"));
  }

  ClientDevice first_;
};

TEST_F(DeviceList, EntriesChainOnTheHashOfTheOneBefore) {
  const auto phone = *device::DeviceKey::generate();
  const std::string root_hash = head_hash();
  ASSERT_TRUE(append(signer(first_), 2, signed_entry(api::ListOp::add, phone, first_, 2, root_hash)));
  const std::string add_hash = head_hash();
  ASSERT_NE(add_hash, root_hash);
  ASSERT_TRUE(append(signer(first_), 3, signed_entry(api::ListOp::remove, phone, first_, 3, add_hash)));

  auto entries = directory_->store()->with(
      [&](Connection& conn) { return entries_of(conn, "account_list", first_.account_id); });
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  // Entries come in version order from the root at index 0, so index 1 is version 2, the add.
  EXPECT_EQ((*entries)[1].op, api::ListOp::add);
  EXPECT_EQ((*entries)[1].link_hash, std::string(43, 'L'));
  EXPECT_EQ((*entries)[2].op, api::ListOp::remove);
  EXPECT_EQ((*entries)[2].name, std::nullopt);
  // A remove has no name, and the served form says so with an explicit null, while fields that
  // belong to other uses of the entry are left out altogether. `contains` is asked first, so the
  // subscript reads a key that is there.
  const auto served = api::to_value((*entries)[2]);
  EXPECT_TRUE(served.contains("name") && served["name"].is_null());
  EXPECT_FALSE(served.contains("account_id") || served.contains("root") || served.contains("team_id"));
}

TEST_F(DeviceList, EntriesThatDoNotFollowTheListAreRefusedAndChangeNothing) {
  const auto phone = *device::DeviceKey::generate();
  const auto stranger = *device::DeviceKey::generate();
  ClientDevice outsider;
  const std::string root_hash = head_hash();
  // The phone joins first, so that the list has a used key and a second device to name in the
  // cases below.
  ASSERT_TRUE(append(signer(first_), 2, signed_entry(api::ListOp::add, phone, first_, 2, root_hash)));
  const std::string add_hash = head_hash();

  struct Case {
    const char* what;
    Signer caller;
    std::uint64_t version;
    DeviceEntry entry;
    tovrel::Error error;
  };
  const tovrel::Error changed{"conflict",
                              "The device list changed. Read the account again and sign the new version."};
  const tovrel::Error bad_statement{
      "invalid_request",
      "The statement is not the signature of this device over the next entry of the device list. Nothing changed."};
  DeviceEntry wrong_signature = signed_entry(api::ListOp::add, stranger, first_, 3, add_hash);
  // Another key signs other text here, while the entry still names `first_` as its signer.
  wrong_signature.signature = *outsider.key.sign(tovrel::crypto::view("something else"));
  // The next entry the list would take is version 3 over `add_hash`. The cases depart from it in
  // version, previous hash, signature, signer, key or op, and the expected error shows which check
  // answers.
  const Case cases[] = {
      {"a version that skips one", signer(first_), 4, signed_entry(api::ListOp::add, stranger, first_, 4, add_hash),
       changed},
      {"an entry reordered before the last", signer(first_), 2,
       signed_entry(api::ListOp::add, stranger, first_, 2, root_hash), changed},
      {"a statement over a list that drops the last entry", signer(first_), 3,
       signed_entry(api::ListOp::add, stranger, first_, 3, root_hash), bad_statement},
      {"a wrong signature", signer(first_), 3, wrong_signature, bad_statement},
      {"an entry signed by another device than the caller", signer(first_), 3,
       [&] {
         // The signer is swapped after signing, so the entry names the phone while the caller is
         // `first_`.
         auto e = signed_entry(api::ListOp::add, stranger, first_, 3, add_hash);
         e.by_key = phone.public_key();
         return e;
       }(),
       bad_statement},
      {"a signer outside the list", signer(outsider), 3,
       signed_entry(api::ListOp::add, stranger, outsider, 3, add_hash),
       {"unauthenticated", "The token is missing, unknown, or revoked."}},
      {"a key the list had", signer(first_), 3, signed_entry(api::ListOp::add, phone, first_, 3, add_hash),
       {"conflict", "This key is or was a device of an account. Make a new key."}},
      {"removing a key never in the list", signer(first_), 3,
       signed_entry(api::ListOp::remove, stranger, first_, 3, add_hash), {"not_found", "No such device."}},
      {"a root in the middle", signer(first_), 3, signed_entry(api::ListOp::root, stranger, first_, 3, add_hash),
       {"not_found", "No such device."}},
  };
  // Two rows at this point, the root and the add.
  const auto rows = list_rows();
  for (const auto& c : cases) {
    auto refused = append(c.caller, c.version, c.entry);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
    // The count shows that nothing was added or lost, and the head hash that the last entry was
    // not replaced.
    EXPECT_EQ(list_rows(), rows) << c.what;
    EXPECT_EQ(head_hash(), add_hash) << c.what;
  }
}

TEST_F(DeviceList, ARemovedDeviceSignsNothingAndItsKeyNeverReturns) {
  ClientDevice phone;
  // The head hash is an argument, so it is read before `append` opens its transaction.
  ASSERT_TRUE(append(signer(first_), 2, signed_entry(api::ListOp::add, phone.key, first_, 2, head_hash())));
  ASSERT_TRUE(append(signer(first_), 3, signed_entry(api::ListOp::remove, phone.key, first_, 3, head_hash())));
  const auto other = *device::DeviceKey::generate();
  phone.account_id = first_.account_id;
  // The three attempts all use version 4, because each refusal leaves version 3 as the head. The
  // phone's signature is genuine here; it is refused because its key has left the list.
  EXPECT_EQ(append(signer(phone), 4, signed_entry(api::ListOp::add, other, phone, 4, head_hash())).error().code,
            "unauthenticated");
  EXPECT_EQ(append(signer(first_), 4, signed_entry(api::ListOp::remove, phone.key, first_, 4, head_hash())).error(),
            (tovrel::Error{"not_found", "No such device."}));
  // Removal does not free the key: adding it again conflicts just as adding a current device's key
  // does.
  EXPECT_EQ(append(signer(first_), 4, signed_entry(api::ListOp::add, phone.key, first_, 4, head_hash())).error().code,
            "conflict");
}

TEST_F(DeviceList, GrowingStopsAt822AndEveryEntryAt1024) {
  const auto a = *device::DeviceKey::generate();
  // Fills versions 2 to 821, so that the next append is version 822, the last one at which the
  // list may grow.
  grow_to(821);
  ASSERT_TRUE(append(signer(first_), 822, signed_entry(api::ListOp::add, a, first_, 822, head_hash())));
  const auto b = *device::DeviceKey::generate();
  auto nearly_full = append(signer(first_), 823, signed_entry(api::ListOp::add, b, first_, 823, head_hash()));
  ASSERT_FALSE(nearly_full);
  EXPECT_EQ(nearly_full.error().code, "account_limit");
  EXPECT_TRUE(nearly_full.error().message.starts_with("The device list of this account is nearly full"));
  // The same version 823 that was refused for an add is open to a remove.
  ASSERT_TRUE(append(signer(first_), 823, signed_entry(api::ListOp::remove, a, first_, 823, head_hash())));

  // Starts at 824, since 822 and 823 hold the real add and remove from above.
  grow_to(1024, 824);
  // The key `a` is already removed, yet the answer is the limit and not "No such device.", so the
  // version limit is tested before the device is looked up.
  auto too_often = append(signer(first_), 1025, signed_entry(api::ListOp::remove, a, first_, 1025, head_hash()));
  ASSERT_FALSE(too_often);
  EXPECT_EQ(too_often.error(),
            (tovrel::Error{"account_limit",
                           "This account changed its devices too often. Recover the account to start a new device "
                           "list."}));
}

TEST_F(DeviceList, ARestartKeepsExactlyTheOldListAsItsResetCopy) {
  // Gives the old list two entries, so that its copy can be told from the one-entry copy of the
  // second restart.
  ASSERT_TRUE(append(signer(first_), 2,
                     signed_entry(api::ListOp::add, *device::DeviceKey::generate(), first_, 2, head_hash())));
  ClientDevice fresh;
  fresh.account_id = first_.account_id;
  for (int restart = 0; restart < 2; ++restart) {
    DeviceEntry root{api::ListOp::root, fresh.key.public_key(), fresh.key.public_key(), {}, std::nullopt, "New"};
    // A root is always version 1 and has no previous hash. The name is part of the entry that is
    // signed, so root_change below must get the same "New".
    root.signature = *fresh.key.sign(list_message(kOrigin, first_.account_id, 1, std::nullopt, root));
    auto checked = root_change(kOrigin, first_.account_id, "New", fresh.key.public_key(), root.signature);
    ASSERT_TRUE(checked);
    ASSERT_TRUE(directory_->store()->tx(
        [&](Connection& conn) { return start_list(conn, kOrigin, first_.account_id, *checked, kNow); }));
  }
  const std::string where = " WHERE account_id = '" + first_.account_id + "'";
  EXPECT_EQ(scalar("SELECT count(*) FROM account_list" + where), 1);
  // The second restart replaced the first copy: the reset list is the one-entry list of the first restart.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_list_reset" + where), 1);
  // The copied row bears the name given at the restart, so it is that root and not an entry of the
  // first list.
  EXPECT_EQ(scalar("SELECT count(*) FROM account_list_reset" + where + " AND name = 'New'"), 1);
}

TEST(Signatures, TextsAreAtMostOneHundredCharactersOfAtMost72Bytes) {
  // 72 bytes make 96 characters. 73 bytes make 98, still under the limit of 100 characters, so
  // there it is the byte limit that refuses. Ten bytes with a "=" are short enough but refused for
  // the padding.
  EXPECT_TRUE(signature_of(device::encode_b64(Bytes(72, 1))));
  EXPECT_FALSE(signature_of(device::encode_b64(Bytes(73, 1))));
  EXPECT_FALSE(signature_of(std::string(101, 'A')));
  EXPECT_FALSE(signature_of(device::encode_b64(Bytes(10, 1)) + "="));
}

}  // namespace
}  // namespace tovrel_relay::server::account
