/*
 * Exercises a passphrase-protected vault file from its key text to its locked and unlocked
 * periods. The first tests feed tables of cases to free functions. The VaultFileTest group builds
 * files in a temporary directory and sometimes bypasses Vault with a raw connection, to read or
 * change what Vault stored. The UnlockTest group drives lock and unlock on the vault returned by
 * vault(), checking what callbacks, epochs, fences and probes do as a period ends.
 */
#include "vault/vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "vault/storage/keying.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::kTestPassphrase;
using testing::query_int;
using tovrel::testing::TempDir;

constexpr VaultErrorKind kInvalid = VaultErrorKind::InvalidInput;

// An empty view still creates the file, which the side-file and lock-file cases rely on. The
// stream closes on return, so the bytes are written before the next call.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A raw connection keyed with the passphrase only, as a foreign tool would open the file.
sql::Connection raw_keyed(const fs::path& path, std::string_view passphrase) {
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWrite);
  EXPECT_TRUE(conn);
  const SecretBytes key = key_statement("key", passphrase);
  // The key must be set before anything reads the file, so callers get a connection that is
  // already keyed.
  EXPECT_TRUE(conn->exec_secret(key));
  return std::move(*conn);
}

TEST(PassphraseTest, RulesForUnlockAndForNewPassphrases) {
  struct Case {
    std::string passphrase;
    bool unlock_ok;
    bool new_ok;
  };
  // Lengths sit on both sides of each limit: 1 to 1024 bytes for unlock, 12 to 1024 for a new
  // passphrase. The explicit 16 keeps the NUL inside the string; without it the text would stop at
  // 11 bytes and pass for unlock. A leading x' in either case is refused because the cipher would
  // take it as a raw key, while x' further in is plain text.
  const Case cases[] = {
      {"", false, false},
      {"a", true, false},
      {std::string(11, 'a'), true, false},
      {std::string(12, 'a'), true, true},
      {std::string(1024, 'a'), true, true},
      {std::string(1025, 'a'), false, false},
      {std::string("long enough\0pass", 16), false, false},
      {"X'0011223344556677'", false, false},
      {"x'0011223344556677'", false, false},
      {"a x' in the middle", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_passphrase(c.passphrase, PassphraseUse::Unlock).has_value(), c.unlock_ok) << c.passphrase;
    EXPECT_EQ(check_passphrase(c.passphrase, PassphraseUse::New).has_value(), c.new_ok) << c.passphrase;
  }
}

TEST(KeyStatementTest, DoublesQuotesInAnExactlySizedBuffer) {
  struct Case {
    std::string_view name, passphrase, expected;
  };
  // An undoubled quote would end the SQL literal early. Two quotes become four, and with the
  // enclosing pair the rekey case has six.
  const Case cases[] = {
      {"key", "plain", "PRAGMA key = 'plain'"},
      {"key", "it's", "PRAGMA key = 'it''s'"},
      {"rekey", "''", "PRAGMA rekey = ''''''"},
      {"key", "", "PRAGMA key = ''"},
  };
  for (const Case& c : cases) {
    const SecretBytes text = key_statement(c.name, c.passphrase);
    EXPECT_EQ(text.view(), c.expected);
    // A buffer that grew could leave part of the passphrase behind in the memory it gave up.
    EXPECT_EQ(text.capacity(), text.size()) << "the buffer must never have been grown or over-allocated";
  }
}

TEST(PragmaIntegerTest, AcceptsIntegersAndSignedDecimalTextOnly) {
  auto conn = sql::Connection::open_memory();
  ASSERT_TRUE(conn);
  struct Case {
    std::string_view sql;
    std::optional<std::int64_t> value;
  };
  // One above INT64_MAX gives no value instead of wrapping. 2.0 is refused although it is whole,
  // because its SQL type is real.
  const Case cases[] = {
      {"SELECT 7", 7},
      {"SELECT '+12'", 12},
      {"SELECT '-3'", -3},
      {"SELECT '9223372036854775807'", INT64_MAX},
      {"SELECT '9223372036854775808'", std::nullopt},
      {"SELECT '1.5'", std::nullopt},
      {"SELECT ' 1'", std::nullopt},
      {"SELECT '+'", std::nullopt},
      {"SELECT 2.0", std::nullopt},
      {"SELECT NULL", std::nullopt},
      {"SELECT x'01'", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = pragma_i64(*conn, c.sql);
    // Stops on a mismatch, so the expected value below is read only when both sides hold one.
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.sql;
    if (v) {
      EXPECT_EQ(*v, *c.value) << c.sql;
    }
  }
}

// GoogleTest builds a new fixture for each test, so names such as v.db can be reused without
// clashing.
class VaultFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path at(const std::string& name) const { return dir_ / name; }
};

