// Ids, decimal numbers, threads, hardening, paths and the SQLCipher engine itself.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/harden.hpp"
#include "common/paths.hpp"
#include "common/random.hpp"
#include "common/sqlite.hpp"
#include "common/thread.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel {
namespace {

// The search starts at offset 4 because the prefix's underscore is not in the base32 alphabet.
// Twenty-six characters of 5 bits hold up to 130 bits, so even one repeat among 200 ids points to
// a broken random source, not to chance.
TEST(Ids, HavePrefixAndDistinctBase32Bodies) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = random_id("acc_");
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->starts_with("acc_")) << *id;
    EXPECT_EQ(id->find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 4), std::string::npos) << *id;
    EXPECT_EQ(id->size(), 4u + 26u);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

using Nonce12 = std::array<std::uint8_t, 12>;

// A failed draw throws away the nonces already made and returns an empty list, so callers see a
// failure as a wrong size and never compare zero-filled entries.
std::vector<Nonce12> draw_nonces(int count) {
  std::vector<Nonce12> out(static_cast<std::size_t>(count));
  for (auto& nonce : out) {
    if (!fill_nonce(nonce)) return {};
  }
  return out;
}

// The pool is shared: threads drawing at once, and a child forked with a half-used pool,
// must each get bytes no one else got.
TEST(Nonces, NeverRepeatAcrossThreadsOrAForkedChild) {
  ASSERT_EQ(draw_nonces(5).size(), 5u);  // the pool is filled and partly used before the fork

  // The pipe has to exist before the fork, so that parent and child hold ends of the same one.
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(::pipe(pipe_fds.data()), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code and leaves by _exit. Returning, as a failed ASSERT
  // would do, would run the remaining tests a second time in the child and flush output buffers
  // copied from the parent.
  if (child == 0) {
    const auto nonces = draw_nonces(200);
    // 200 nonces of 12 bytes are 2400 bytes, which fits in an empty Linux pipe, so one write call
    // can take them whole.
    const auto size = static_cast<ssize_t>(nonces.size() * sizeof(Nonce12));
    ::_exit(nonces.size() == 200 && ::write(pipe_fds[1], nonces.data(), static_cast<std::size_t>(size)) == size ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::vector<Nonce12> from_child(200);
  std::size_t got = 0;
  auto* into = reinterpret_cast<std::uint8_t*>(from_child.data());
  // A read may return less than asked, hence the loop. It returns 0 at end of file, which can come
  // only because the parent closed its own write end above; otherwise a child that wrote nothing
  // would leave this loop waiting forever.
  while (got < from_child.size() * sizeof(Nonce12)) {
    const ssize_t n = ::read(pipe_fds[0], into + got, from_child.size() * sizeof(Nonce12) - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // The wait also reaps the child. Its exit code is 0 only if it drew all 200 nonces and wrote
  // every byte of them.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, from_child.size() * sizeof(Nonce12));

  // The outer vector gets its full size before any thread starts and is not resized, so the
  // references the threads capture stay valid. Each thread assigns only its own element, and the
  // joins come before the lists are read.
  std::vector<std::vector<Nonce12>> per_thread(8);
  std::vector<std::thread> threads;
  for (auto& list : per_thread) threads.emplace_back([&list] { list = draw_nonces(2000); });
  for (auto& thread : threads) thread.join();

  // One set takes the child's, the threads' and the parent's later nonces. A repeat between any of
  // them collapses into one entry and leaves the size short of 200 + 16000 + 200 = 16400.
  std::set<Nonce12> seen(from_child.begin(), from_child.end());
  for (const auto& list : per_thread) {
    ASSERT_EQ(list.size(), 2000u);
    seen.insert(list.begin(), list.end());
  }
  for (const auto& nonce : draw_nonces(200)) seen.insert(nonce);
  EXPECT_EQ(seen.size(), 200u + 8u * 2000u + 200u);
}

// A maximum near 2^64 must not let a longer number wrap around into range.
TEST(Decimal, StaysWithinItsMaximumWithoutWrapping) {
  // This is 2^64 - 1, the largest value the type holds, so the next number up cannot be caught by
  // comparing it with the maximum after the arithmetic.
  constexpr std::uint64_t kTop = 18446744073709551615ull;
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  // The fourth row fits in 64 bits but is one above its maximum, so the limit is tested apart from
  // overflow. The last rows fix the syntax: a leading plus is accepted, while empty text and
  // trailing characters give no value.
  const Case cases[] = {
      {"18446744073709551615", kTop, kTop},
      {"18446744073709551616", kTop, std::nullopt},
      {"36893488147419103232", kTop, std::nullopt},  // 2^65: wraps to 0 without the check
      {"18446744073709551615", kTop - 1, std::nullopt},
      {"7", 5, std::nullopt},
      {"5", 5, 5},
      {"+12", 100, 12},
      {"", 100, std::nullopt},
      {"1x", 100, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::parse_decimal(c.text, c.max), c.want) << c.text << " max " << c.max;
}

// Linux keeps 16 bytes for a thread name, the closing zero included. In the third case
// "tovrel-brokerx" fills 14 bytes and the two-byte é would need bytes 15 and 16, so the whole
// character is dropped and 14 bytes remain.
TEST(Threads, OsNameIsCutTo15BytesOnACharacterBoundary) {
  EXPECT_EQ(os_thread_name("tovrel-broker"), "tovrel-broker");
  EXPECT_EQ(os_thread_name("tovrel-questions-list"), "tovrel-question");
  EXPECT_EQ(os_thread_name("tovrel-brokerxé-x"), "tovrel-brokerx");  // é would straddle byte 15
  std::string seen_full, seen_os;
  {
    // The lambda writes to locals of this test by reference, so the thread must be joined before
    // they are read; the inner block is there for that.
    NamedThread t("tovrel-access-requests", [&] {
      seen_full = thread_name();
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen_os = buf;
    });
  }  // joined here
  EXPECT_EQ(seen_full, "tovrel-access-requests");
  EXPECT_EQ(seen_os, "tovrel-access-r");
}

// This changes the whole test process, not just this test: once the hard limit is 0, an
// unprivileged process cannot raise it again, so tests that run later in the same process get no
// core dumps either.
TEST(Harden, TurnsOffCoreDumpsAndDumpable) {
  ASSERT_TRUE(harden::harden_process());
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, 0u);
  EXPECT_EQ(lim.rlim_max, 0u);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

TEST(Results, CompareAsStdExpectedDoes) {
  const Result<int> five = 5;
  const Result<int> failed = fail("busy", "The vault is busy.");
  EXPECT_EQ(five, 5);
  EXPECT_NE(five, 6);
  EXPECT_EQ(failed, std::unexpected(Error{"busy", "The vault is busy."}));
  EXPECT_NE(five, failed);
  EXPECT_EQ(five, Result<int>(5));
  // A default-made Status means success, as with std::expected<void, E>.
  const Status done;
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(Status(fail("io", "x")), std::unexpected(Error{"io", "x"}));
  // A plain std::expected converts to the project's result.
  const Result<int> from_std = std::expected<int, Error>(std::unexpected(Error{"io", "y"}));
  EXPECT_EQ(from_std.error().message, "y");
}

TEST(Paths, FoldersFollowTheXdgVariablesAndFallBackToHome) {
  using Env = std::optional<std::string>;
  // In the three inputs, nullopt stands for an unset variable and "" for one that is set but
  // empty; both have to lead to the same fallback.
  struct Case {
    Env home, data, state;
    std::filesystem::path data_dir, group_dir, log_dir;
  };
  const Case cases[] = {
      // Only HOME: the XDG defaults under it.
      {"/home/owner", std::nullopt, std::nullopt, "/home/owner/.local/share/tovrel",
       "/home/owner/.local/share/tovrel/group", "/home/owner/.local/state/tovrel/logs"},
      {"/home/owner", "/srv/data", "/srv/state", "/srv/data/tovrel", "/srv/data/tovrel/group", "/srv/state/tovrel/logs"},
      // Empty and relative values are ignored.
      {"/home/owner", "", "rel/state", "/home/owner/.local/share/tovrel", "/home/owner/.local/share/tovrel/group",
       "/home/owner/.local/state/tovrel/logs"},
      {"/home/owner", "data", "", "/home/owner/.local/share/tovrel", "/home/owner/.local/share/tovrel/group",
       "/home/owner/.local/state/tovrel/logs"},
      // Without HOME an absolute XDG variable still holds; "." stands for the home folder otherwise.
      {std::nullopt, "/srv/data", std::nullopt, "/srv/data/tovrel", "/srv/data/tovrel/group", "./.local/state/tovrel/logs"},
      {"", std::nullopt, std::nullopt, "./.local/share/tovrel", "./.local/share/tovrel/group", "./.local/state/tovrel/logs"},
  };
  for (const Case& c : cases) {
    // Every row sets all three variables, the absent ones included, so that values from the
    // session running the tests cannot decide the outcome.
    testing::ScopedEnv home("HOME", c.home);
    testing::ScopedEnv data("XDG_DATA_HOME", c.data);
    testing::ScopedEnv state("XDG_STATE_HOME", c.state);
    SCOPED_TRACE(c.data_dir.string());
    EXPECT_EQ(paths::data_dir(), c.data_dir);
    EXPECT_EQ(paths::group_dir(), c.group_dir);
    EXPECT_EQ(paths::log_dir(), c.log_dir);
    EXPECT_EQ(paths::desktop_node_dir(), c.data_dir / "desktop-node");
    // The node commands' default folder is never the window's own node.
    EXPECT_NE(paths::desktop_node_dir(), c.data_dir / "node");
  }
  // Without HOME these lookups report that there is no folder, whereas the folder functions in the
  // table above fall back to ".".
  testing::ScopedEnv unset("HOME", std::nullopt);
  EXPECT_EQ(paths::home_dir(), std::nullopt);
  EXPECT_EQ(paths::data_home(), std::nullopt);
  EXPECT_EQ(paths::state_home(), std::nullopt);
}

std::string pragma_text(sql::Connection& c, const char* pragma) {
  auto st = c.prepare(pragma);
  if (!st || !*st->step()) return "";
  return st->column_text(0);
}

// The engine is SQLCipher 4 with OpenSSL; a keyed file with its default settings (the
// vault's settings) round-trips and refuses a wrong key.
TEST(Engine, IsSqlcipher4AndAKeyedDatabaseRoundTrips) {
  testing::TempDir dir;
  const auto path = dir / "t.db";
  {
    auto c = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(c);
    // The key has to be set before anything touches the file's pages. The doubled quote is SQL
    // escaping, so the passphrase is pass'word, 9 bytes long.
    ASSERT_TRUE(c->exec_secret(SecretBytes(std::string_view("PRAGMA key = 'pass''word'"))));
    EXPECT_EQ(pragma_text(*c, "PRAGMA cipher_version").substr(0, 2), "4.");
    EXPECT_EQ(pragma_text(*c, "PRAGMA cipher_provider"), "openssl");
    EXPECT_EQ(pragma_text(*c, "PRAGMA kdf_iter"), "256000");
    EXPECT_EQ(pragma_text(*c, "PRAGMA cipher_page_size"), "4096");
    EXPECT_EQ(pragma_text(*c, "PRAGMA cipher_hmac_algorithm"), "HMAC_SHA512");
    EXPECT_EQ(pragma_text(*c, "PRAGMA cipher_kdf_algorithm"), "PBKDF2_HMAC_SHA512");
    // The inner block closes the connection, so the openings below read the file from disk with
    // nothing carried over.
    ASSERT_TRUE(c->exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('kept')"));
  }
  {
    auto c = sql::Connection::open(path, sql::OpenMode::ReadOnly);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec_secret(SecretBytes(std::string_view("PRAGMA key = 'pass''word'"))));
    auto st = c->prepare("SELECT v FROM t WHERE v = ?1");
    ASSERT_TRUE(st);
    st->bind(1, std::string_view("kept"));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), "kept");
  }
  {
    auto c = sql::Connection::open(path, sql::OpenMode::ReadOnly);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec_secret(SecretBytes(std::string_view("PRAGMA key = 'wrong'"))));
    // Setting a wrong key succeeds by itself, since nothing is decrypted yet. The failure comes at
    // prepare, which must read the schema from the first page.
    EXPECT_FALSE(c->prepare("SELECT count(*) FROM sqlite_master"));
  }
  {
    // The key that OpenSSL's own PBKDF2 derives from the passphrase and the file's salt (its
    // first 16 bytes) opens the file as a raw key: our derivation writes what a stock engine reads.
    std::array<unsigned char, 16> salt{};
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(salt.data()), salt.size());
    std::array<unsigned char, 32> key{};
    // The length 9 counts the unescaped passphrase. The 256000 rounds and SHA-512 must match the
    // kdf_iter and cipher_kdf_algorithm values checked above, or the derived key would not open
    // the file.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("pass'word", 9, salt.data(), salt.size(), 256000, EVP_sha512(), key.size(), key.data()),
              1);
    auto c = sql::Connection::open(path, sql::OpenMode::ReadOnly);
    ASSERT_TRUE(c);
    // The x'...' form with 64 hex digits passes the 32 key bytes directly, so SQLCipher skips its
    // own passphrase derivation.
    const std::string raw = "PRAGMA key = \"x'" + codec::hex_encode(key) + "'\"";
    ASSERT_TRUE(c->exec_secret(SecretBytes(std::string_view(raw))));
    auto st = c->prepare("SELECT v FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), "kept");
  }
  auto mem = sql::Connection::open_memory();
  ASSERT_TRUE(mem);
  std::set<std::string> options;
  auto st = mem->prepare("PRAGMA compile_options");
  while (*st->step()) options.insert(st->column_text(0));
  // These options belong to the library build, so an in-memory connection is enough to read them.
  // SQLite lists them without their SQLITE_ prefix.
  EXPECT_TRUE(options.contains("OMIT_LOAD_EXTENSION"));
  EXPECT_TRUE(options.contains("DEFAULT_LOOKASIDE=0,0"));
  EXPECT_FALSE(options.contains("USE_URI"));
}

TEST(Engine, TransactionRollsBackUnlessCommitted) {
  auto c = sql::Connection::open_memory();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("CREATE TABLE t(v INTEGER)"));
  {
    auto tx = sql::Transaction::begin(*c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c->exec("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = sql::Transaction::begin(*c);
    ASSERT_TRUE(c->exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  // The text tells the outcomes apart: "1,2" would mean the first insert survived its scope, and
  // empty text that the commit was lost. The second begin also relies on the first transaction
  // having ended, as SQLite does not nest BEGIN.
  auto st = c->prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "2");
  auto bad = c->prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().primary(), 1);  // SQLITE_ERROR
}

}  // namespace
}  // namespace tovrel

namespace tovrel {
namespace {

// A default string_view has a null data pointer, and sqlite3_bind_text turns a null pointer into
// SQL NULL. The IS NULL column is the one that decides: length(NULL) is NULL, which SQLite also
// reads as the integer 0.
TEST(Engine, AnEmptyViewBindsEmptyTextNotNull) {
  auto c = sql::Connection::open_memory();
  ASSERT_TRUE(c);
  auto st = c->prepare("SELECT ?1 IS NULL, length(?1)");
  ASSERT_TRUE(st);
  st->bind(1, std::string_view());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int(0), 0);
  EXPECT_EQ(st->column_int(1), 0);
}

TEST(Engine, ClosingWithAStatementAliveIsReportedAndSafe) {
  auto c = sql::Connection::open_memory();
  ASSERT_TRUE(c);
  auto st = c->prepare("SELECT 1");
  ASSERT_TRUE(st);
  // The close reports an error, yet the connection no longer counts as open afterwards. The
  // statement is declared after the connection, so it is destroyed before it.
  auto closed = c->close();
  EXPECT_FALSE(closed);  // busy: a statement is still open
  EXPECT_FALSE(c->is_open());
  // The statement is finalized once, by its owner, when it goes out of scope.
}

}  // namespace
}  // namespace tovrel
