// `tovrel owner` as the owner starts it: on a terminal of its own, typing at its prompts.
#include <gtest/gtest.h>

#include "tests/e2e/app_tree.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal.hpp"

namespace {

using tovrel::testing::PseudoTerminal;
using tovrel::testing::run_process;

using tovrel::testing::kTovrel;
// The fixture creates its vault with this passphrase, and unlock() types it unless a test hands
// over another one.
constexpr std::string_view kPassphrase = "correct horse battery";

// Puts the word "owner" before the given words, so owner({"list", path}) starts `tovrel owner list
// path`. Each call is a process of its own on its own terminal, so nothing unlocked in one call
// carries over to the next.
PseudoTerminal owner(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"owner"};
  all.insert(all.end(), args.begin(), args.end());
  return PseudoTerminal::start(kTovrel, all);
}

// Unlocks at the "Vault passphrase: " prompt.
void unlock(PseudoTerminal& t, std::string_view passphrase = kPassphrase) {
  // A failed ASSERT leaves only this helper, not the test that called it. The test then goes on
  // and fails at the next text it waits for.
  ASSERT_TRUE(t.expect("Vault passphrase: ")) << t.screen();
  t.type(std::string(passphrase) + "\n");
}

// Each test gets a new home and a new vault, made through the program's own `create` prompts, so
// the tests also depend on that command working.
class OwnerMode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = owner({"create", vault_.string()});
    ASSERT_TRUE(t.expect("New vault passphrase: "));
    t.type(std::string(kPassphrase) + "\n");
    ASSERT_TRUE(t.expect("Repeat passphrase: "));
    t.type(std::string(kPassphrase) + "\n");
    // Text on the screen ends in "\r\n" because the terminal turns a newline into both characters;
    // what err() returns is compared with a plain "\n".
    ASSERT_TRUE(t.expect("Vault created and locked.\r\n")) << t.screen() << t.err();
    // Waiting for the exit makes sure the creating process is gone before a test opens the same
    // vault from another one.
    ASSERT_EQ(t.wait(), 0);
  }

  tovrel::testing::TempHome home_;
  tovrel::testing::TempDir dir_;
  // Members are initialised in the order they are declared, so the path must stay below dir_,
  // which it is built from.
  std::filesystem::path vault_ = dir_ / "own.db";
};

TEST_F(OwnerMode, AddedItemsAreListedWithoutHiddenCharactersAndTheVaultLocksAfterEachCommand) {
  auto add = owner({"add", vault_.string()});
  unlock(add);
  ASSERT_TRUE(add.expect("Item name: "));
  // U+202E turns the writing direction round, so a terminal that obeyed it would show this name as
  // "invoiceexe.jpg". The listing below must show "invoicegpj.exe", with the character dropped and
  // the other letters in their typed order.
  add.type("invoice\u202Egpj.exe\n");
  ASSERT_TRUE(add.expect("Secret value: "));
  add.type("s3cret-value\n");
  ASSERT_TRUE(add.expect("Added item 1.\r\nVault locked.\r\n")) << add.screen() << add.err();
  EXPECT_EQ(add.wait(), 0);
  // The screen holds all that the terminal echoed, so this fails if the secret prompt leaves echo
  // on.
  EXPECT_EQ(add.screen().find("s3cret-value"), std::string::npos);

  auto list = owner({"list", vault_.string()});
  unlock(list);
  ASSERT_TRUE(list.expect("1\tCustom\tinvoicegpj.exe\r\nVault locked.\r\n")) << list.screen();
  EXPECT_EQ(list.wait(), 0);

  auto cancelled = owner({"add", vault_.string()});
  unlock(cancelled);
  ASSERT_TRUE(cancelled.expect("Item name: "));
  // Input that ends at a prompt counts as a cancel: status 1 and one line of error.
  cancelled.end_of_input();
  EXPECT_EQ(cancelled.wait(), 1);
  EXPECT_EQ(cancelled.err(), "tovrel owner: Cancelled\n");
}

TEST_F(OwnerMode, ASessionGoesOnAfterFailuresAndEndsLockedAfterABackup) {
  const auto backup = dir_ / "copy.db";
  auto t = owner({"unlock", vault_.string()});
  unlock(t);
  ASSERT_TRUE(t.expect("No browser or agent service is started.\r\n"));
  ASSERT_TRUE(t.expect("tovrel owner> "));
  // An empty line only brings the prompt back. It adds nothing to the error output that is
  // compared in full at the end.
  t.type("\n");
  ASSERT_TRUE(t.expect("tovrel owner> "));
  t.type("bogus words\n");
  ASSERT_TRUE(t.expect("tovrel owner> "));
  t.type("backup\n");
  ASSERT_TRUE(t.expect("tovrel owner> "));
  t.type("backup " + backup.string() + "\n");
  ASSERT_TRUE(t.expect("Confirm encrypted backup to " + backup.string()));
  ASSERT_TRUE(t.expect("Confirm with vault passphrase: "));
  // A wrong passphrase at the confirmation drops this backup but keeps the session open, so the
  // whole command is typed again below.
  t.type("not the passphrase\n");
  ASSERT_TRUE(t.expect("tovrel owner> "));
  t.type("backup " + backup.string() + "\n");
  ASSERT_TRUE(t.expect("Confirm with vault passphrase: "));
  t.type(std::string(kPassphrase) + "\n");
  ASSERT_TRUE(t.expect("Encrypted backup written.\r\nVault locked.\r\n")) << t.screen() << t.err();
  // The three failures before the backup do not change the status: a session that ends in a
  // written backup exits with 0.
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.err(),
            "tovrel owner: Unknown owner command\n"
            "tovrel owner: backup requires a destination\n"
            "tovrel owner: The passphrase is incorrect. Tovrel did nothing.\n");
  EXPECT_TRUE(std::filesystem::exists(backup));
}

