/*
 * Runs one AccountSession against a real account file in a temporary folder and a fake secret
 * service. SetUp saves the file with the key's public text and configures the session, so a test
 * can begin with follow, pass the returned epoch to open_now and then run steps on the open
 * account. From there the tests lock, take, install or fail at different moments and compare the
 * state, the slot and the returned errors. Several call close from a second thread inside a
 * running step, because with_account holds the slot lock meanwhile.
 */
#include "connect/session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "common/json.hpp"
#include "connect/key_file.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::connect::session {
namespace {

namespace fs = std::filesystem;
using account::ConnectAccount;
using Kind = SessionState::Kind;

// A Mac with an account file and its key in the key store; opening needs no network.
class AccountSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key has to exist before the file is written, because the account state records its
    // public text. The first test compares that text with the signer of the opened account.
    auto signer = device_key::AccountSigner::open_or_create(*store);
    ASSERT_TRUE(signer);
    auto state = account::AccountState::for_root("http://127.0.0.1:9", "acc_abcdefgh27", "dev_abcdefgh27", "Work Mac",
                                                 (*signer)->key_text(), 1'700'000'000);
    ASSERT_TRUE(state.save(account_file()));
    session.configure(store, data.path());
  }

  fs::path account_file() const { return data / "connect" / "account.json"; }

  // The counter moves only when the session really runs the step, so a result of 1 proves both
  // that the account was open and that no earlier step ran. A refused step returns the session's
  // error instead.
  ConnectResult<int> step_count() {
    return session.with_account<int>([&](ConnectAccount&) -> ConnectResult<int> { return ++steps; });
  }

  testing::TempDir data;
  testing::FakeSecretService keychain;
  // The deleter does nothing because the fake service is a member of this fixture and must not be
  // deleted through the pointer. It is declared before the store and the session, so it is
  // destroyed after both.
  std::shared_ptr<key_file::SecretServiceKeyStore> store = std::make_shared<key_file::SecretServiceKeyStore>(
      std::shared_ptr<platform::SecretService>(&keychain, [](auto*) {}));
  AccountSession session;
  const Identity unlock{1};
  const Identity other{2};
  int steps = 0;
};

TEST_F(AccountSessionTest, TheAccountFollowsTheUnlockAndOpensOncePerIdentity) {
  auto epoch = session.follow(unlock);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(session.state(), SessionState::of(Kind::Opening));
  EXPECT_EQ(session.open_now(*epoch), SessionState::of(Kind::Open));
  ASSERT_TRUE(session.signer());
  EXPECT_EQ(session.signer()->key_text(), session.account_state()->public_key);
  EXPECT_EQ(step_count(), 1);

  EXPECT_FALSE(session.follow(unlock));  // the same unlock again changes nothing
  EXPECT_TRUE(session.is_open());
  // Following no identity must clear the signer as well as the state, since the signer is kept
  // apart from the account slot.
  EXPECT_FALSE(session.follow(std::nullopt));  // the owner locked
  EXPECT_EQ(session.state(), SessionState::of(Kind::Closed));
  EXPECT_FALSE(session.signer());
  EXPECT_EQ(step_count().error(), ConnectError(ConnectErrorKind::SignedOut));
}

TEST_F(AccountSessionTest, AnOpenThatALockOvertookIsThrownAway) {
  auto epoch = session.follow(unlock);
  ASSERT_TRUE(epoch);
  session.close();
  // The epoch was handed out before the close, so this open is stale: it reports Closed. The
  // take_any below looks at the slot whatever the state says, and shows that no account was left
  // in it.
  EXPECT_EQ(session.open_now(*epoch), SessionState::of(Kind::Closed));
  EXPECT_FALSE(session.take_any());
  EXPECT_EQ(step_count().error(), ConnectError(ConnectErrorKind::SignedOut));
}

TEST_F(AccountSessionTest, AnOfferedKeyOpensWithoutTheKeyStore) {
  // This is a copy, so it survives clearing the store below. The first item is the key that SetUp
  // created.
  auto pkcs8 = keychain.items.begin()->second;
  session.offer_key(SecretBytes(pkcs8));
  keychain.items.clear();  // the store can no longer give the key
  EXPECT_TRUE(session.open_offered(unlock));
  EXPECT_TRUE(session.is_open());
  EXPECT_FALSE(session.open_offered(unlock));  // the key went with the open
}

