/*
 * Exercises an owner session that holds at most one vault file, through creating, opening,
 * unlocking, locking and switching files. The fixture joins the session, a hand-moved clock and a
 * fake owner check, so that a proof can be earned for an action and then spent at `unlocked_for`.
 * That gate needs an unlocked vault, the same action, the same unlock epoch and a proof at most 60
 * seconds old. Other tests cover the passphrase rules, the short-lived stores of shown values, and
 * which state survives a refused call.
 */
#include "owner/store_session/owner_session.hpp"

#include <gtest/gtest.h>

#include "owner/testing/fake_owner_checks.hpp"
#include "owner/testing/store_texts.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::owner::owner_store {
namespace {

using namespace std::chrono_literals;
using broker::approvals::owner_auth::act::CopySecretField;
using owner::testing::FakeOwnerChecks;
using owner::testing::ManualClock;

// Members are built in declaration order, which the constructor relies on: `session_` takes its
// time from `clock_`, and `checks_` takes both the session's slot and the clock. Keep that order
// when adding a member.
class OwnerSessionTest : public ::testing::Test {
 protected:
  OwnerSessionTest() : session_(clock_.function()), checks_(session_.slot(), clock_) {}

  std::string vault_file(std::string_view name) const { return (home_.path() / name).string(); }
  // A new vault file at `name`, open and unlocked in the session.
  void open_unlocked(std::string_view name = "main.db") {
    // `ASSERT_TRUE` leaves only this helper, so after a failure here the calling test still runs
    // on, without an unlocked vault.
    ASSERT_TRUE(session_.create_file(vault_file(name), kPass));
    ASSERT_TRUE(session_.unlock_checked(kPass, false, 0, 2));
  }
  // Call this while the vault is unlocked, because the proof counts only for the epoch in which it
  // was given. The approval is set up first so that `authorize` finds it.
  OwnerProof proof_for(const OwnerAction& action) {
    checks_.approve(action);
    auto proof = checks_.authorize(action, OwnerCheck::touch_id());
    // The `ASSERT_` macros need a function returning void, so this one can only use `EXPECT_`.
    EXPECT_TRUE(proof);
    return *proof;
  }

  tovrel::testing::TempHome home_;
  ManualClock clock_;
  OwnerSession session_;
  FakeOwnerChecks checks_;
};

TEST_F(OwnerSessionTest, ANewSessionHasNoFileAndEveryGateSaysSo) {
  EXPECT_TRUE(session_.is_locked());
  EXPECT_EQ(session_.epoch(), std::nullopt);
  EXPECT_EQ(session_.vault_path(), std::nullopt);
  auto guard = session_.unlocked();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), (ModelError{"vault_locked", "No vault file is open."}));
  bool called = false;
  // The callback would give 1, so an empty result together with `called` still false shows that it
  // never ran.
  EXPECT_EQ(session_.with_vault([&](Vault&) { called = true; return 1; }), std::nullopt);
  EXPECT_FALSE(called);
  EXPECT_EQ(session_.unlock_checked(kPass, false, 0, 2).error(), (ModelError{"vault_locked", "No vault file is open."}));
}

TEST_F(OwnerSessionTest, CreatingChecksThePassphraseAndLeavesTheNewVaultLocked) {
  EXPECT_EQ(session_.create_file("", kPass).error(), (ModelError{"invalid_input", "A file path is required."}));
  // "eleven byte" has 11 characters, one short of the minimum. The passphrase is refused before
  // anything reaches the disk, which the next check confirms.
  EXPECT_EQ(session_.create_file(vault_file("a.db"), "eleven byte").error(),
            (ModelError{"invalid_input", "The passphrase must have a minimum of 12 characters."}));
  EXPECT_FALSE(std::filesystem::exists(vault_file("a.db")));

  ASSERT_TRUE(session_.create_file(vault_file("a.db"), kPass));
  EXPECT_TRUE(session_.is_locked());
  EXPECT_EQ(session_.path(), std::filesystem::path(vault_file("a.db")));
  EXPECT_EQ(session_.unlocked().error(), (ModelError{"vault_locked", "The vault is locked."}));
  // Unlike `unlocked()`, `with_vault` also runs on a locked vault; it needs only an open file.
  EXPECT_EQ(session_.with_vault([](Vault& v) { return v.is_locked(); }), std::optional<bool>(true));
  EXPECT_EQ(session_.create_file(vault_file("a.db"), kPass).error().code, "already_exists");
}

