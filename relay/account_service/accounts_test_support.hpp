// The account tests' directory (one per suite, so its key derivation is paid once), their
// account service over it, and a device that makes an account the way a client does.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "relay/account_service/accounts.hpp"
#include "relay/account_service/creation.hpp"
#include "relay/account_service/device_list.hpp"
#include "relay/account_service/joins.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/directory/directory.hpp"
#include "relay/records_api/accounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::account::testing {

// Goes both into the service and into the messages signed here; if the two differed, the
// signatures would not verify.
inline constexpr std::string_view kOrigin = "https://connect.example";
// A fixed time passed in by the tests, so expiries and time stamps can be checked as exact offsets
// from it.
inline constexpr std::uint64_t kNow = 1'800'000'000;

// A client device: its key and the account it makes.
struct ClientDevice {
  // Each ClientDevice draws its own key, so two of them are distinct devices. Its account id stays
  // empty until create_request or add_device sets it.
  device::DeviceKey key = *device::DeviceKey::generate();
  std::string account_id;

  std::string sign(device::ByteView message) const { return device::encode_b64(*key.sign(message)); }

  // The create request of a new account named `name`, signed as a client signs it.
  api::AccountCreate create_request(std::string account, std::string device_name = "Laptop") {
    account_id = std::move(account);
    // Accounts made here share this recovery code, so a test can derive the current key again from
    // the same words.
    const auto recovery = *device::RecoveryKey::from_code(tovrel::crypto::view("the recovery code"));
    api::AccountCreate out;
    out.account_id = account_id;
    out.name = "Ada";
    out.device_name = device_name;
    out.platform = api::Platform::linux_machine;
    out.public_key = key.public_key_b64();
    out.recovery_key = recovery.public_key_b64();
    // Signed only after both keys are in `out`, because the message is built from those fields.
    out.signature = sign(device::account_message(kOrigin, out.public_key, out.recovery_key));
    // The root entry names the device's key twice, as the key it adds and as the one that signs.
    // It is version 1 with no previous hash, and it carries the canonical form of the name, not
    // the raw one sent in the request.
    const DeviceEntry root{api::ListOp::root, key.public_key(), key.public_key(), {}, std::nullopt,
                           *device::canonical_name(device_name)};
    out.statement = sign(list_message(kOrigin, account_id, 1, std::nullopt, root));
    return out;
  }
};

class AccountsTest : public ::testing::Test {
 protected:
  // Rows outlive a single test because the directory belongs to the suite, while SetUp makes a new
  // Accounts for each test, so sign-ins and other in-memory counts start empty. Tests therefore
  // need fresh account ids and counts narrowed to their own account.
  static void SetUpTestSuite() {
    dir_ = new tovrel::testing::TempDir();
    auto made = directory::Directory::create_at(dir_->path() / "relay.db", "the directory key, 32 bytes long");
    ASSERT_TRUE(made) << made.error().message;
    directory_ = new directory::Directory(std::move(*made));
  }
  static void TearDownTestSuite() {
    // The directory goes first, since its database file lies inside the temporary one.
    delete directory_;
    delete dir_;
  }
  void SetUp() override { accounts_ = make_accounts({100, 1000}); }

  // Passes no hub, so hub() on this service answers relay_error; tests of vault stores need a
  // fixture that supplies one.
  static AccountsHandle make_accounts(AccountLimits limits) {
    auto made = Accounts::create({directory_->store(), &directory_->audit(), std::string(kOrigin), limits, nullptr});
    EXPECT_TRUE(made);
    return *made;
  }

  // A new account id no test used before.
  static std::string fresh_account_id() {
    static int next = 0;
    std::string id = "acc_test";
    const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    int n = next++;
    // Writes the counter in base 32, lowest digit first: 0 gives "acc_testaaaaaa", 1
    // "acc_testbaaaaa" and 33 "acc_testbbaaaa". Six digits repeat only after 32^6 ids.
    for (int i = 0; i < 6; ++i, n /= 32) id.push_back(alphabet[static_cast<std::size_t>(n % 32)]);
    return id;
  }