TEST_F(VaultFileTest, CreateRefusesBadTargets) {
  write_file(at("taken.db"), "x");
  // busy.db itself does not exist. A leftover write-ahead log is enough to refuse the name, since
  // SQLite could take it as part of the new database.
  write_file(at("busy.db-wal"), "");
  struct Case {
    std::string name;
    VaultErrorKind kind;
  };
  // The upper-case suffix shows that reserved endings match in any case. The missing parent
  // directory gives Io, so create does not make directories.
  const Case cases[] = {
      {"v.lock", kInvalid},         {"v-wal", kInvalid},
      {"v-JOURNAL", kInvalid},      {"v-shm", kInvalid},
      {"taken.db", VaultErrorKind::AlreadyExists}, {"busy.db", VaultErrorKind::AlreadyExists},
      {"missing/v.db", VaultErrorKind::Io},
  };
  for (const Case& c : cases) {
    auto v = Vault::create(at(c.name), kTestPassphrase);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error(), c.kind) << c.name;
  }
  // This passphrase is 11 bytes, one short of the minimum, and the refusal must leave no file
  // behind.
  auto short_pass = Vault::create(at("new.db"), "eleven char");
  ASSERT_FALSE(short_pass);
  EXPECT_EQ(short_pass.error(), kInvalid);
  EXPECT_FALSE(fs::exists(at("new.db")));
}

TEST_F(VaultFileTest, OpenRefusesMissingLinkedAndAliasedFiles) {
  write_file(at("real.db"), "x");
  fs::create_symlink(at("real.db"), at("link.db"));
  write_file(at("hard.db"), "x");
  // The lock file is named after the vault file, so two names for one file would mean two separate
  // locks.
  fs::create_hard_link(at("hard.db"), at("hard2.db"));
  fs::create_directory(at("dir.db"));
  write_file(at("real.db.lock"), "");
  struct Case {
    std::string name;
    VaultErrorKind kind;
  };
  const Case cases[] = {
      {"missing.db", VaultErrorKind::NotFound},
      {"link.db", kInvalid},
      {"hard.db", kInvalid},
      {"dir.db", kInvalid},
      {"real.db.lock", kInvalid},
  };
  for (const Case& c : cases) {
    auto v = Vault::open(at(c.name));
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error(), c.kind) << c.name;
  }
  // A lock path that is a symbolic link is refused rather than followed.
  write_file(at("other.db"), "x");
  // The target does not exist, so code that followed the link could create a file there and carry
  // on.
  fs::create_symlink(at("elsewhere"), at("other.db.lock"));
  auto v = Vault::open(at("other.db"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), kInvalid);
}

