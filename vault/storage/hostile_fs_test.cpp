// Vault files on a hostile file system: every case is done by the real file system (links,
// renames, deleted lock files, damaged bytes, racing openers, a full disk), so that what
// held once keeps holding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vault/storage/keying.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"
#include "vault/storage/vault_files.hpp"

namespace tovrel::vault {
namespace {

using testing::field;
using testing::kTestPassphrase;
using tovrel::testing::TempDir;

// The kind expected wherever a path, a file or an input is refused as such, rather than for being
// busy, locked or damaged.
constexpr VaultErrorKind kHostileInvalid = VaultErrorKind::InvalidInput;

using tovrel::testing::file_contents;

// Truncates and rewrites in place, so an existing file keeps its inode and a missing one is made.
// The stream closes on return, so the bytes can be read back or opened straight after the call.
void overwrite_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A path with a NUL byte in it: what the system would see is only the part before it.
fs::path with_nul(const fs::path& dir, std::string_view before, std::string_view after) {
  // Built by length, so the full name keeps both parts. With "src.db" and "x.db" the path holds
  // eleven characters, yet a system call given its c_str() would act on "src.db", a file that
  // exists.
  std::string name(before);
  name.push_back('\0');
  name.append(after);
  return dir / name;
}

// Runs `body` in a child process and returns its exit code (-1 when it did not exit).
int in_child(const std::function<int()>& body) {
  // The child ends with _exit, so it runs no static destructors and none of the test framework's
  // teardown, which belong to the parent. Only the low eight bits of the body's result come back,
  // so codes have to stay within 0 to 255.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Gives 0 for an opened vault and 10 plus the error kind otherwise; the offset keeps a kind whose
// value is 0 apart from success. The opened Vault is destroyed on return, so a child using this
// holds nothing when it exits.
int open_result_code(const fs::path& path) {
  auto v = Vault::open(path);
  if (v) return 0;
  return 10 + static_cast<int>(v.error().kind());
}

// What in_child returns when open_result_code ran in the child and found the vault in use.
constexpr int kBusyCode = 10 + static_cast<int>(VaultErrorKind::Busy);

// The outcome of an operation without its value.
template <class T>
Status status_of(Result<T> result) {
  // The result is taken by value, so a Vault or lock inside it is gone when this returns and
  // cannot make the next case busy.
  if (!result) return std::unexpected(result.error());
  return {};
}

// Drops the Vault that `v` holds, releasing its files.
void drop(Result<Vault>& v) { v = fail(VaultErrorKind::Locked); }

// Any failure of details() turns into "<missing>", so a lost item shows up as a plain mismatch of
// titles and does not end the test.
std::string title_of(Vault& vault, std::int64_t id) {
  auto details = vault.details(id);
  return details ? details->title : std::string("<missing>");
}

// One vault made once for the suite: its bytes are the source of the damaged copies, and
// it is the vault that backups, swaps and NUL paths are tried on.
class HostileFsTest : public ::testing::Test {
 protected:
  // Done once because each create and unlock has to derive a key from the passphrase; the tests
  // then copy the finished bytes instead.
  static void SetUpTestSuite() {
    suite_dir_ = std::make_unique<TempDir>();
    const fs::path path = suite_dir_->path() / "template.db";
    {
      auto v = Vault::create(path, kTestPassphrase);
      ASSERT_TRUE(v) << v.error();
      ASSERT_TRUE(v->unlock(kTestPassphrase));
      ASSERT_TRUE(v->add(testing::custom_draft("Kept")));
    }
    // Read only after the scope above has destroyed the Vault, so the bytes are those of a closed
    // file and not of one still being worked on.
    template_bytes_ = file_contents(path);
  }
  static void TearDownTestSuite() { suite_dir_.reset(); }

  fs::path at(const std::string& name) const { return dir_ / name; }
  // A copy of the suite's vault at `name`, which opens and unlocks with kTestPassphrase.
  fs::path vault_copy(const std::string& name) const {
    // The stream makes a new file with whatever mode the umask leaves, so the chmod after it
    // narrows access to the owner. Each copy is a file of its own, but with the same salt and
    // therefore the same key as the template.
    overwrite_bytes(at(name), template_bytes_);
    ::chmod(at(name).c_str(), 0600);
    return at(name);
  }

  // A new fixture object is made for each test, so names such as "v.db" can be used again in every
  // test without meeting an earlier one's files. The suite's directory and bytes are static and
  // shared, and are only read after setup.
  TempDir dir_;
  static inline std::unique_ptr<TempDir> suite_dir_;
  static inline std::string template_bytes_;
};

// ---- the file the engine opens is the file that open checked ----

TEST_F(HostileFsTest, UnlockRefusesAVaultPathGivenAnotherFileAfterOpen) {
  // The swap falls between open and unlock. Both files are copies of one template and take the
  // same passphrase, so the key and the contents cannot tell them apart: the refusal has to come
  // from which file it is.
  struct Case {
    std::string name;
    std::function<void(const fs::path& vault, const fs::path& other)> swap;
  };
  const Case cases[] = {
      {"a symbolic link to another vault",
       [](const fs::path& v, const fs::path& other) {
         fs::rename(v, fs::path(v) += ".moved");
         fs::create_symlink(other, v);
       }},
      {"another vault renamed over it", [](const fs::path& v, const fs::path& other) { fs::rename(other, v); }},
      {"nothing", [](const fs::path& v, const fs::path&) { fs::remove(v); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path mine = vault_copy("mine" + std::to_string(n) + ".db");
    const fs::path other = vault_copy("other" + std::to_string(n++) + ".db");
    auto opened = Vault::open(mine);
    ASSERT_TRUE(opened) << c.name;
    // Taken before the swap, to be compared after the unlock attempt, because an engine that had
    // opened the wrong file could also have written to it.
    const std::string other_before = file_contents(other);
    c.swap(mine, other);
    auto unlocked = opened->unlock(kTestPassphrase);
    ASSERT_FALSE(unlocked) << c.name;
    EXPECT_EQ(unlocked.error(), kHostileInvalid) << c.name;
    EXPECT_TRUE(opened->is_locked()) << c.name;
    // In the rename case the other vault has left this path and now sits at the first one's, so
    // there is nothing here to compare.
    if (fs::exists(other)) {
      EXPECT_EQ(file_contents(other), other_before) << c.name << ": the other vault must not be written";
    }
    // The refused unlock must leave the vault locked in effect as well as in name: an operation
    // that needs the key still answers Locked.
    auto backup = opened->backup(at("b" + std::to_string(n) + ".db"));
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error(), VaultErrorKind::Locked);
  }
}

// require_held_file starts a write transaction on the connection, then asks through the held
// descriptor whether this process has the engine's lock byte. The answer is yes only when both are
// the same file.
TEST_F(HostileFsTest, EngineConnectionMustWorkOnTheHeldFile) {
  // Plain files: the proof does not depend on keys, only on which file the engine opened.
  for (const char* name : {"held.db", "elsewhere.db"}) {
    // The engine makes a database file lazily, so the CREATE TABLE is what puts real content on
    // disk. The connection closes at the end of each round.
    auto conn = sql::Connection::open(at(name), sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE t (x)"));
  }
  auto lock = acquire_sidecar_lock(at("held.db"));
  ASSERT_TRUE(lock);
  // Without a held descriptor require_held_file answers InvalidInput straight away, which would
  // make the refusal further down pass for the wrong reason.
  ASSERT_TRUE(lock->hold_vault_file(at("held.db")));

  auto same = sql::Connection::open(at("held.db"), sql::OpenMode::ReadWrite);
  ASSERT_TRUE(same);
  // The probe's transaction is rolled back before the call returns, so this connection can stay
  // open without keeping a write lock on the file.
  EXPECT_TRUE(require_held_file(*same, *lock));

  // As if the path had been swapped between the check and the engine's open.
  auto other = sql::Connection::open(at("elsewhere.db"), sql::OpenMode::ReadWrite);
  ASSERT_TRUE(other);
  // The write lock now sits on "elsewhere.db", so the query on the held file finds the byte
  // unlocked, and that counts as a different file.
  auto refused = require_held_file(*other, *lock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kHostileInvalid);

  // The engine itself follows no link on the way to the file.
  fs::create_symlink(at("held.db"), at("link.db"));
  EXPECT_FALSE(sql::Connection::open(at("link.db"), sql::OpenMode::ReadWrite));
}

// ---- a lost lock file lets no second writer in ----

TEST_F(HostileFsTest, DeletedOrReplacedLockFileKeepsSecondOpenersOut) {
  const fs::path path = vault_copy("v.db");
  // += adds to the name itself, giving "v.db.lock"; the / operator would have made ".lock" an
  // entry below "v.db".
  const fs::path lock_path = fs::path(path) += ".lock";
  auto first = Vault::open(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->unlock(kTestPassphrase));

  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"deleted", [&] { fs::remove(lock_path); }},
      {"replaced", [&] {
         overwrite_bytes(at("fresh.lock"), "");
         fs::rename(at("fresh.lock"), lock_path);
       }},
  };
  // The first vault stays open through both cases, and the damage adds up: the second case puts a
  // new file where the first had deleted the old one. File locks belong to the inode, so a lock on
  // the new file would not meet one taken on the old.
  for (const Case& c : cases) {
    c.damage();
    auto second = Vault::open(path);
    ASSERT_FALSE(second) << c.name;
    EXPECT_EQ(second.error(), VaultErrorKind::Busy) << c.name;
    // Asked from another process as well, because classic POSIX record locks conflict between
    // processes but not within one; an answer from this process alone would not cover both.
    EXPECT_EQ(in_child([&] { return open_result_code(path); }), kBusyCode) << c.name << ", in another process";
    EXPECT_EQ(in_child([&] {
                auto restored = Vault::restore(path, at("r.db"), kTestPassphrase);
                return restored ? 0 : 10 + static_cast<int>(restored.error().kind());
              }),
              kBusyCode)
        << c.name << ": a restore from a vault in use";
  }
  // Losing the lock file must not cost the rightful holder its session, so it still writes after
  // both kinds of damage.
  ASSERT_TRUE(first->add(testing::custom_draft("Still mine")));
  drop(first);
  // Shows that the Busy answers came from the live holder and not from the damaged lock file,
  // which is still as the cases left it.
  EXPECT_EQ(in_child([&] { return open_result_code(path); }), 0) << "free again once the holder is gone";
}

// ---- a NUL byte in a path ----

TEST_F(HostileFsTest, PathsWithANulByteAreRefusedBeforeAnythingIsTouched) {
  const fs::path source = vault_copy("src.db");
  // Makes the cut-off name "v.db.lock" a real file, so an open that lost the part after the NUL
  // would find something there to act on.
  overwrite_bytes(at("v.db.lock"), "");
  auto unlocked = Vault::open(vault_copy("live.db"));
  ASSERT_TRUE(unlocked);
  ASSERT_TRUE(unlocked->unlock(kTestPassphrase));

  // The system would see this path as "nul". If the name were cut before a suffix was added, the
  // lock would become "nul.lock", which is why both names are looked for at the end.
  const fs::path nul_new = with_nul(dir_.path(), "nul", "evil.db");
  struct Case {
    std::string name;
    std::function<Status()> run;
  };
  // Each entry point that takes a path is tried by itself, with the NUL in the source and in the
  // target where there are two. status_of brings the differing result types down to one Status.
  const Case cases[] = {
      {"open of a lock file", [&] { return status_of(Vault::open(with_nul(dir_.path(), "v.db.lock", ".db"))); }},
      {"open", [&] { return status_of(Vault::open(with_nul(dir_.path(), "src.db", ".db"))); }},
      {"create", [&] { return status_of(Vault::create(nul_new, kTestPassphrase)); }},
      {"backup", [&] { return unlocked->backup(nul_new); }},
      {"restore target", [&] { return status_of(Vault::restore(source, nul_new, kTestPassphrase)); }},
      {"restore source",
       [&] { return status_of(Vault::restore(with_nul(dir_.path(), "src.db", "x.db"), at("r.db"), kTestPassphrase)); }},
      {"copy target", [&] { return copy_into_new_file(source, nul_new); }},
      {"copy source", [&] { return copy_into_new_file(with_nul(dir_.path(), "src.db", "x"), at("c.db")); }},
      {"lock", [&] { return status_of(acquire_sidecar_lock(nul_new)); }},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), kHostileInvalid) << c.name;
  }
  for (const char* made : {"nul", "nul.lock", "r.db", "r.db.lock", "c.db"}) {
    EXPECT_FALSE(fs::exists(at(made))) << made << " must not have been made";
  }
  // The source was named in several refused calls, among them two with its cut-off name, so its
  // bytes are compared with the template.
  EXPECT_EQ(file_contents(source), template_bytes_);
}

// ---- a journal the engine ignores ----

TEST_F(HostileFsTest, ColdJournalDoesNotBlockBackupOrRestoreButAHotOneDoes) {
  const fs::path path = vault_copy("v.db");
  const fs::path journal = fs::path(path) += "-journal";
  auto v = Vault::open(path);
  ASSERT_TRUE(v);
  struct Case {
    std::string name;
    std::string journal;
    bool copies;
  };
  // Followed by 504 zero bytes this makes 512, the same length as the zeroed journals, so the
  // start of the file is what sets this case apart and not its size.
  const std::string hot_header("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  // The live header has to stay last: the unlock at the top of each round meets the journal left
  // by the round before, which up to then is a cold one.
  const Case cases[] = {
      {"empty", "", true},
      {"zeroed header", std::string(512, '\0'), true},
      {"zeroed header, later bytes left", std::string(28, '\0') + std::string(484, 'x'), true},
      {"live header", hot_header + std::string(504, '\0'), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    ASSERT_TRUE(v->unlock(kTestPassphrase)) << c.name;
    // What a writer killed before its journal was removed leaves beside the file.
    overwrite_bytes(journal, c.journal);
    // Each round writes to a new target name, so a backup made earlier cannot be the reason for a
    // refusal.
    auto backed = v->backup(at("b" + std::to_string(n) + ".db"));
    EXPECT_EQ(backed.has_value(), c.copies) << c.name;
    if (!backed) {
      EXPECT_EQ(backed.error(), kHostileInvalid) << c.name;
    }
  }
  // Restoring from a vault in use answers Busy, so the holder has to go before the journal's
  // effect can be seen. The zeroed journal is then written again because the loop ended with the
  // live one.
  drop(v);
  overwrite_bytes(journal, std::string(512, '\0'));
  auto restored = Vault::restore(path, at("restored.db"), kTestPassphrase);
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(restored->unlock(kTestPassphrase));
  // "Kept" is the item the suite put in its template, so finding it shows that the content came
  // across and not merely a file that opens.
  auto items = restored->search("Kept");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);
  drop(restored);
  overwrite_bytes(journal, hot_header + std::string(504, '\0'));
  auto refused = Vault::restore(path, at("restored2.db"), kTestPassphrase);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kHostileInvalid);
  EXPECT_FALSE(fs::exists(at("restored2.db")));
}

// ---- a path too long for the engine ----

TEST_F(HostileFsTest, PathTooLongForTheEngineIsRefusedAtCreateAndOpen) {
  // The engine adds suffixes to the vault's path, so the limit leaves room for "-journal". If
  // mxPathname is 512, the longest vault path is 512 - 8 = 504 bytes.
  EXPECT_EQ(kMaxVaultPathBytes + std::string_view("-journal").size(),
            static_cast<std::size_t>(sqlite3_vfs_find(nullptr)->mxPathname));
  // Folders deep enough that "<deep>/<name>.db" lands exactly on the limit.
  fs::path deep = fs::canonical(dir_.path());
  while (deep.native().size() + 1 + 100 < kMaxVaultPathBytes - 16) deep /= std::string(100, 'd');
  fs::create_directories(deep);
  // The bytes left for a file name after the folder and one slash. With a limit of 504 and a
  // folder of 434 bytes, room is 69: 66 letters and ".db" give exactly 504, and one letter more
  // gives 505. The loop above stops early enough to leave at least 16 bytes, while each folder
  // name stays at 100.
  const std::size_t room = kMaxVaultPathBytes - deep.native().size() - 1;
  const fs::path longest = deep / (std::string(room - 3, 'v') + ".db");
  const fs::path too_long = deep / (std::string(room - 2, 'v') + ".db");
  ASSERT_EQ(longest.native().size(), kMaxVaultPathBytes);

  auto refused = Vault::create(too_long, kTestPassphrase);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kHostileInvalid);
  EXPECT_FALSE(fs::exists(too_long));
  // The lock file's name is looked for too, since a lock taken before the length check would leave
  // it behind.
  EXPECT_FALSE(fs::exists(fs::path(too_long) += ".lock")) << "nothing is made before the refusal";