TEST_F(AccountSessionTest, AnOpenWithoutTheKeyLosesTheAccount) {
  keychain.items.clear();
  // Asking for an open depends on the account file and a configured store, not on the key itself.
  // The missing key therefore shows up later, in open_now.
  auto epoch = session.follow(unlock);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(session.open_now(*epoch), (SessionState{Kind::Lost, ConnectError(ConnectErrorKind::KeyGone)}));
  EXPECT_EQ(step_count().error(), ConnectError(ConnectErrorKind::KeyGone));
  EXPECT_FALSE(session.retry());  // only the owner resolves a lost account
}

TEST_F(AccountSessionTest, TakingTheAccountSignsLaterStepsOut) {
  session.open_now(*session.follow(unlock));
  auto taken = session.take();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->signer());
  // Taking the account leaves Failed with an error, not Closed. That difference is what lets retry
  // hand out a new epoch below without another unlock.
  EXPECT_EQ(session.state(), (SessionState{Kind::Failed, ConnectError(ConnectErrorKind::SignedOut)}));
  EXPECT_EQ(step_count().error(), ConnectError(ConnectErrorKind::SignedOut));
  EXPECT_FALSE(session.take());

  // A failed session retries for the identity it follows.
  auto again = session.retry();
  ASSERT_TRUE(again);
  EXPECT_EQ(session.open_now(*again), SessionState::of(Kind::Open));
  EXPECT_FALSE(session.retry());  // an open session has nothing to retry
}

TEST_F(AccountSessionTest, AnAccountMadeByATaskIsInstalledOnlyForTheFollowedIdentity) {
  session.follow(unlock);
  auto opened = ConnectAccount::open(*store, account_file());
  ASSERT_TRUE(opened && *opened);
  EXPECT_FALSE(session.install(std::move(**opened), other));
  EXPECT_FALSE(session.is_open());

  // The first account was moved into the refused install and is gone, so a second one is opened
  // from the same file and key.
  opened = ConnectAccount::open(*store, account_file());
  EXPECT_TRUE(session.install(std::move(**opened), unlock));
  EXPECT_TRUE(session.is_open());
  EXPECT_EQ(step_count(), 1);
}

TEST_F(AccountSessionTest, ACloseDuringAStepLetsTheStepFinishAndSignsItsAccountOutAfter) {
  session.open_now(*session.follow(unlock));
  auto result = session.with_account<bool>([&](ConnectAccount& account) -> ConnectResult<bool> {
    std::thread lock([&] { session.close(); });  // the owner locks from another thread
    // Joining inside the step proves that close does not wait for the slot. If it did, the step
    // would wait for the thread and the thread for the step, and the test would hang.
    lock.join();
    return account.signer() != nullptr;
  });
  EXPECT_EQ(result, true);
  EXPECT_EQ(session.state(), SessionState::of(Kind::Closed));
  EXPECT_FALSE(session.take_any());  // the slot was emptied when the step handed it back
}

TEST_F(AccountSessionTest, AStepLosesTheAccountOnlyWithinItsEpoch) {
  session.open_now(*session.follow(unlock));
  auto lost = session.with_account<int>(
      [](ConnectAccount&) -> ConnectResult<int> { return std::unexpected(ConnectErrorKind::DeviceRemoved); });
  EXPECT_FALSE(lost);
  EXPECT_EQ(session.state(), (SessionState{Kind::Lost, ConnectError(ConnectErrorKind::DeviceRemoved)}));

  session.close();
  session.open_now(*session.follow(other));
  auto late = session.with_account<int>([&](ConnectAccount&) -> ConnectResult<int> {
    std::thread lock([&] { session.close(); });
    // The close ends the epoch that with_account remembered before the step. The KeyGone error
    // still reaches the caller, but it must not turn the closed session into a lost one.
    lock.join();
    return std::unexpected(ConnectErrorKind::KeyGone);
  });
  EXPECT_FALSE(late);
  EXPECT_EQ(session.state(), SessionState::of(Kind::Closed));
}

TEST_F(AccountSessionTest, AStartIdentityIsMadeOnceAndEndsWithTheStart) {
  auto epoch = session.open_for_start();
  ASSERT_TRUE(epoch);
  EXPECT_TRUE(session.start_epoch());
  EXPECT_FALSE(session.open_for_start());
  EXPECT_EQ(session.open_now(*epoch), SessionState::of(Kind::Open));
  session.end_start();
  EXPECT_FALSE(session.start_epoch());
  EXPECT_EQ(session.state(), SessionState::of(Kind::Closed));
}