TEST(RequireNewPassphrase, RefusesWhatTheVaultCannotTake) {
  struct Case {
    std::string passphrase;
    std::string_view message;  // empty: accepted
  };
  // The lengths sit on both sides of the limits: 11 fails and 12 passes, 1024 passes and 1025
  // fails. The quoted-prefix rows have 18 characters, so only their prefix can refuse them. The
  // NUL row gives its length, 13, because a plain literal would end at the NUL and leave 6
  // characters, failing for the wrong reason.
  const Case cases[] = {
      {"", "Type the passphrase."},
      {"elevenbytes", "The passphrase must have a minimum of 12 characters."},
      {"twelve bytes", ""},
      {std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "The passphrase must have a maximum of 1024 bytes."},
      {"x'0011223344556677", "The passphrase cannot start with x' or X'. It cannot contain a NUL character."},
      {"X'0011223344556677", "The passphrase cannot start with x' or X'. It cannot contain a NUL character."},
      {std::string("twelve\0bytes!", 13), "The passphrase cannot start with x' or X'. It cannot contain a NUL character."},
  };
  for (const auto& c : cases) {
    const auto result = require_new_passphrase(c.passphrase);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << c.passphrase.size();
    } else {
      ASSERT_FALSE(result) << c.passphrase.size();
      EXPECT_EQ(result.error(), (ModelError{"invalid_input", std::string(c.message)}));
    }
  }
}

TEST_F(OwnerSessionTest, AProofPassesForItsOwnActionUnderItsEpochForSixtySeconds) {
  open_unlocked();
  // The two actions differ only in 5 against 6. No such item is added to the vault, so the gate
  // compares actions without looking the item up.
  const OwnerAction copy5 = CopySecretField{"password", 5, 1};
  const OwnerAction copy6 = CopySecretField{"password", 6, 1};

  OwnerProof proof = proof_for(copy5);
  clock_.advance(60s);
  // The returned guard is a temporary that ends with this statement, so the session is free for
  // the next call. The proof is not used up and is tried again below.
  EXPECT_TRUE(session_.unlocked_for(proof, copy5)) << "exactly 60.0 s still passes";

  // The proof is still exactly 60.0 s old here, so only the different action can cause the
  // refusal.
  const auto other = session_.unlocked_for(proof, copy6);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            (ModelError{"owner_check_required", "The owner check was for another action. Tovrel did nothing."}));

  // The age is now 60.5 s, and the action matches again, which leaves age as the only reason.
  clock_.advance(500ms);
  const auto old = session_.unlocked_for(proof, copy5);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(),
            (ModelError{"owner_check_required", "The owner check is too old. Confirm again. Tovrel did nothing."}));
  // A refused proof released the slot.
  EXPECT_TRUE(session_.unlocked());
}

TEST_F(OwnerSessionTest, ALockBetweenCheckAndUseMakesTheProofWorthless) {
  open_unlocked();
  const OwnerAction copy5 = CopySecretField{"password", 5, 1};
  const auto before = session_.epoch();
  ASSERT_TRUE(before);
  OwnerProof proof = proof_for(copy5);

  ASSERT_TRUE(session_.lock_ending_runs(nullptr, kLockReason));
  EXPECT_EQ(session_.epoch(), std::nullopt);
  // A locked vault is reported as such, ahead of any complaint about the proof.
  EXPECT_EQ(session_.unlocked_for(proof, copy5).error(), (ModelError{"vault_locked", "The vault is locked."}));
  ASSERT_TRUE(session_.unlock_checked(kPass, false, 0, 2));
  ASSERT_TRUE(session_.epoch());
  // Unlocking the same file with the same passphrase still starts a new epoch.
  EXPECT_NE(*session_.epoch(), *before);

  // At 1 s old and with the right action, the proof can fail only on its epoch.
  clock_.advance(1s);
  EXPECT_EQ(session_.unlocked_for(proof, copy5).error(),
            (ModelError{"owner_check_required",
                        "The vault was locked after the owner check. Confirm again. Tovrel did nothing."}));
}