TEST_F(VaultFileTest, NewVaultIsLockedAndOpensWithEngineDefaultsGivenOnlyThePassphrase) {
  const std::string quoted = "it's a 'quoted' passphrase";
  {
    // The inner scope destroys the vault before the file is inspected and opened by other means.
    auto v = Vault::create(at("q.db"), quoted);
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(v->is_locked());
    EXPECT_EQ(v->connection().error(), VaultErrorKind::Locked);
    ASSERT_TRUE(v->unlock(quoted));
    EXPECT_FALSE(v->is_locked());
  }
  struct stat st {};
  ASSERT_EQ(::stat(at("q.db").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(at("q.db.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // No cipher settings are given here, so these reads work only if create kept the engine's
  // defaults. WAL mode is stored in the database file and would show up as the journal mode.
  auto raw = raw_keyed(at("q.db"), quoted);
  EXPECT_EQ(query_int(raw, "PRAGMA user_version"), 34);
  EXPECT_EQ(testing::query_text(raw, "PRAGMA journal_mode"), "delete");
}

TEST_F(VaultFileTest, SecondOpenIsBusyUntilTheFirstIsDropped) {
  // The created vault is a temporary that is gone after this statement, so its lock does not block
  // the open below.
  ASSERT_TRUE(Vault::create(at("v.db"), kTestPassphrase));
  {
    auto first = Vault::open(at("v.db"));
    ASSERT_TRUE(first);
    auto second = Vault::open(at("v.db"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), VaultErrorKind::Busy);

    // Another process is refused the same way.
    const pid_t child = ::fork();
    // The child reports through its exit code and leaves with _exit, which skips destructors such
    // as the one that would remove the shared temporary directory.
    if (child == 0) {
      auto other = Vault::open(at("v.db"));
      ::_exit(!other && other.error() == VaultErrorKind::Busy ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(Vault::open(at("v.db")));
  EXPECT_TRUE(fs::exists(at("v.db.lock"))) << "the lock file is never deleted";
}

TEST_F(VaultFileTest, UnsupportedVersionsAndDamageAreRefused) {
  ASSERT_TRUE(Vault::create(at("v.db"), kTestPassphrase));
  {
    auto raw = raw_keyed(at("v.db"), kTestPassphrase);
    // 33 and 35 are the neighbours of the accepted 34, and 0 is SQLite's value for a database that
    // never set one. Opening succeeds each time because the version can be read only with the key.
    // Each vault is destroyed at the end of its pass, or the next open would be Busy.
    for (const int version : {0, 30, 31, 33, 35}) {
      ASSERT_TRUE(raw.exec(fmt::format("PRAGMA user_version = {}", version).c_str()));
      auto v = Vault::open(at("v.db"));
      ASSERT_TRUE(v);
      auto unlocked = v->unlock(kTestPassphrase);
      ASSERT_FALSE(unlocked) << version;
      EXPECT_EQ(unlocked.error(), VaultErrorKind::UnsupportedSchema) << version;
      EXPECT_TRUE(v->is_locked());
    }
    // Restores the accepted version, so the failure below can come only from the damage.
    ASSERT_TRUE(raw.exec("PRAGMA user_version = 34"));
  }
  // One flipped byte in a page fails the cipher's HMAC check.
  {
    std::fstream f(at("v.db"), std::ios::in | std::ios::out | std::ios::binary);
    // Offset 8292 is byte 100 of the third 4096-byte page, so a check of the first page alone
    // would miss it.
    f.seekp(4096 * 2 + 100);
    f.put('\x5a');
  }
  auto v = Vault::open(at("v.db"));
  ASSERT_TRUE(v);
  auto unlocked = v->unlock(kTestPassphrase);
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error(), VaultErrorKind::WrongKeyOrCorrupt);
}

TEST_F(VaultFileTest, NonVaultFileIsWrongKeyOrCorrupt) {
  write_file(at("junk.db"), std::string(8192, 'j'));
  // Opening does not judge the content; that waits for the key. Junk and a wrong passphrase then
  // give the same error.
  auto v = Vault::open(at("junk.db"));
  ASSERT_TRUE(v);
  auto unlocked = v->unlock(kTestPassphrase);
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error(), VaultErrorKind::WrongKeyOrCorrupt);
}

// Each test ends with the vault unlocked. The session-end test needs that state at its start,
// because its first lock must end a session for the count to reach 1.
class UnlockTest : public testing::SharedVaultTest {};

TEST_F(UnlockTest, RefusedPassphrasesFailBeforeTheFileIsRead) {
  // Starting unlocked matters: the first refused passphrase then shows that unlock locks before it
  // checks its input.
  ASSERT_TRUE(vault().unlock(kTestPassphrase));
  // Each of these would be WrongKeyOrCorrupt if the file were read; InvalidInput proves it was not.
  for (const std::string& p : {std::string(), std::string(1025, 'a'), std::string("a\0b", 3), std::string("X'00'")}) {
    auto r = vault().unlock(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kInvalid);
    EXPECT_TRUE(vault().is_locked()) << "the lock comes first";
  }
  // One byte is allowed for unlock, so this attempt gets as far as the file and fails there
  // instead.
  auto one_byte = vault().unlock("a");
  ASSERT_FALSE(one_byte);
  EXPECT_EQ(one_byte.error(), VaultErrorKind::WrongKeyOrCorrupt);
  ASSERT_TRUE(vault().unlock(kTestPassphrase));
}

TEST_F(UnlockTest, WrongPassphraseLeavesTheVaultLocked) {
  auto r = vault().unlock("not the passphrase");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VaultErrorKind::WrongKeyOrCorrupt);
  EXPECT_TRUE(vault().is_locked());
  ASSERT_TRUE(vault().unlock(kTestPassphrase));
}

TEST_F(UnlockTest, SessionEndWorkRunsOnceAndEpochRenewsAtEveryLock) {
  int runs = 0;
  vault().on_session_end([&] { ++runs; });
  const Epoch before = vault().epoch();
  ASSERT_TRUE(vault().lock());
  EXPECT_EQ(runs, 1);
  const Epoch after_first = vault().epoch();
  EXPECT_NE(before, after_first);
  ASSERT_TRUE(vault().lock());  // locking a locked vault succeeds
  EXPECT_EQ(runs, 1);
  // The epoch changes even when the vault was already locked, so an equal epoch means no lock came
  // in between.
  EXPECT_NE(after_first, vault().epoch());
  ASSERT_TRUE(vault().unlock(kTestPassphrase));
}

TEST_F(UnlockTest, FenceDeliversOnlyWithinItsUnlockedPeriod) {
  ASSERT_TRUE(vault().unlock(kTestPassphrase));
  const DeliveryFence fence = vault().delivery_fence();
  EXPECT_EQ(fence.deliver([] { return 5; }), std::optional<int>(5));

  // The first flag holds back the lock until the delivery is running; the second is set only once
  // the lock has returned.
  std::atomic<bool> inside{false};
  std::atomic<bool> lock_done{false};
  std::thread delivery([&] {
    (void)fence.deliver([&] {
      inside = true;
      // Gives a lock that fails to wait enough time to return and set the flag, which the next
      // check would catch.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(lock_done.load()) << "a lock must wait for the delivery in progress";
      return 0;
    });
  });
  while (!inside) std::this_thread::yield();
  ASSERT_TRUE(vault().lock());
  lock_done = true;
  delivery.join();

  bool called = false;
  // A closed fence must not run the callback, whether it returns a value or nothing.
  EXPECT_FALSE(fence.deliver([&] { return called = true; }));
  EXPECT_FALSE(fence.deliver([&] { called = true; }));
  EXPECT_FALSE(called);
  ASSERT_TRUE(vault().unlock(kTestPassphrase));
  EXPECT_FALSE(fence.deliver([] { return 1; })) << "an old fence stays closed after a new unlock";
  EXPECT_TRUE(vault().delivery_fence().deliver([] { return 1; }));
}

TEST_F(UnlockTest, LockProbeCountsAsLockedUntilTheNextLock) {
  ASSERT_TRUE(vault().unlock(kTestPassphrase));
  auto locked = std::make_shared<std::atomic<bool>>(false);
  // The probe shares ownership of the flag, so the flag lives as long as the probe does.
  vault().set_lock_probe(std::make_shared<const std::function<bool()>>([locked] { return locked->load(); }));
  const DeliveryFence fence = vault().delivery_fence();
  EXPECT_FALSE(vault().is_locked());
  *locked = true;
  EXPECT_TRUE(vault().is_locked());
  EXPECT_FALSE(fence.deliver([] { return 1; }));
  // Unlock locks first, which drops the probe. The flag is still true, so a probe that survived
  // would make the next check fail.
  ASSERT_TRUE(vault().unlock(kTestPassphrase));
  EXPECT_FALSE(vault().is_locked()) << "the probe is dropped at every lock";
}

}  // namespace
}  // namespace tovrel::vault
