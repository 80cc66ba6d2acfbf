#include <gtest/gtest.h>

#include <fstream>

#include "vault/storage/keying.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using testing::kTestPassphrase;
using testing::query_int;
using testing::query_text;

constexpr std::string_view kNewPassphrase = "a brand new passphrase";

void exec(sql::Connection& conn, const char* sql) {
  ASSERT_TRUE(conn.exec(sql)) << sql << ": " << conn.last_error().message;
}

class BackupTest : public testing::VaultTest {
 protected:
  fs::path at(const std::string& name) { return test_vault().home() / name; }
  void add_items() {
    exec(conn(), "INSERT INTO item (title, kind, notes, revision) VALUES ('Mail', 'login', '', 1)");
    exec(conn(), "INSERT INTO agent (name, token, created_at) VALUES ('claude', x'00', 1)");
    exec(conn(), "INSERT INTO exec_grant (agent_id, item_id, project_dir, mode, created_at) "
                 "VALUES (1, 1, '/p', 'allow', 1)");
  }
};

TEST_F(BackupTest, BackupLocksTheVaultAndOpensWithTheSamePassphrase) {
  add_items();
  ASSERT_TRUE(vault().backup(at("copy.db")));
  EXPECT_TRUE(vault().is_locked());
  EXPECT_FALSE(fs::exists(at("copy.db.lock"))) << "no lock file stays beside a backup";
  auto again = vault().backup(at("copy2.db"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), VaultErrorKind::Locked);

  auto copy = Vault::open(at("copy.db"));
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->unlock(kTestPassphrase));
  EXPECT_EQ(query_text(**copy->connection(), "SELECT title FROM item"), "Mail");
}

TEST_F(BackupTest, BackupRefusesExistingTargetsAndChangesNothing) {
  { std::ofstream(at("exists.db")) << "keep"; }
  { std::ofstream(at("j.db-journal")) << ""; }
  for (const char* name : {"exists.db", "j.db"}) {
    if (vault().is_locked()) {
      ASSERT_TRUE(vault().unlock(kTestPassphrase));
    }
    auto r = vault().backup(at(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), VaultErrorKind::AlreadyExists) << name;
  }
  std::ifstream in(at("exists.db"));
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  EXPECT_FALSE(fs::exists(at("j.db")));
}

TEST_F(BackupTest, RestoreMakesASeparateVaultWithoutAgentAccess) {
  add_items();
  const std::string device = query_text(conn(), "SELECT device_id FROM sync_device");
  ASSERT_TRUE(vault().backup(at("copy.db")));

  auto wrong = Vault::restore(at("copy.db"), at("restored.db"), "not the passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), VaultErrorKind::WrongKeyOrCorrupt);
  EXPECT_FALSE(fs::exists(at("restored.db")));
  EXPECT_TRUE(fs::exists(at("restored.db.lock")));

  auto held = Vault::restore(test_vault().path(), at("other.db"), kTestPassphrase);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), VaultErrorKind::Busy) << "the source is open in this process";

  auto restored = Vault::restore(at("copy.db"), at("restored.db"), kTestPassphrase);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(restored->is_locked());
  EXPECT_FALSE(fs::exists(at("copy.db.lock"))) << "no lock file stays beside the backup it read";
  auto busy = Vault::open(at("restored.db"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), VaultErrorKind::Busy) << "the restored vault holds its lock file";

  ASSERT_TRUE(restored->unlock(kTestPassphrase));
  sql::Connection& conn = **restored->connection();
  EXPECT_NE(query_text(conn, "SELECT device_id FROM sync_device"), device);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM agent WHERE revoked_at IS NULL"), 0);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM exec_grant"), 0);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM restore_review WHERE item_id = 1"), 1);
  EXPECT_EQ(query_text(conn, "SELECT title FROM item"), "Mail");
}

TEST(RestoreTest, RestoreOfAnOlderBackupMigratesOnlyTheTarget) {
  tovrel::testing::TempDir dir;
  const auto at = [&](const char* name) { return dir / name; };
  const fs::path old = at("v20.db");
  testing::create_file_at_version(old, 20);
  auto restored = Vault::restore(old, at("new.db"), kTestPassphrase);
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(restored->unlock(kTestPassphrase));
  EXPECT_EQ(query_int(**restored->connection(), "PRAGMA user_version"), 34);

  auto raw = open_configured(old, sql::OpenMode::ReadOnly);
  ASSERT_TRUE(raw && apply_key(*raw, kTestPassphrase));
  EXPECT_EQ(query_int(*raw, "PRAGMA user_version"), 20);
}

TEST_F(BackupTest, RestoreRefusesASourceWithACompanionFile) {
  ASSERT_TRUE(vault().backup(at("copy.db")));
  { std::ofstream(at("copy.db-wal")) << ""; }
  auto r = Vault::restore(at("copy.db"), at("restored.db"), kTestPassphrase);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VaultErrorKind::InvalidInput);
}

TEST_F(BackupTest, RefusedPassphraseChangesLeaveTheVaultUnlocked) {
  struct Case {
    std::string current, fresh;
    VaultErrorKind kind;
  };
  const Case cases[] = {
      {std::string(kTestPassphrase), std::string(kTestPassphrase), VaultErrorKind::InvalidInput},
      {std::string(kTestPassphrase), "eleven char", VaultErrorKind::InvalidInput},
      {"", std::string(kNewPassphrase), VaultErrorKind::InvalidInput},
      {"not the passphrase", std::string(kNewPassphrase), VaultErrorKind::WrongKeyOrCorrupt},
  };
  for (const Case& c : cases) {
    auto r = vault().change_passphrase(c.current, c.fresh);
    ASSERT_FALSE(r) << c.fresh;
    EXPECT_EQ(r.error(), c.kind) << c.current << " -> " << c.fresh;
    EXPECT_FALSE(vault().is_locked());
  }
  ASSERT_TRUE(vault().lock());
  EXPECT_EQ(vault().change_passphrase(kTestPassphrase, kNewPassphrase).error(), VaultErrorKind::Locked);
}

TEST_F(BackupTest, ChangedPassphraseReplacesTheOldOne) {
  add_items();
  int ended = 0;
  vault().on_session_end([&] { ++ended; });
  ASSERT_TRUE(vault().change_passphrase(kTestPassphrase, kNewPassphrase));
  EXPECT_FALSE(vault().is_locked());
  EXPECT_EQ(ended, 1) << "the change locks in between";
  EXPECT_EQ(query_text(conn(), "SELECT title FROM item"), "Mail");

  test_vault().close();
  auto v = Vault::open(test_vault().path());
  ASSERT_TRUE(v);
  auto old = v->unlock(kTestPassphrase);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), VaultErrorKind::WrongKeyOrCorrupt);
  ASSERT_TRUE(v->unlock(kNewPassphrase));
}

TEST_F(BackupTest, CompanionFileBesideTheVaultBlocksWholeFileOperations) {
  { std::ofstream(test_vault().path().string() + "-wal") << ""; }
  auto r = vault().change_passphrase(kTestPassphrase, kNewPassphrase);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VaultErrorKind::Storage);
  EXPECT_TRUE(vault().is_locked());
  ASSERT_TRUE(vault().unlock(kTestPassphrase)) << "the old passphrase still opens the file";
  auto b = vault().backup(at("copy.db"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), VaultErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(at("copy.db")));
  fs::remove(test_vault().path().string() + "-wal");
  ASSERT_TRUE(vault().unlock(kTestPassphrase));
}

}  // namespace
}  // namespace tovrel::vault