  {
    // This vault is closed at the end of the scope, so the opens below are judged on the path's
    // length and not answered with Busy.
    auto made = Vault::create(longest, kTestPassphrase);
    ASSERT_TRUE(made) << made.error();
  }
  // The same vault, its folder moved one level deeper, can no longer be reached by the engine.
  const fs::path deeper = deep.parent_path() / "x" / deep.filename();
  // Makes only the folder "x"; the rename then puts the deep folder inside it. That adds "/x" to
  // the path, two bytes past the limit, while the file itself is unchanged.
  fs::create_directories(deeper.parent_path());
  fs::rename(deep, deeper);
  auto opened = Vault::open(deeper / longest.filename());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kHostileInvalid);
  fs::rename(deeper, deep);
  // Moved back, the same file opens and unlocks, so the refusal was about the path alone and did
  // the vault no harm.
  auto back = Vault::open(longest);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->unlock(kTestPassphrase));
}

// ---- bad input that held ----

TEST_F(HostileFsTest, WhatSitsAtTheVaultPathIsRefusedAndNothingIsFollowed) {
  const fs::path real = vault_copy("real.db");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    VaultErrorKind open_kind;
  };
  const Case cases[] = {
      {"symbolic link to a vault", [&](const fs::path& p) { fs::create_symlink(real, p); }, kHostileInvalid},
      {"dangling symbolic link", [&](const fs::path& p) { fs::create_symlink(at("nowhere.db"), p); }, kHostileInvalid},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, kHostileInvalid},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, kHostileInvalid},
      {"hard link of a vault", [&](const fs::path& p) { fs::create_hard_link(real, p); }, kHostileInvalid},
      {"symbolic link as the lock file",
       [&](const fs::path& p) {
         // The vault itself is a sound copy here, so the refusal can only come from the link that
         // stands in for its lock file.
         overwrite_bytes(p, template_bytes_);
         fs::create_symlink(at("lock-target"), fs::path(p) += ".lock");
       },
       kHostileInvalid},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path p = at("case" + std::to_string(n++) + ".db");
    c.make(p);
    // The FIFO case also has to return at all: a plain blocking open for reading would wait there
    // until some writer came.
    auto opened = Vault::open(p);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.open_kind) << c.name;
    auto created = Vault::create(p, kTestPassphrase);
    ASSERT_FALSE(created) << c.name;
    // Anything at the path counts as existing, even the dangling link, for which a check that
    // follows links would report no file.
    EXPECT_EQ(created.error(), VaultErrorKind::AlreadyExists) << c.name;
    auto restored = Vault::restore(real, p, kTestPassphrase);
    ASSERT_FALSE(restored) << c.name;
  }
  EXPECT_FALSE(fs::exists(at("nowhere.db"))) << "a dangling link is never created through";
  EXPECT_FALSE(fs::exists(at("lock-target"))) << "a linked lock file is never created through";
  EXPECT_EQ(file_contents(real), template_bytes_);
}