TEST_F(AccountSessionTest, ThePublishedSignerPolicyIsReportedOncePerGeneration) {
  std::uint64_t seen = 0;
  // Nothing has been published yet, so the generation still equals the 0 in seen and there is
  // nothing to report.
  EXPECT_FALSE(session.signers_after(seen));
  session.open_now(*session.follow(unlock));
  auto signers = session.signers_after(seen);
  ASSERT_TRUE(signers);
  EXPECT_EQ(signers->first.known, std::vector<sync::relay::SignerKey>{session.signer()->public_key()});
  EXPECT_FALSE(session.signers_after(seen));
  ASSERT_TRUE(session.with_account<bool>([](ConnectAccount& account) -> ConnectResult<bool> {
    // Saving the state unchanged is enough to publish a new generation, which the last check sees.
    if (auto saved = account.save_state(); !saved) return std::unexpected(saved.error());
    return true;
  }));
  EXPECT_TRUE(session.signers_after(seen));
}

TEST_F(AccountSessionTest, FileQueriesTellAnUnreadableFileFromAnOldOne) {
  EXPECT_FALSE(session.has_old_account_file());
  // The content stays valid and the owner can still read it; mode 0640 alone makes the load refuse
  // the file. That counts as an old file, not as an unreadable one.
  fs::permissions(account_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(session.has_old_account_file());
  EXPECT_FALSE(session.account_file_unreadable());
  EXPECT_FALSE(session.account_state());
  session.configure(store, std::nullopt);
  EXPECT_FALSE(session.has_old_account_file());
  EXPECT_FALSE(session.path());
}

// A key store whose read waits until the test lets it go, as one that asks the owner does.
class WaitingStore final : public device_key::DeviceKeyStore {
 public:
  explicit WaitingStore(std::shared_ptr<device_key::DeviceKeyStore> inner) : inner_(std::move(inner)) {}

  device_key::KeyStoreResult<std::optional<SecretBytes>> read() override {
    // A promise can be fulfilled once, so this store serves a single read; a second would throw.
    asked.set_value();
    go.get_future().wait();
    return inner_->read();
  }
  device_key::KeyStoreResult<void> store(const SecretBytes& pkcs8) override { return inner_->store(pkcs8); }
  device_key::KeyStoreResult<bool> remove() override { return inner_->remove(); }
  std::optional<std::string> keychain_account() const override { return inner_->keychain_account(); }

  std::promise<void> asked;
  std::promise<void> go;

 private:
  std::shared_ptr<device_key::DeviceKeyStore> inner_;
};

TEST_F(AccountSessionTest, AnOpenWaitingForTheKeyLetsTheFileQueriesThrough) {
  auto waiting = std::make_shared<WaitingStore>(store);
  session.configure(waiting, data.path());
  auto epoch = session.follow(unlock);
  ASSERT_TRUE(epoch);
  auto asked = waiting->asked.get_future();
  std::thread opening([&] { (void)session.open_now(*epoch); });
  // The query must start while the open is inside the key read, or its answer would prove nothing.
  asked.wait();
  // The screens ask every frame; an open that holds the files lock while the owner is asked
  // would stop the window until the owner answers.
  auto query = std::async(std::launch::async, [&] { return session.account_state().has_value(); });
  // The limit turns a blocked query into a failed check instead of a hanging test.
  const bool answered = query.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The read is released before any check, whatever the query did, so that the opening thread can
  // be joined.
  waiting->go.set_value();
  opening.join();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(query.get());
  EXPECT_TRUE(session.is_open());
}

TEST_F(AccountSessionTest, TheSessionsOwnLoadWritesARepairBack) {
  auto state = account::AccountState::load(account_file(), account::AccountState::Repair::in_memory);
  ASSERT_TRUE(state && *state);
  auto document = json::parse_strict(json::fields::to_text<std::string, false, true>(**state));
  ASSERT_TRUE(document);
  (*document)["stores"] =
      json::Json::parse(R"([{"team_id":"t_abcdefgh27","owner":"self","members":[],"ended":["not an account"]}])");
  {
    // The temporary stream closes at the end of the statement, so the load sees the whole text.
    // Truncating the existing file keeps its permissions, which the load also judges.
    std::ofstream(account_file(), std::ios::binary | std::ios::trunc) << document->dump(2);
  }
  ASSERT_TRUE(session.account_state());
  std::ifstream in(account_file(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching the raw bytes shows that the repair reached the file and not just the returned
  // state.
  EXPECT_EQ(text.find("not an account"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::connect::session
