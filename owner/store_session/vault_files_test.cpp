/*
 * Tests passphrase change, backup, restore, conflict copies and the unchanged-form check through
 * the session the fixture provides. Most error cases compare the exact code and sentence, because
 * the owner reads those. A backup or a successful restore leaves the vault locked, so the tests
 * call unlock_again() before they go on. Failure cases also check what must stay as it was: the
 * lock state, the open path and the files on disk.
 */
#include "owner/store_session/vault_files.hpp"

#include <gtest/gtest.h>

#include "owner/store_session/item_reading.hpp"
#include "owner/testing/shared_session.hpp"
#include "questions/approval_records/owner_action.hpp"

namespace tovrel::owner::owner_store {
namespace {

namespace act = broker::approvals::owner_auth::act;
using owner::testing::kSharedPassphrase;

class VaultFilesTest : public owner::testing::SharedSessionTest {
 protected:
  // Paths lie in the home directory of the shared session, so the tests use different file names,
  // such as b1 and b2, for their backups.
  static std::string file(std::string_view name) { return (shared().home.path() / name).string(); }
};

TEST_F(VaultFilesTest, PassphraseInputIsCheckedBeforeTheVault) {
  const std::string fresh = "a new passphrase";
  // The rows follow the order of the checks, and each passes the checks before its own. "eleven
  // byte" has 11 characters, one below the minimum of 12, and is repeated correctly, so only its
  // length is wrong.
  struct Case {
    std::string current, fresh, repeated, message;
  } cases[] = {
      {"", fresh, fresh, "Type the current passphrase."},
      {std::string(kSharedPassphrase), fresh, fresh + "x",
       "The two new passphrases are different. Type the new passphrase two times."},
      {std::string(kSharedPassphrase), "eleven byte", "eleven byte",
       "The passphrase must have a minimum of 12 characters."},
      {std::string(kSharedPassphrase), std::string(kSharedPassphrase), std::string(kSharedPassphrase),
       "The new passphrase is the same as the current passphrase."},
  };
  for (const auto& c : cases) {
    auto r = s().change_passphrase(c.current, c.fresh, c.repeated);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ModelError{"invalid_input", c.message}));
  }
  // This input passes every form check and reaches the vault. The vault stays open after the wrong
  // key, which selects this sentence over the one for an unfinished change.
  auto wrong = s().change_passphrase("not the passphrase", fresh, fresh);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), (ModelError{"wrong_key", std::string(kCurrentPassphraseWrong)}));
  EXPECT_FALSE(s().is_locked()) << "a wrong current passphrase keeps the vault open";
}

TEST_F(VaultFilesTest, ChangingThePassphraseKeepsTheVaultOpenUnderTheNewOne) {
  const std::string fresh = "another passphrase";
  ASSERT_TRUE(s().change_passphrase(kSharedPassphrase, fresh, fresh));
  EXPECT_FALSE(s().is_locked());
  // Changing back works only if the new passphrase is now the current one, and it also gives the
  // vault its shared passphrase again.
  ASSERT_TRUE(s().change_passphrase(fresh, kSharedPassphrase, kSharedPassphrase));
}

TEST_F(VaultFilesTest, ABackupChecksItsProofForThisDestinationAndLocksTheVault) {
  const auto target = file("b1.backup");
  // The proof is valid but names another path. The refusal has to come before the backup starts,
  // so no file exists and the vault is still unlocked.
  auto other = proof(act::WriteBackup{std::filesystem::path(file("elsewhere.backup"))});
  EXPECT_EQ(s().backup_inner(target, std::move(other)).error(),
            (ModelError{"owner_check_required", "The owner check was for another action. Tovrel did nothing."}));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(s().is_locked());
  EXPECT_EQ(s().backup_inner("", std::nullopt).error(), (ModelError{"invalid_input", "A file path is required."}));

  ASSERT_TRUE(s().backup_inner(target, proof(act::WriteBackup{std::filesystem::path(target)})));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_TRUE(s().is_locked());

  shared().unlock_again();
  // The target is left from the successful backup above. The call fails, yet the vault is locked
  // afterwards.
  EXPECT_EQ(s().backup_inner(target, std::nullopt).error().code, "already_exists");
  EXPECT_TRUE(s().is_locked()) << "the vault locks before it copies";
  // The lock check comes before the destination is tried, so the error differs from the one two
  // lines up.
  EXPECT_EQ(s().backup_inner(target, std::nullopt).error(), (ModelError{"vault_locked", "The vault is locked."}));
}