TEST_F(HostileFsTest, DamagedOrForeignFilesAreRefusedAndLeftAsTheyWere) {
  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 random(22);
  std::string noise(16384, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string flipped = template_bytes_;
  // Offset 5096 lies in the second 4096-byte page. The first page stays intact, so the file gets
  // past the first read of user_version and the damage has to be found later, by a step that reads
  // further.
  flipped[4096 + 1000] = static_cast<char>(flipped[4096 + 1000] ^ 0x01);
  std::string flipped_salt = template_bytes_;
  // The file begins with the salt, from which the key is derived together with the passphrase. One
  // changed bit gives another key, so the right passphrase then fails just as a wrong one would.
  flipped_salt[3] = static_cast<char>(flipped_salt[3] ^ 0x80);
  {
    auto plain = sql::Connection::open(at("plain.db"), sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(plain);
    // The engine reads this file as if it were encrypted, so its version and table are never
    // reached and the answer is the one for a wrong key, not the one for an unsupported schema.
    ASSERT_TRUE(plain->exec("CREATE TABLE item (id INTEGER PRIMARY KEY, title TEXT); PRAGMA user_version = 34"));
  }
  struct Case {
    std::string name;
    std::string bytes;
    VaultErrorKind kind;
  };
  // The cut at a page boundary keeps half of the file, rounded down to whole pages: 40,960 bytes
  // give 40,960 / 8192 * 4096 = 20,480. The pages that remain are each undamaged; what is wrong is
  // that the rest are gone.
  const Case cases[] = {
      {"cut inside the first page", template_bytes_.substr(0, 100), VaultErrorKind::WrongKeyOrCorrupt},
      {"cut at a page boundary", template_bytes_.substr(0, template_bytes_.size() / 8192 * 4096),
       VaultErrorKind::WrongKeyOrCorrupt},
      {"one byte flipped in a page", flipped, VaultErrorKind::WrongKeyOrCorrupt},
      {"one byte flipped in the salt", flipped_salt, VaultErrorKind::WrongKeyOrCorrupt},
      {"random bytes", noise, VaultErrorKind::WrongKeyOrCorrupt},
      {"a plain SQLite file", file_contents(at("plain.db")), VaultErrorKind::WrongKeyOrCorrupt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path p = at("damaged" + std::to_string(n++) + ".db");
    overwrite_bytes(p, c.bytes);
    auto v = Vault::open(p);
    // Opening needs no key and so cannot judge the content; the damage is reported only once
    // unlock tries to read it.
    ASSERT_TRUE(v) << c.name;
    auto unlocked = v->unlock(kTestPassphrase);
    ASSERT_FALSE(unlocked) << c.name;
    EXPECT_EQ(unlocked.error(), c.kind) << c.name;
    EXPECT_TRUE(v->is_locked()) << c.name;
    // The vault is released before the bytes are compared, so a write made while closing would be
    // noticed too.
    drop(v);
    EXPECT_EQ(file_contents(p), c.bytes) << c.name << ": a refused file is not written";
    EXPECT_FALSE(fs::exists(fs::path(p) += "-journal")) << c.name;
  }
}

TEST_F(HostileFsTest, OutsizedAndOddInputIsRefusedOrKeptExactly) {
  auto v = Vault::open(vault_copy("v.db"));
  ASSERT_TRUE(v);
  // 1 << 20 is 1,048,576 bytes, far above the 1,024 that check_passphrase lets through.
  const std::string huge_passphrase(1 << 20, 'p');
  auto unlock_huge = v->unlock(huge_passphrase);
  ASSERT_FALSE(unlock_huge);
  EXPECT_EQ(unlock_huge.error(), kHostileInvalid);
  auto create_huge = Vault::create(at("huge.db"), huge_passphrase);
  ASSERT_FALSE(create_huge);
  EXPECT_EQ(create_huge.error(), kHostileInvalid);
  EXPECT_FALSE(fs::exists(at("huge.db")));
  // The refused passphrase has to leave the vault open and locked, ready for the right one.
  ASSERT_TRUE(v->unlock(kTestPassphrase));

  // Both strings are given with their length. For the second this is essential: built from the
  // literal alone it would end at the NUL and hold 6 bytes instead of 12.
  const std::string bad_utf8("\xff\xfe\xc3(\xed\xa0\x80", 7);
  const std::string with_nul_text("before\0after", 12);
  // value goes into each of the fields, named f0, f1 and so on; stored says whether add has to
  // take the draft or refuse it as invalid input.
  struct Case {
    std::string name;
    std::string title;
    std::string notes;
    std::string value;
    std::size_t fields;
    bool stored;
  };
  const Case cases[] = {
      {"invalid UTF-8 in title and value", "t" + bad_utf8, "", bad_utf8, 1, true},
      {"NUL bytes in title, notes and value", with_nul_text, with_nul_text, with_nul_text, 1, true},
      {"10 MiB of notes", "big notes", std::string(10 << 20, 'n'), "v", 1, false},
      {"10,000 fields", "many fields", "", "v", 10000, false},
  };
  for (const Case& c : cases) {
    ItemDraft draft;
    draft.title = c.title;
    draft.notes = c.notes;
    draft.kind = CredentialKind::Custom;
    for (std::size_t i = 0; i < c.fields; ++i) draft.fields.push_back(field("f" + std::to_string(i), c.value, true));
    auto added = v->add(std::move(draft));
    ASSERT_EQ(added.has_value(), c.stored) << c.name;
    if (!added) {
      EXPECT_EQ(added.error(), kHostileInvalid) << c.name;
      continue;
    }
    EXPECT_EQ(title_of(*v, added->id), c.title) << c.name;
    auto value = v->reveal(added->id, "f0");
    ASSERT_TRUE(value) << c.name;
    // Compared over the full length, so a value cut at its NUL or with its invalid bytes replaced
    // would fail here.
    EXPECT_EQ(value->view(), c.value) << c.name;
  }
}

// ---- openers racing ----

TEST_F(HostileFsTest, EightThreadsAndFourProcessesOpeningAtOnceGiveOneHolder) {
  const fs::path path = vault_copy("v.db");
  {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    // Each thread fills only its own slot, so no lock is needed, and the slots are read after the
    // joins. They also keep the winner's Vault alive: were it destroyed as its thread ended, a
    // slower thread could open the file too and the count would pass one.
    std::vector<std::optional<Result<Vault>>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i].emplace(Vault::open(path));
      });
    }
    for (auto& t : threads) t.join();
    int held = 0;
    for (auto& r : results) {
      if (r->has_value()) {
        ++held;
      } else {
        EXPECT_EQ(r->error(), VaultErrorKind::Busy);
      }
    }
    // The scope ends right after this and releases the winner, so that the processes below start
    // with a free vault. The threads have been joined by then, which matters because fork copies
    // only the calling thread.
    EXPECT_EQ(held, 1);
  }
  // Each child opens on a shared start signal, reports, and holds until the parent lets go.
  constexpr int kProcesses = 4;
  // Three pipes: closing go starts the children, report carries one byte from each, and closing
  // release lets them exit.
  std::array<int, 2> go{}, report{}, release{};
  ASSERT_EQ(::pipe(go.data()), 0);
  ASSERT_EQ(::pipe(report.data()), 0);
  ASSERT_EQ(::pipe(release.data()), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      ::close(release[1]);
      char byte = 0;
      // A read gives 0 only once every write end is closed, so each child first closes its own
      // copies of go and release. Otherwise the children would keep one another waiting after the
      // parent had let go.
      if (::read(go[0], &byte, 1) != 0) ::_exit(2);  // the parent closes it to start everyone
      auto v = Vault::open(path);
      byte = v ? 'o' : (v.error() == VaultErrorKind::Busy ? 'b' : 'x');
      // After reporting, the child waits on release with its Vault still alive. If it exited at
      // once, a sibling that was slow to open could succeed as well.
      if (::write(report[1], &byte, 1) != 1) ::_exit(3);
      (void)::read(release[0], &byte, 1);
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(release[0]);
  ::close(report[1]);
  ::close(go[1]);
  // The parent has closed its own write end of report, so if children die without reporting, the
  // loop below ends at end of file instead of waiting for four bytes.
  std::string outcomes;
  char byte = 0;
  while (outcomes.size() < kProcesses && ::read(report[0], &byte, 1) == 1) outcomes.push_back(byte);
  ::close(release[1]);
  for (pid_t child : children) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(report[0]);
  // The order of the reports depends on scheduling, so they are sorted: three busy answers and one
  // holder always read "bbbo", and an unexpected error would show as an "x".
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, "bbbo");
}