TEST_F(OwnerSessionTest, AFailedOpenKeepsThePreviousVaultUnlocked) {
  open_unlocked();
  const auto epoch = session_.epoch();
  const auto missing = session_.open_file(vault_file("missing.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  // An equal epoch shows that the vault was not locked and unlocked again behind the failed open.
  EXPECT_EQ(session_.epoch(), epoch);
  EXPECT_EQ(session_.path(), std::filesystem::path(vault_file("main.db")));

  // Another holder of a file's lock makes the open busy.
  auto other = Vault::create(vault_file("held.db"), kPass);
  // `other` must live until the end of the test, since it is what keeps the file held.
  ASSERT_TRUE(other);
  const auto busy = session_.open_file(vault_file("held.db"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), (ModelError{"busy", "Another process uses the vault file. Try again later."}));
  EXPECT_EQ(session_.epoch(), epoch);
  EXPECT_EQ(session_.open_file("").error(), (ModelError{"invalid_input", "A file path is required."}));
}

TEST_F(OwnerSessionTest, OpeningAnotherFileRetiresTheOldVaultAndReleasesItsLock) {
  open_unlocked();
  {
    // The inner scope destroys this vault and so frees its file; otherwise `open_file` below would
    // answer busy.
    auto second = Vault::create(vault_file("second.db"), kPass);
    ASSERT_TRUE(second);
  }
  int seen = 0;
  // Adds 1 for an unlocked vault and 100 for a locked one, so a total of 1 means exactly one call,
  // made before the lock.
  session_.set_before_lock([&](Vault& v) { seen += v.is_locked() ? 100 : 1; });
  ASSERT_TRUE(session_.open_file(vault_file("second.db")));
  EXPECT_EQ(seen, 1) << "the old vault was shown to before_lock while still unlocked";
  EXPECT_TRUE(session_.is_locked());
  EXPECT_EQ(session_.path(), std::filesystem::path(vault_file("second.db")));
  // The first file is free again.
  auto first = Vault::open(vault_file("main.db"));
  EXPECT_TRUE(first);
}

TEST_F(OwnerSessionTest, UnlockForgetsShownValuesBeforeItChecksThePassphrase) {
  open_unlocked();
  session_.reveals().put(1, "password", SecretText("p"), session_.now());
  session_.code_seeds().put(1, "otp", SecretText("s"), session_.now());
  // The empty passphrase is refused, yet both stores are already empty afterwards.
  EXPECT_EQ(session_.unlock_checked("", false, 0, 2).error(), (ModelError{"invalid_input", "Type the passphrase."}));
  EXPECT_TRUE(session_.reveals().empty());
  EXPECT_TRUE(session_.code_seeds().empty());
  EXPECT_EQ(session_.unlock_checked("wrong passphrase", false, 0, 2).error().code, "wrong_key");
  // The session was unlocked at the start, so refused unlock attempts do not leave the old unlock
  // standing.
  EXPECT_TRUE(session_.is_locked());
}

TEST_F(OwnerSessionTest, AnUnlockThatMustKeepItsGenerationFailsWhenTheWindowMovedOn) {
  open_unlocked();
  ASSERT_TRUE(session_.lock_ending_runs(nullptr, kLockReason));
  // Read after the lock, so that nothing lies between this value and the unlock that must match
  // it.
  const std::uint64_t seen = session_.window().generation();
  ASSERT_TRUE(session_.unlock_checked(kPass, true, seen, 0)) << "nothing moved the window since";
  // That unlock advanced the generation, so `seen` is stale now.
  ASSERT_TRUE(session_.lock_ending_runs(nullptr, kLockReason));
  // The passphrase is right, so the stale generation alone causes the refusal.
  const auto changed = session_.unlock_checked(kPass, true, seen, 0);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), (ModelError{"owner_check_changed", "The session on this computer changed during unlock. Confirm again."}));
}

TEST_F(OwnerSessionTest, LockingWithNoFileSucceeds) {
  ApprovalQueue queue;
  EXPECT_TRUE(session_.lock_ending_runs(&queue, kStopReason));
}

TEST_F(OwnerSessionTest, ShownValuesAgeOnTheSessionClockAndGoWithTheItem) {
  session_.reveals().put(1, "password", SecretText("p"), session_.now());
  clock_.advance(12500ms);
  session_.code_seeds().put(2, "otp", SecretText("s"), session_.now());
  // The value shown at 0 s lasts 30 s, so 30 - 12.5 = 17.5 s remain. The seed, stored later, does
  // not set the next expiry.
  EXPECT_EQ(session_.next_reveal_expiry(), std::chrono::nanoseconds(17500ms));
  ASSERT_NE(session_.revealed_value(1, "password"), nullptr);
  session_.forget_item_reveals(1);
  EXPECT_EQ(session_.revealed_value(1, "password"), nullptr);
  EXPECT_EQ(session_.code_seeds().size(), 1u);
  clock_.advance(30s);
  // The clock stands at 42.5 s and the seed dates from 12.5 s, so an age of exactly 30 s already
  // counts as expired.
  session_.expire_reveals_at(session_.now());
  EXPECT_EQ(session_.next_reveal_expiry(), std::nullopt);

  // Cached search results are dropped along with the shown values.
  session_.search_cache().store({{}, 0}, "git", {});
  session_.forget_all_reveals();
  EXPECT_TRUE(session_.search_cache().empty());
}

TEST(Ephemeral, HandsItsTextOnAndKeepsNothing) {
  Ephemeral e(SecretText("relay secret"));
  SecretText out = e.into_zeroizing();
  EXPECT_EQ(out.view(), "relay secret");
  EXPECT_TRUE(e.view().empty());
}

}  // namespace
}  // namespace tovrel::owner::owner_store