  // A device that made a fresh account; the created answer.
  api::AccountCreated make_account(ClientDevice& device, std::uint64_t now = kNow) {
    // Goes through the compact JSON body, so the create route's parsing is exercised as well.
    const auto body = api::compact(device.create_request(fresh_account_id()));
    auto created = create(*accounts_, body, std::nullopt, now);
    EXPECT_TRUE(created) << created.error().message;
    return api::AccountCreated{(*created)["account_id"], (*created)["device_id"], (*created)["created_at"]};
  }

  // The list's head: its version and hash.
  static std::pair<std::uint64_t, std::string> head_of(std::string_view account_id) {
    return directory_->store()->with([&](Connection& conn) {
      // Newest version first, so the single step below lands on the head of the list.
      auto stmt = conn.prepare("SELECT version, hash FROM account_list WHERE account_id = ?1 ORDER BY version DESC");
      stmt->bind(1, account_id);
      (void)stmt->step();  // every account has its root
      return std::pair<std::uint64_t, std::string>(static_cast<std::uint64_t>(stmt->column_int(0)),
                                                   stmt->column_text(1));
    });
  }

  // `by`'s signature over the next device entry of its account's list.
  static std::pair<std::uint64_t, Bytes> next_statement(const ClientDevice& by, api::ListOp op, const Bytes& key,
                                                        std::optional<std::string> link_hash = std::nullopt,
                                                        std::optional<std::string> name = std::nullopt) {
    // Signs on top of the current head: after the root, version 2 over the hash of version 1. If
    // the list grows before the statement is used, it no longer fits and must be made again.
    const auto [version, previous] = head_of(by.account_id);
    const DeviceEntry entry{op, key, by.key.public_key(), {}, std::move(link_hash), std::move(name)};
    return {version + 1, *by.key.sign(list_message(kOrigin, by.account_id, version + 1, previous, entry))};
  }

  // `joining` becomes a device of `maker`'s account through a link, a join and a confirm.
  AccountCaller add_device(const AccountCaller& maker_caller, const ClientDevice& maker, ClientDevice& joining,
                           std::uint64_t now = kNow) {
    // Counts across calls, so each added device gets a link hash of its own.
    static int links = 0;
    const std::string hash =
        device::encode_b64(tovrel::crypto::sha256(tovrel::crypto::view("added device " + std::to_string(links++))));
    EXPECT_TRUE(link(*accounts_, maker_caller, hash, now));
    joining.account_id = maker_caller.account_id;
    api::AccountJoin request{maker_caller.account_id, hash, "Phone", api::Platform::iphone,
                             joining.key.public_key_b64(), ""};
    // The signature is filled in last because it covers the other fields of the request.
    request.signature = joining.sign(
        device::account_join_message(kOrigin, request.account_id, hash, request.public_key, request.device_name));
    auto joined = join(*accounts_, api::compact(request), now);
    EXPECT_TRUE(joined) << joined.error().message;
    // The maker signs, not the joining device. The link hash and the name "Phone" repeat those of
    // the join request, and the head is read after the join, right before confirm uses it.
    const auto [version, statement] = next_statement(maker, api::ListOp::add, joining.key.public_key(), hash, "Phone");
    auto added = confirm(*accounts_, maker_caller, joined->join_id, joining.key.public_key(), statement, version, now);
    EXPECT_TRUE(added) << added.error().message;
    return {maker_caller.account_id, added->device_id, joining.key.public_key()};
  }

  // One number read from the directory.
  static std::int64_t scalar(const std::string& sql) {
    // Stays -1 when the query fails or finds no row, so a test that expects 0 cannot pass by
    // accident.
    std::int64_t out = -1;
    EXPECT_TRUE(directory_->store()->with([&](Connection& conn) -> RelayStatus {
      auto stmt = conn.prepare(sql);
      if (!stmt || !stmt->step().value_or(false)) return tovrel::fail("test", sql);
      out = stmt->column_int(0);
      return {};
    }));
    return out;
  }
  // Changes the directory directly, past the service's checks. A failure is only returned, so the
  // caller has to assert it.
  static RelayStatus exec(const std::string& sql) {
    return directory_->store()->with([&](Connection& conn) -> RelayStatus {
      if (auto ok = conn.exec(sql.c_str()); !ok) return tovrel::fail("test", ok.error().message);
      return {};
    });
  }

  static inline tovrel::testing::TempDir* dir_ = nullptr;
  static inline directory::Directory* directory_ = nullptr;
  AccountsHandle accounts_;
};

}  // namespace tovrel_relay::server::account::testing