// ---- a full disk ----

// A small tmpfs mounted for one test; skips the test where mounting is not permitted.
class SmallDisk {
 public:
  // A failed mount is only remembered, not reported, so the test can ask mounted() and skip.
  explicit SmallDisk(const fs::path& at, std::string_view size) : at_(at) {
    fs::create_directories(at_);
    const std::string options = "size=" + std::string(size) + ",mode=0700";
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  // The detaching unmount works even while a file on the disk is still open. As a local of the
  // test, the disk goes before the fixture's directory that contains its mount point.
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same place a second time.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return at_; }

  // Fills the disk with one file until the system says it is full.
  void fill(const fs::path& filler) const {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    // Whole chunks go first for speed; when no more is accepted, single bytes use up whatever
    // space is left.
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(HostileFsTest, FullDiskLosesNothingReportedStoredAndACreateLeavesNoFile) {
  SmallDisk disk(at("disk"), "3m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const fs::path path = disk.path() / "v.db";
  const fs::path filler = disk.path() / "filler";
  // Holds only the items whose add reported success; these are the ones that must survive.
  std::vector<std::pair<std::int64_t, std::string>> stored;
  {
    auto v = Vault::create(path, kTestPassphrase);
    ASSERT_TRUE(v) << v.error();
    ASSERT_TRUE(v->unlock(kTestPassphrase));
    disk.fill(filler);
    // Cutting the filler frees 262,144 bytes. Four values of 60,000 bytes already take 240,000 of
    // them, so the adds soon run out of space.
    fs::resize_file(filler, fs::file_size(filler) - 256 * 1024);  // room for a few items only
    std::mt19937 random(7);
    std::string value(60000, '\0');
    Status last;
    // Ends at the first failed add; the limit of 200 only keeps the loop from running on if the
    // disk never fills.
    for (int i = 0; i < 200 && last; ++i) {
      for (char& c : value) c = static_cast<char>('a' + random() % 26);
      ItemDraft draft = testing::custom_draft("item " + std::to_string(i));
      draft.fields.push_back(field("blob", value, true));
      auto added = v->add(std::move(draft));
      if (added) {
        stored.emplace_back(added->id, added->title);
      } else {
        last = std::unexpected(added.error());
      }
    }
    ASSERT_FALSE(last) << "the disk never filled up";
    // Said as such, so that the owner knows to free space.
    EXPECT_EQ(last.error(), VaultErrorKind::DiskFull) << last.error();
    // With nothing stored, the checks of the stored items would pass without having looked at
    // anything.
    ASSERT_FALSE(stored.empty());
    for (const auto& [id, title] : stored) EXPECT_EQ(title_of(*v, id), title) << "in the session that failed";
  }
  fs::remove(filler);
  {
    // A new open and unlock reads the items back from the file, so it shows what reached the disk
    // and not what the failed session still had in memory.
    auto v = Vault::open(path);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->unlock(kTestPassphrase));
    for (const auto& [id, title] : stored) EXPECT_EQ(title_of(*v, id), title) << "after space was freed";
    EXPECT_TRUE(v->add(testing::custom_draft("after")));
  }

  // The filler was removed above, so this makes it anew and takes up all the space before the
  // create is tried.
  disk.fill(filler);
  const fs::path fresh = disk.path() / "fresh.db";
  auto created = Vault::create(fresh, kTestPassphrase);
  ASSERT_FALSE(created);
  EXPECT_FALSE(fs::exists(fresh)) << "a failed create leaves no vault file";
  EXPECT_FALSE(fs::exists(fs::path(fresh) += "-journal"));
}

}  // namespace
}  // namespace tovrel::vault