TEST_F(OwnerMode, QuitWithWordsAfterItEndsTheSessionAndAWrongPassphraseStaysLocked) {
  auto t = owner({"shell", vault_.string()});
  unlock(t);
  ASSERT_TRUE(t.expect("tovrel owner> "));
  t.type("quit now please\n");
  ASSERT_TRUE(t.expect("Vault locked.\r\n"));
  EXPECT_EQ(t.wait(), 0);

  auto wrong = owner({"list", vault_.string()});
  // The process ends by itself after one wrong passphrase; there is no second prompt to answer.
  unlock(wrong, "wrong passphrase here");
  EXPECT_EQ(wrong.wait(), 1);
  EXPECT_EQ(wrong.err(),
            "tovrel owner: The passphrase is wrong, or the vault file is damaged. The vault stays locked.\n");

  // This word gets as far as the passphrase prompt and is refused as unknown only after the
  // unlock.
  auto keyring = owner({"keyring-enable", vault_.string()});
  unlock(keyring);
  EXPECT_EQ(keyring.wait(), 1);
  EXPECT_EQ(keyring.err(), "tovrel owner: Unknown owner command\n");
}

TEST_F(OwnerMode, ChangingThePassphraseUsesTheOneTypedToUnlock) {
  constexpr std::string_view kNew = "a new long passphrase";
  auto t = owner({"change-passphrase", vault_.string()});
  // This command has a prompt text of its own, so unlock(), which waits for "Vault passphrase: ",
  // cannot be used here.
  ASSERT_TRUE(t.expect("Current passphrase: "));
  t.type(std::string(kPassphrase) + "\n");
  ASSERT_TRUE(t.expect("New passphrase: "));
  t.type(std::string(kNew) + "\n");
  ASSERT_TRUE(t.expect("Repeat new passphrase: "));
  t.type(std::string(kNew) + "\n");
  ASSERT_TRUE(t.expect("Passphrase changed. Old backups still require the old passphrase.\r\nVault locked.\r\n"))
      << t.screen() << t.err();
  EXPECT_EQ(t.wait(), 0);

  auto list = owner({"list", vault_.string()});
  // Opening the vault with the new passphrase in a new process shows that the change reached the
  // file.
  unlock(list, kNew);
  ASSERT_TRUE(list.expect("Vault locked.\r\n")) << list.err();
  EXPECT_EQ(list.wait(), 0);
}

TEST(OwnerModeArguments, UsageServeAndRedirectedInputAreAnsweredBeforeAnyPrompt) {
  tovrel::testing::TempHome home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;  // empty: the usage on standard output
  };
  const std::string usage = "tovrel owner: Usage: tovrel owner <create|";
  // 1440 is the highest number of minutes allowed, so that line passes the option check and gets
  // the answer about serve mode; 0 and +1441 lie just outside the range. The vault names are never
  // opened, since each line is answered from its words or from the missing terminal.
  const std::vector<Case> cases = {
      {{}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--help", "x"}, 1, usage},
      {{"list"}, 1, usage},
      {{"list", "v.db", "more"}, 1, usage},
      {{"backup", "v.db"}, 1, usage},
      {{"serve"}, 1, usage},
      {{"serve", "v.db", "w.db"}, 1, usage},
      {{"serve", "--keyring", "--keyring", "v.db"}, 1, usage},
      {{"serve", "v.db", "--idle-minutes", "1440", "--keyring"}, 1,
       "tovrel owner: This build has no owner serve mode. The Tovrel app serves the browser and agents.\n"},
      {{"serve", "v.db", "--idle-minutes", "0"}, 1, "tovrel owner: --idle-minutes needs a number from 1 to 1440\n"},
      {{"serve", "--idle-minutes", "+1441", "v.db"}, 1, "tovrel owner: --idle-minutes needs a number from 1 to 1440\n"},
      {{"list", "v.db"}, 1,
       "tovrel owner: Owner operations require an interactive terminal; redirected input is refused.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"owner"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The input is a pipe with a line already in it, which must not be taken as the answer to a
    // prompt.
    const auto r = run_process(kTovrel, args, "typed ahead\n");
    EXPECT_EQ(r.exit_status, c.status) << testing::PrintToString(c.args);
    if (c.err_start.empty()) {
      EXPECT_TRUE(r.out.starts_with("Usage: tovrel owner <create|")) << r.out;
      EXPECT_TRUE(r.err.empty());
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err_start)) << testing::PrintToString(c.args) << r.err;
      EXPECT_TRUE(r.out.empty());
    }
  }
}

}  // namespace