TEST_F(VaultFilesTest, RestoreOpensTheCopyLockedAndAFailureKeepsTheOpenVault) {
  const auto id = add_api_key("Restored key", "restored-token-value");
  const auto backup = file("b2.backup");
  // This backup locks the vault. It is unlocked again so that the failures below can show that an
  // open vault stays open.
  ASSERT_TRUE(s().backup_inner(backup, std::nullopt));
  shared().unlock_again();
  const auto before = s().path();

  EXPECT_EQ(s().restore(backup, "", kSharedPassphrase).error(),
            (ModelError{"invalid_input", "A file path is required."}));
  EXPECT_EQ(s().restore(backup, file("r.db"), "").error(), (ModelError{"invalid_input", "Type the passphrase."}));
  // The two calls above stop at the input checks. This one gets as far as Vault::restore(), after
  // the session has detached its vault, so the next three checks show that it was attached again
  // and that no file was left at the new path.
  EXPECT_EQ(s().restore(backup, file("r.db"), "wrong passphrase!").error().code, "wrong_key");
  EXPECT_FALSE(s().is_locked()) << "the open vault stays open and unlocked";
  EXPECT_EQ(s().path(), before);
  EXPECT_FALSE(std::filesystem::exists(file("r.db")));

  ASSERT_TRUE(s().restore(backup, file("r.db"), kSharedPassphrase));
  // The session was unlocked before the call, so the locked state belongs to the restored file
  // that took its place.
  EXPECT_TRUE(s().is_locked());
  EXPECT_EQ(s().path(), std::filesystem::path(file("r.db")));
  shared().unlock_again();
  auto found = s().search("Restored key");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  // The restored item keeps its id.
  EXPECT_EQ(found->front().id, id);
}

TEST_F(VaultFilesTest, AVaultWithoutSyncHasNoConflictCopies) {
  auto copies = s().conflict_copies();
  ASSERT_TRUE(copies) << copies.error().message;
  EXPECT_TRUE(copies->empty());
}

TEST_F(VaultFilesTest, AnUntouchedFormIsUnchangedAndATypedSecretOrACodeFieldIsAChange) {
  model::ItemDraft login;
  login.name = "Unchanged login";
  login.category = vault::CredentialKind::Login;
  login.username = "octo";
  SecretForm password;
  password.password = SecretText("hunter2-hunter2");
  const auto id = add(login, std::move(password));
  auto view = s().details(id);
  ASSERT_TRUE(view);
  // This is the draft an untouched form would send back, so it has to compare equal to the stored
  // item.
  const auto draft = view->to_draft();
  auto same = s().is_unchanged(id, draft, SecretForm{});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_TRUE(*same);
  SecretForm typed;
  typed.password = SecretText("x");
  // Any typed secret counts as a change at once; it is not compared with the stored password.
  EXPECT_FALSE(s().is_unchanged(id, draft, typed).value());
  auto renamed = draft;
  renamed.name = "Renamed";
  EXPECT_FALSE(s().is_unchanged(id, renamed, SecretForm{}).value());

  // A plain detail holding a TOTP setup (as an older vault can hold one) is a code field.
  model::ItemDraft coded = login;
  coded.name = "Coded login";
  coded.details.push_back(model::DetailDraft{false, "Setup", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV", {}});
  SecretForm pw2;
  pw2.password = SecretText("hunter2-hunter2");
  const auto coded_id = add(coded, std::move(pw2));
  {
    auto guard = s().unlocked();
    // The flag is cleared directly in the database because is_unchanged() skips secret fields and
    // would not test this one for a code otherwise. The block ends the guard before the session is
    // used again.
    auto plain = (*(*guard)->connection())->prepare("UPDATE item_field SET secret = 0 WHERE item_id = ?1 AND name = ?2");
    ASSERT_TRUE(plain);
    plain->bind(1, coded_id).bind(2, detail_field_name("Setup"));
    ASSERT_TRUE(plain->run());
  }
  auto coded_view = s().details(coded_id);
  ASSERT_TRUE(coded_view);
  auto coded_same = s().is_unchanged(coded_id, coded_view->to_draft(), SecretForm{});
  ASSERT_TRUE(coded_same) << coded_same.error().message;
  // The draft comes straight from the stored view, yet the answer is false, because the form
  // cannot carry a code field's value back.
  EXPECT_FALSE(*coded_same);
}

}  // namespace
}  // namespace tovrel::owner::owner_store
