/*
 * Drives stores against real database files in temporary folders and checks what callers get back,
 * what the files hold afterwards and which connections stay open. Small helpers read and write
 * through `with`, `tx`, `read` and `queue`, so their differences matter: `with` and `tx` wait for
 * queued writes first, while `read` does not. `StoreHold` occupies a store's mutex on another
 * thread, which lets queued writes and grouped bodies pile up before a test releases them
 * together. The tests on open connections share the process-wide `OpenStores`, so they set its
 * bound through `ScopedLimit` and judge counts against stores that are still alive.
 */
#include "relay/store_teams/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/store_teams/open_stores.hpp"
#include "relay/store_teams/team_schema.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::store {
namespace {

using tovrel::sql::Connection;
using tovrel::testing::ScopedEnv;
using tovrel::testing::TempDir;

// Not in the raw "x'...'" form, so a keyed open has to derive the file's key from it and the salt.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
// `id` is SQLite's row id, so in a table that only grows, ordering by it gives the order of
// insertion. The BLOB column converts nothing: a bound integer is read back as the same integer,
// and x'01' fits as well.
constexpr const char* kSmallSchema = "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB);";

using tovrel::testing::file_contents;

// The stream closes on return, so the bytes can be read back at once. A new file gets its mode
// from the umask, which is why callers that need 0600 set it themselves.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// lstat reports on a link itself rather than on its target. The mask drops the file type and keeps
// the permission bits: 0100600 becomes 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Going through `with` makes the count include writes queued before the call. A count(*) query
// yields exactly one row, so there is no test for a missing one.
RelayResult<std::int64_t> count_rows(Store& store) {
  return store.with([](Connection& conn) -> RelayResult<std::int64_t> {
    auto stmt = conn.prepare("SELECT count(*) FROM t");
    if (!stmt) return std::unexpected(db(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    return stmt->column_int(0);
  });
}

// Connect mode alone does not permit plain files: the two key variables of the environment must be
// unset too, so tests that use this clear them with `ScopedEnv`.
config::RelayConfig connect_config(const fs::path& dir) {
  config::RelayConfig config;
  config.data_dir = dir;
  config.connect.connect_mode = true;
  return config;
}

TEST(RelayStore, CreatesAPrivateKeyedFileThatAStockOpenWithAnotherKeyRefuses) {
  TempDir dir;
  const fs::path path = dir / "teams/t_abcdefgh23.db";
  auto store = Store::create_team(path, kKey);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(*(*store)->user_version(), kTeamSchemaVersion);
  // Drops the only handle, which closes the store's connection before the file is opened by hand.
  store->reset();

  // The same engine, keyed by hand with a wrong key, cannot read the file.
  auto conn = Connection::open(path, tovrel::sql::OpenMode::ReadOnly);
  // Opening and setting a wrong key both succeed, because the engine checks nothing until it reads
  // a page; the refusal shows at the first query.
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("PRAGMA key = 'not the key of this file'"));
  EXPECT_FALSE(conn->exec("SELECT count(*) FROM sqlite_master"));
  // The first 15 bytes of a plain database are this text. A keyed file starts with its salt
  // instead, so the text must not be there.
  EXPECT_NE(file_contents(path).substr(0, 15), "SQLite format 3");
}

TEST(RelayStore, AKeyWithASingleQuoteOpensTheFileItCreated) {
  TempDir dir;
  const std::string key = "it's a key with 'quotes'";
  // The returned handle is a temporary, so the file is closed again before the next line opens it
  // with the same key.
  ASSERT_TRUE(Store::create_at(dir / "q.db", key, kSmallSchema));
  auto again = Store::open_at(dir / "q.db", key);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(key_statement_for("key", "a'b").view(), "PRAGMA key = 'a''b'");
}

TEST(RelayStore, CreatingOverAnExistingPathIsAConflictAndLeavesThePath) {
  TempDir dir;
  ASSERT_TRUE(Store::create_at(dir / "a.db", kKey, kSmallSchema));
  const std::string before = file_contents(dir / "a.db");
  auto twice = Store::create_at(dir / "a.db", kKey, kSmallSchema);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "conflict");
  EXPECT_EQ(twice.error().message, "The vault file already exists. Refusing to create it again.");
  EXPECT_EQ(file_contents(dir / "a.db"), before);

  // The link's target does not exist, so a check that follows links would find the path free, and
  // a create that follows them would make `nowhere`. The link itself has to count as an existing
  // path.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling.db").c_str()), 0);
  auto dangling = Store::create_at(dir / "dangling.db", kKey, kSmallSchema);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().code, "conflict");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(RelayStore, AFailedSchemaLeavesNoFile) {
  TempDir dir;
  // The statement is cut short, so the engine refuses it while the schema runs. By then there may
  // be a file on disk, and it has to be gone when the error is returned.
  auto bad = Store::create_at(dir / "bad.db", kKey, "CREATE TABLE");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "The team vault failed.");
  EXPECT_FALSE(fs::exists(dir / "bad.db"));
}

// Store files that must not open, each refused with its own sentence and left as it was.
TEST(RelayStore, RefusesBadFilesAndLeavesThemUntouched) {
  TempDir dir;
  const fs::path good = dir / "good.db";
  {
    auto store = Store::create_at(good, kKey, kSmallSchema);
    ASSERT_TRUE(store);
  }
  const std::string original = file_contents(good);

  // The same content keyed with another page size: made by hand on the same engine.
  const fs::path other_page = dir / "other-page.db";
  {
    auto conn = Connection::open(other_page, tovrel::sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn);
    const std::string key = "PRAGMA key = '" + std::string(kKey) + "'";
    ASSERT_TRUE(conn->exec(key.c_str()));
    // The cipher settings have to come after the key and before the first page is touched, which
    // CREATE TABLE does. All but the page size match the store's own settings, so 8192 against
    // 4096 is what makes the open fail.
    ASSERT_TRUE(conn->exec("PRAGMA cipher_page_size = 8192; PRAGMA kdf_iter = 256000;"
                           "PRAGMA cipher_hmac_algorithm = HMAC_SHA512;"
                           "PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA512; CREATE TABLE t (id INTEGER);"));
  }
  ::chmod(other_page.c_str(), 0600);

  struct Case {
    const char* name;
    // Also the content expected after the refusal, compared byte for byte.
    std::string bytes;  // written to the case's own file; empty for the link
    std::string key;
    const char* message;
  };
  std::string flipped = original;
  // Byte 100 lies past the 16 bytes of salt, inside the encrypted part of the first page. The key
  // is therefore still derived correctly, and it is the page's authentication that fails on the
  // one changed bit.
  flipped[100] = static_cast<char>(flipped[100] ^ 0x01);
  // The cut file keeps its salt but holds 1000 bytes, less than one page of 4096. Damage, a wrong
  // key and another page size share one sentence, since to the engine each is a page that does not
  // decrypt.
  const std::vector<Case> cases = {
      {"cut", original.substr(0, 1000), std::string(kKey), "The vault key is wrong, or the file is not a team vault."},
      {"flipped", flipped, std::string(kKey), "The vault key is wrong, or the file is not a team vault."},
      {"wrong key", original, "another key entirely", "The vault key is wrong, or the file is not a team vault."},
      {"other page size", file_contents(other_page), std::string(kKey),
       "The vault key is wrong, or the file is not a team vault."},
      {"symbolic link", "", std::string(kKey), "The vault is not a regular file."},
      {"missing", "", std::string(kKey), "The vault file does not exist."},
      {"fifo", "", std::string(kKey), "The vault is not a regular file."},
  };
  for (const auto& c : cases) {
    const std::string_view name = c.name;
    const fs::path path = dir / (std::string(c.name) + ".db");
    if (name == "symbolic link") {
      ASSERT_EQ(::symlink(good.c_str(), path.c_str()), 0);
    } else if (name == "fifo") {
      // A blocking open of a FIFO for reading waits until a writer comes, and none does here. The
      // kind of file must be known before such an open, or the test would hang.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (name != "missing") {
      write_bytes(path, c.bytes);
      ::chmod(path.c_str(), 0600);
    }
    // A team file's open derives its key from the file's salt before it opens: the same
    // refusals, and never a wait on what is not a file.
    for (const bool team : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, team ? ", as a team file" : ""));
      // The second turn opens what the first one left behind, so a refusal that altered the file
      // would show here as well.
      auto opened = team ? Store::open_team(path, c.key) : Store::open_at(path, c.key);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, "relay_error");
      EXPECT_EQ(opened.error().message, c.message);
      // A link has no content of its own to compare, so the checks are that it is still a link and
      // that the store it points to is unchanged.
      if (name == "symbolic link") {
        EXPECT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(file_contents(good), original);
      } else if (name != "missing" && name != "fifo") {
        EXPECT_EQ(file_contents(path), c.bytes);
        // A journal left beside the file would mean that the refused open had begun to write.
        EXPECT_FALSE(fs::exists(path.string() + "-journal"));
      }
    }
  }
}

RelayResult<std::string> journal_mode(Store& store, const char* pragma) {
  return store.with([&](Connection& conn) -> RelayResult<std::string> {
    auto stmt = conn.prepare(pragma);
    if (!stmt) return std::unexpected(db(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return tovrel::fail("relay_error", "no journal mode");
    return stmt->column_text(0);
  });
}

// The engine has no write-ahead log: neither a "-wal" file found beside a store nor a
// request for WAL takes a store off its rollback journal, and writes land in the file itself.
TEST(RelayStore, KeepsItsRollbackJournalBesideAStrayWalFileAndWhenAskedForWal) {
  TempDir dir;
  const fs::path path = dir / "kept.db";
  {
    auto store = Store::create_at(path, kKey, kSmallSchema);
    ASSERT_TRUE(store);
  }
  const fs::path wal = path.string() + "-wal";
  // One page of the letter 'w' is not a valid log, and any write to the file would be easy to see
  // against it.
  const std::string stray(4096, 'w');
  write_bytes(wal, stray);
  {
    auto store = Store::open_at(path, kKey);
    ASSERT_TRUE(store) << store.error().message;
    for (const char* pragma : {"PRAGMA journal_mode", "PRAGMA journal_mode = WAL"}) {
      SCOPED_TRACE(pragma);
      auto mode = journal_mode(**store, pragma);
      ASSERT_TRUE(mode) << mode.error().message;
      EXPECT_EQ(*mode, "delete");
    }
    auto written = (*store)->tx([](Connection& conn) -> RelayResult<int> {
      if (!conn.exec("INSERT INTO t (v) VALUES (x'01')")) return tovrel::fail("relay_error", "insert");
      return 1;
    });
    ASSERT_TRUE(written);
    EXPECT_TRUE(file_contents(wal) == stray) << "the stray file was written";
    // WAL mode keeps its shared index in a "-shm" file, so its absence is a second sign that the
    // mode was never entered.
    EXPECT_FALSE(fs::exists(path.string() + "-shm"));
  }
  // The row is in the database file: it opens with one row once the stray file is gone.
  fs::remove(wal);
  auto reopened = Store::open_at(path, kKey);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*count_rows(**reopened), 1);
  EXPECT_FALSE(fs::exists(wal));
}

TEST(RelayStore, AGroupReadableFileIsMadePrivateWhenItOpens) {
  TempDir dir;
  ASSERT_TRUE(Store::create_at(dir / "g.db", kKey, kSmallSchema));
  // The store is already closed here, so 0640 is what the next open finds; that open has to bring
  // it back to 0600.
  ASSERT_EQ(::chmod((dir / "g.db").c_str(), 0640), 0);
  ASSERT_TRUE(Store::open_at(dir / "g.db", kKey));
  EXPECT_EQ(mode_of(dir / "g.db"), 0600u);
}

TEST(RelayStore, AFailedTransactionLeavesTheFileAsBefore) {
  TempDir dir;
  auto store = Store::create_at(dir / "tx.db", kKey, kSmallSchema);
  ASSERT_TRUE(store);
  // The insert succeeds and only then does the body refuse, so there is a row for the rollback to
  // remove. The body's own error must come back unchanged.
  auto failed = (*store)->tx([](Connection& conn) -> RelayResult<int> {
    if (!conn.exec("INSERT INTO t (v) VALUES (x'01')")) return tovrel::fail("relay_error", "insert");
    return tovrel::fail("invalid_request", "The body refused.");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The body refused.");
  EXPECT_EQ(*count_rows(**store), 0);
  // Works only if the refused transaction was really ended: BEGIN inside an open transaction is an
  // error in SQLite.
  auto written = (*store)->tx([](Connection& conn) -> RelayResult<int> {
    if (!conn.exec("INSERT INTO t (v) VALUES (x'01')")) return tovrel::fail("relay_error", "insert");
    return 7;
  });
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 7);
  EXPECT_EQ(*count_rows(**store), 1);
}

// The values of t in id order.
std::vector<std::int64_t> values_in_order(Store& store) {
  // Waits for queued writes as every `with` does, so tests can call it straight after `queue`
  // without a flush. Calling it while a `StoreHold` is in place would block until the hold ends.
  auto read = store.with([](Connection& conn) -> RelayResult<std::vector<std::int64_t>> {
    auto stmt = conn.prepare("SELECT v FROM t ORDER BY id");
    if (!stmt) return std::unexpected(db(stmt.error()));
    std::vector<std::int64_t> out;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(db(row.error()));
      if (!*row) return out;
      out.push_back(stmt->column_int(0));
    }
  });
  // A failed read becomes an empty list, which a test that expects rows then reports as a
  // mismatch.
  return read ? *read : std::vector<std::int64_t>{};
}

// The value is captured by copy because the write may run later, on the writer thread, when the
// caller's variable is gone. The same function type also serves as a body for `tx_grouped`.
Store::QueuedWrite insert_value(std::int64_t value) {
  return [value](Connection& conn) -> RelayStatus {
    auto stmt = conn.prepare("INSERT INTO t (v) VALUES (?1)");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, value);
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
    return {};
  };
}

// Holds the store's connection on a thread of its own until `release`, so queued writes wait.
class StoreHold {
 public:
  // Returns only when the thread is inside `with` and so owns the mutex. Since `with` first waits
  // for queued writes, the hold begins with those done, and only what is queued afterwards piles
  // up.
  explicit StoreHold(Store& store) {
    std::promise<void> holding;
    auto held = holding.get_future();
    thread_ = std::jthread([&store, &holding, this] {
      (void)store.with([&](Connection&) -> RelayStatus {
        holding.set_value();
        // The mutex stays locked for as long as this waits.
        released_.get_future().wait();
        return {};
      });
    });
    held.wait();
  }
  void release() {
    // The destructor calls this again after an explicit release, and setting a promise twice
    // throws, so the second call has to do nothing.
    if (std::exchange(released_once_, true)) return;
    released_.set_value();
    // Joining means that the mutex is free once `release` returns, not merely about to be.
    thread_.join();
  }
  ~StoreHold() { release(); }

 private:
  std::promise<void> released_;
  bool released_once_ = false;
  std::jthread thread_;
};

TEST(RelayStoreQueue, QueuedWritesLandInTheirOrderAndTheNextReadSeesThem) {
  TempDir dir;
  auto store = Store::create_at(dir / "queue.db", kKey, kSmallSchema);
  ASSERT_TRUE(store);
  // One writer's rows keep its order; each of several writers' rows keep theirs among the others.
  for (int i = 0; i < 50; ++i) (*store)->queue(insert_value(i), {});
  std::vector<std::int64_t> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(values_in_order(**store), expected);

  constexpr int kWriters = 6, kEach = 40;
  {
    // The threads join at the end of this block, so every `queue` call has returned before the
    // rows are read.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        // The value carries both the writer and its turn: writer 2's turn 7 is 3007, which the
        // check below splits again as 3007 / 1000 - 1 = 2 and 3007 % 1000 = 7. Turns stay below
        // 40, so they cannot run into the thousands.
        for (int i = 0; i < kEach; ++i) (*store)->queue(insert_value(1000 * (w + 1) + i), {});
      });
    }
  }
  std::vector<std::int64_t> next(kWriters, 0);
  const auto all = values_in_order(**store);
  ASSERT_EQ(all.size(), 50u + kWriters * kEach);
  // The first fifty rows were written before these threads began, so the mixed part starts at
  // index 50. Each writer has its own counter, since writers may interleave in any way while each
  // keeps its own order.
  for (std::size_t k = 50; k < all.size(); ++k) {
    const auto w = all[k] / 1000 - 1;
    ASSERT_TRUE(w >= 0 && w < kWriters) << all[k];
    EXPECT_EQ(all[k] % 1000, next[w]++) << "writer " << w << " out of order";
  }

  // A write queued while the connection is held is seen by the first `tx` after it.
  StoreHold hold(**store);
  (*store)->queue(insert_value(-1), {});
  // The transaction needs a thread of its own: it waits for the queued write, which waits for the
  // mutex that this test holds. Calling `tx` here before the release would never return.
  auto later = std::async(std::launch::async, [&] {
    return (*store)->tx([](Connection& conn) -> RelayResult<std::int64_t> {
      auto stmt = conn.prepare("SELECT v FROM t ORDER BY id DESC LIMIT 1");
      if (!stmt) return std::unexpected(db(stmt.error()));
      if (auto row = stmt->step(); !row || !*row) return tovrel::fail("relay_error", "no row");
      return stmt->column_int(0);
    });
  });
  hold.release();
  auto last = later.get();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, -1);
}

TEST(RelayStoreQueue, AClosingStoreWritesEveryQueuedWriteFirst) {
  TempDir dir;
  const fs::path path = dir / "closing.db";
  auto store = Store::create_at(path, kKey, kSmallSchema);
  ASSERT_TRUE(store);
  {
    StoreHold hold(**store);
    // 300 stays below the 1024 that may wait at once. Past that, `queue` would wait for room that
    // this same thread's hold keeps from appearing.
    for (int i = 0; i < 300; ++i) (*store)->queue(insert_value(i), {});
  }
  store->reset();  // the last handle: the store closes with its writes still queued or under way
  auto reopened = Store::open_at(path, kKey);
  ASSERT_TRUE(reopened);
  const auto values = values_in_order(**reopened);
  ASSERT_EQ(values.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(values[i], i);
}

TEST(RelayStoreQueue, AFullQueueHoldsItsCallerUntilThereIsRoom) {
  TempDir dir;
  auto store = Store::create_at(dir / "full.db", kKey, kSmallSchema);
  ASSERT_TRUE(store);
  constexpr std::size_t kMore = 5;
  std::atomic<std::size_t> queued{0};
  // Declared before the hold, so if an assertion below ends the test early, the hold is released
  // first and the producer can finish before it is joined.
  std::jthread producer;
  {
    StoreHold hold(**store);
    producer = std::jthread([&] {
      for (std::size_t i = 0; i < Store::kQueued + kMore; ++i) {
        (*store)->queue(insert_value(static_cast<std::int64_t>(i)), {});
        // Counted after `queue` returns, so a caller that is waiting for room inside it is not
        // counted yet.
        ++queued;
      }
    });
    // The deadline turns a producer that stops too early into a failed assertion instead of an
    // endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (queued.load() < Store::kQueued && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The count is exact: it would be passed if writes that the writer thread had taken but not
    // yet made gave up their places early.
    ASSERT_EQ(queued.load(), Store::kQueued);
    // While nothing can be written, the caller past the bound waits rather than drops.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(queued.load(), Store::kQueued);
  }
  producer.join();
  EXPECT_EQ(queued.load(), Store::kQueued + kMore);
  // 1024 + 5 = 1029 rows: the calls that had to wait were delayed, not dropped.
  EXPECT_EQ(values_in_order(**store).size(), Store::kQueued + kMore);
}

TEST(RelayStoreQueue, AWriteThatFailsIsReportedAloneAndTheOthersLand) {
  TempDir dir;
  auto store = Store::create_at(dir / "fails.db", kKey, kSmallSchema);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->with([](Connection& conn) -> RelayStatus {
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so it is the
    // error returned by the write that makes the store give up the shared transaction.
    if (!conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.v < 0 BEGIN SELECT RAISE(ABORT, 'no'); END")) {
      return tovrel::fail("relay_error", "trigger");
    }
    return {};
  }));
  // The callbacks fill this on the writer thread without a lock. It is read only after
  // `values_in_order` has waited for the queue, which is what orders the two.
  std::vector<int> failed;
  {
    // Held, so that all of them go in one transaction, which the refused write fails.
    StoreHold hold(**store);
    // The shared attempt is rolled back, then each write runs alone: 1, 3 and 5 land once, while
    // -2 and -4 fail again. The callback belongs to that second failure, so each is reported once.
    for (int v : {1, -2, 3, -4, 5}) (*store)->queue(insert_value(v), [&failed, v] { failed.push_back(v); });
  }
  EXPECT_EQ(values_in_order(**store), (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(failed, (std::vector<int>{-2, -4}));
}

// Runs each of `bodies` through `tx_grouped` on a thread of its own while the connection is
// held, so that all of them wait together; the results in order.
std::vector<RelayStatus> grouped_while_held(Store& store, const std::vector<Store::QueuedWrite>& bodies) {
  // Sized in advance, so each thread writes to its own element and no element moves under another
  // thread.
  std::vector<RelayStatus> results(bodies.size());
  StoreHold hold(store);
  {
    // The callers join at the end of this block. The hold has to be released before that, because
    // none of them can return while the connection is held.
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      callers.emplace_back([&, i] { results[i] = store.tx_grouped(bodies[i]); });
    }
    // Nothing signals that a caller has started to wait, so elapsed time stands in for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every caller waiting
    hold.release();
  }
  return results;
}

// SQLite calls this on the thread that commits, and a result other than zero would turn the commit
// into a rollback. Commits happen under the store's mutex, so a plain int is enough for the count.
int count_commit(void* commits) {
  ++*static_cast<int*>(commits);
  return 0;  // the commit goes on
}

TEST(RelayStoreGrouped, CallersAtOnceShareACommitAndAFailedBodyRollsBackOnlyItsOwnWrites) {
  TempDir dir;
  auto store = Store::create_at(dir / "grouped.db", kKey, kSmallSchema);
  ASSERT_TRUE(store);
  int commits = 0;
  ASSERT_TRUE((*store)->with([&](Connection& conn) -> RelayStatus {
    // Set after the store was created, so the schema's own commit is not counted.
    sqlite3_commit_hook(conn.handle(), count_commit, &commits);
    return {};
  }));
  // Writes first and refuses afterwards, so its savepoint has a row to undo while its neighbours
  // in the same transaction keep theirs.
  const auto refused = [](std::int64_t value) -> Store::QueuedWrite {
    return [value](Connection& conn) -> RelayStatus {
      if (auto ok = insert_value(value)(conn); !ok) return ok;
      return tovrel::fail("conflict", "refused after its write");
    };
  };
  // Run one by one, the four bodies that succeed would need four commits.
  const auto results = grouped_while_held(**store, {insert_value(1), insert_value(2), refused(-3), insert_value(4),
                                                    insert_value(5)});
  for (std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_TRUE(results[i]) << i;
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().message, "refused after its write");
  auto values = values_in_order(**store);
  // The threads reach the store in no fixed order, so the values are compared sorted.
  std::ranges::sort(values);
  EXPECT_EQ(values, (std::vector<std::int64_t>{1, 2, 4, 5}));
  // The first caller's commit, and one for all who waited behind it.
  EXPECT_LE(commits, 2);
}

TEST(RelayStoreGrouped, ABodyThatEndsTheSharedTransactionLeavesEachOtherToCommitAlone) {
  TempDir dir;
  auto store = Store::create_at(dir / "alone.db", kKey, kSmallSchema);
  ASSERT_TRUE(store);
  // Ends the shared transaction from inside and still reports success, so the rows of the bodies
  // that ran before it are lost with it. The store then has to notice that its transaction is gone
  // and run each body again alone.
  const Store::QueuedWrite ends = [](Connection& conn) -> RelayStatus {
    if (auto ok = insert_value(-1)(conn); !ok) return ok;
    (void)conn.exec("ROLLBACK");
    return {};
  };
  const auto results = grouped_while_held(**store, {insert_value(1), insert_value(2), ends, insert_value(3)});
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_TRUE(results[i]) << i;
  // The body returned success both times. The error comes from `member.failed`, which `tx_grouped`
  // returns in place of a good result when the writes were not committed.
  EXPECT_FALSE(results[2]) << "its commit found no transaction";
  auto values = values_in_order(**store);
  std::ranges::sort(values);
  EXPECT_EQ(values, (std::vector<std::int64_t>{1, 2, 3})) << "each written once";
}

TEST(RelayStore, TheStorageLimitRefusesAWriteAndRollsItBack) {
  TempDir dir;
  auto store = Store::create_at(dir / "full.db", kKey, kSmallSchema);
  ASSERT_TRUE(store);
  const auto pages = (*store)->pages();
  ASSERT_TRUE(pages);
  // The limit equals the pages already in use, so the file cannot grow by even one page. The
  // insert needs about 25: 100000 / 4096 is 24.4.
  ASSERT_TRUE((*store)->set_max_bytes(pages->in_use * 4096));
  auto full = (*store)->tx([](Connection& conn) -> RelayResult<int> {
    auto stmt = conn.prepare("INSERT INTO t (v) VALUES (zeroblob(100000))");
    if (!stmt) return std::unexpected(db(stmt.error()));
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
    return 1;
  });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, "team_limit");
  EXPECT_EQ(full.error().message, "The team's storage limit is reached.");
  EXPECT_EQ(*count_rows(**store), 0);
}

TEST(RelayStore, PageLimitsRoundUpToWholePages) {
  TempDir dir;
  auto store = Store::create_at(dir / "p.db", kKey, kSmallSchema);
  ASSERT_TRUE(store);
  struct Case {
    std::optional<std::uint64_t> bytes;
    std::uint64_t pages;
  };
  // The engine never sets the limit below the pages in use (2 here).
  for (const Case& c : {Case{4097 * 2, 3}, Case{std::nullopt, kMaxPageCount}, Case{12288, 3}}) {
    // 8194 bytes is two bytes more than two pages and gives 3, while 12288 is exactly 3 * 4096 and
    // stays 3. The unlimited case between them raises the limit, so the last 3 cannot be left over
    // from the first.
    ASSERT_TRUE((*store)->set_max_bytes(c.bytes));
    EXPECT_EQ((*store)->pages()->limit, c.pages);
  }
  // Zero is raised to the minimum of 1 KiB. SQLite reports a cache size given in KiB as a negative
  // number, hence -1.
  EXPECT_TRUE((*store)->set_cache_kib(0));
  auto cache = (*store)->with([](Connection& conn) { return pragma_i64(conn, "cache_size"); });
  EXPECT_EQ(*cache, -1);
}

TEST(RelayStore, PlainFilesOnlyInConnectModeWithoutAKey) {
  TempDir dir;
  // A key variable set in the environment of the test run would change which refusal is given, so
  // both are cleared for the whole test.
  ScopedEnv no_key("TOVREL_RELAY_KEY", std::nullopt);
  ScopedEnv no_file("TOVREL_RELAY_KEY_FILE", std::nullopt);
  config::RelayConfig node;
  node.data_dir = dir.path();
  auto refused = Store::create_plain(dir / "plain.db", node, kSmallSchema);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "A plain file is opened only in TOVREL_RELAY_MODE=connect without a master key: the relay is not in "
            "connect mode.");
  // The refusal has to come before anything is created on disk.
  EXPECT_FALSE(fs::exists(dir / "plain.db"));

  const auto connect = connect_config(dir.path());
  auto plain = Store::create_plain(dir / "plain.db", connect, kSmallSchema);
  ASSERT_TRUE(plain) << plain.error().message;
  // The length is passed because the header ends in a zero byte; without it the string would stop
  // at 15 characters and never equal the 16 read.
  EXPECT_EQ(file_contents(dir / "plain.db").substr(0, 16), std::string("SQLite format 3\0", 16));
  plain->reset();
  {
    ScopedEnv empty("TOVREL_RELAY_KEY", "");
    auto with_env = Store::open_plain(dir / "plain.db", connect);
    ASSERT_FALSE(with_env);
    EXPECT_EQ(with_env.error().message,
              "A plain file is opened only in TOVREL_RELAY_MODE=connect without a master key: TOVREL_RELAY_KEY or "
              "TOVREL_RELAY_KEY_FILE is set.");
  }
  EXPECT_TRUE(Store::open_plain(dir / "plain.db", connect));
  EXPECT_TRUE(Store::open_plain_read_only_unchecked(dir / "plain.db"));
  auto keyed = Store::open_at(dir / "plain.db", kKey);
  EXPECT_FALSE(keyed);
}

TEST(RelayStore, ASnapshotIsAPrivateCopyThatOpensWithTheSameKey) {
  TempDir dir;
  auto store = Store::create_at(dir / "live.db", kKey, kSmallSchema);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->tx([](Connection& conn) -> RelayResult<int> {
    // 20000 random bytes take about five pages, so the copy has to carry more than the schema.
    // That is still far below the 128 pages of one snapshot step.
    if (!conn.exec("INSERT INTO t (v) VALUES (randomblob(20000))")) return tovrel::fail("relay_error", "x");
    return 0;
  }));
  auto size = (*store)->with([&](Connection& conn) { return snapshot_on(conn, dir / "copy.db", kKey); });
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, fs::file_size(dir / "copy.db"));
  EXPECT_EQ(mode_of(dir / "copy.db"), 0600u);
  auto copy = Store::open_read_only(dir / "copy.db", kKey);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*count_rows(**copy), 1);
  // The destination exists now, and a backup must not overwrite an earlier one.
  auto again = (*store)->with([&](Connection& conn) { return snapshot_on(conn, dir / "copy.db", kKey); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "The backup file cannot be created.");
}

// How served team stores close while idle and past the bound on open files, and open again.

// Plain team stores in a connect relay's folder, without a relay key in the environment.
class PlainStores {
 public:
  PlainStores() : config_(connect_config(dir_.path())) {}
  // A failure is recorded here but cannot end the calling test, so the caller gets a null handle
  // and has to check it before use.
  StoreHandle make(const std::string& name) {
    auto store = Store::create_team_plain(dir_ / name, config_);
    EXPECT_TRUE(store) << (store ? "" : store.error().message);
    return store ? *store : nullptr;
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  ScopedEnv no_key_{"TOVREL_RELAY_KEY", std::nullopt};
  ScopedEnv no_file_{"TOVREL_RELAY_KEY_FILE", std::nullopt};
  TempDir dir_;
  // Built from `dir_`, so it has to stay declared after it: members are initialised in the order
  // of their declaration.
  config::RelayConfig config_;
};

// The process-wide bound, set for one test and put back after it.
class ScopedLimit {
 public:
  // The old bound is read in the initialiser, before the body replaces it. The bound belongs to
  // the whole process, so without the restore later tests would run under this one.
  explicit ScopedLimit(std::size_t limit) : before_(OpenStores::instance().limit()) {
    OpenStores::instance().set_limit(limit);
  }
  ~ScopedLimit() { OpenStores::instance().set_limit(before_); }

 private:
  std::size_t before_;
};

// `name` may be captured by reference because `tx` has run the body by the time it returns.
RelayStatus add_collection(Store& store, const std::string& name) {
  return store.tx([&](Connection& conn) -> RelayStatus {
    auto stmt = conn.prepare("INSERT INTO collection (name, policy, created_at) VALUES (?1, 'open', 1)");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, name);
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
    return {};
  });
}

// `read` can run on a reader while the writer is held, which some tests depend on. It does not
// wait for queued writes, so a caller that wants those counted flushes first.
RelayResult<std::int64_t> collections(Store& store) {
  return store.read([](Connection& conn) -> RelayResult<std::int64_t> {
    auto stmt = conn.prepare("SELECT count(*) FROM collection");
    if (!stmt) return std::unexpected(db(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    return stmt->column_int(0);
  });
}

// Takes the name by value and moves it into the function, because the write runs after the caller
// has gone on.
Store::QueuedWrite queued_collection(std::string name) {
  return [name = std::move(name)](Connection& conn) -> RelayStatus {
    auto stmt = conn.prepare("INSERT INTO collection (name, policy, created_at) VALUES (?1, 'open', 1)");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, name);
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
    return {};
  };
}

TEST(RelayOpenStores, AStoreClosedForIdlenessAnswersEveryOperationAsBefore) {
  TempDir keyed_dir;
  PlainStores plain;
  auto keyed = Store::create_team(keyed_dir / "keyed.db", kKey);
  ASSERT_TRUE(keyed) << keyed.error().message;
  const std::vector<std::pair<std::string, StoreHandle>> stores{{"keyed", *keyed}, {"plain", plain.make("plain.db")}};
  for (const auto& [kind, store] : stores) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(add_collection(*store, "first"));
    const std::uint64_t epoch = store->write_epoch();
    // One, because nothing has read beside the writer yet, so the store holds no readers.
    EXPECT_EQ(store->close_files(), 1u);
    EXPECT_FALSE(store->is_open());
    EXPECT_EQ(store->write_epoch(), epoch) << "closing changes nothing a caller reads";

    // Each operation opens the file again and sees what was there.
    EXPECT_EQ(*collections(*store), 1);
    EXPECT_TRUE(store->is_open());
    (void)store->close_files();
    ASSERT_TRUE(add_collection(*store, "second"));
    // A new connection counts its changes from zero, so the total noted on the closed one cannot
    // be carried over: this single new row might then look like no change.
    EXPECT_NE(store->write_epoch(), epoch);
    (void)store->close_files();
    store->queue(queued_collection("third"), [] { ADD_FAILURE() << "the queued write failed"; });
    // Without the wait, the close below could come before the writer thread had made the write,
    // and the test would not show that a queued write reopens the file.
    store->flush();
    (void)store->close_files();
    auto version = store->user_version();
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, kTeamSchemaVersion);
    (void)store->close_files();
    auto names = store->with([](Connection& conn) -> RelayResult<std::string> {
      // The inner query sorts by id, so the names are joined in the order in which they were added
      // across all the closings.
      auto stmt = conn.prepare("SELECT group_concat(name, ',') FROM (SELECT name FROM collection ORDER BY id)");
      if (!stmt) return std::unexpected(db(stmt.error()));
      if (auto row = stmt->step(); !row) return std::unexpected(db(row.error()));
      return stmt->column_text(0);
    });
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, "first,second,third");
  }
}

TEST(RelayOpenStores, AReopenedStoreKeepsItsStorageLimitAndPageCache) {
  PlainStores plain;
  auto store = plain.make("limited.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set_cache_kib(64));
  auto pages = store->pages();
  ASSERT_TRUE(pages);
  // Leaves room for two more pages, 8192 bytes.
  ASSERT_TRUE(store->set_max_bytes(pages->in_use * kPageSize + 2 * kPageSize));
  (void)store->close_files();

  // The cache size and the page limit belong to a connection and are not stored in the file, so
  // the store has to set both again when it reopens.
  auto cache = store->with([](Connection& conn) { return pragma_i64(conn, "cache_size"); });
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, -64);
  (void)store->close_files();
  auto big = store->tx([](Connection& conn) -> RelayStatus {
    auto stmt = conn.prepare("INSERT INTO audit (at, actor, action, detail) VALUES (1, 'a', 'b', ?1)");
    if (!stmt) return std::unexpected(db(stmt.error()));
    // 64 KiB fills at least 16 pages, against the two that are left.
    stmt->bind(1, std::string(64 * 1024, 'x'));
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
    return {};
  });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, "team_limit");
}

TEST(RelayOpenStores, TheLeastRecentlyUsedStoresCloseWhenTheBoundIsPassed) {
  PlainStores plain;
  const ScopedLimit limit(4);
  std::vector<StoreHandle> stores;
  for (int i = 0; i < 10; ++i) {
    stores.push_back(plain.make(fmt::format("s{}.db", i)));
    ASSERT_TRUE(stores.back());
    ASSERT_TRUE(add_collection(*stores.back(), "c"));
    // Checked in every round: from the fifth store on, opening one has to close another, and the
    // count may not stay above four once the operation is over.
    EXPECT_LE(OpenStores::instance().files(), 4u);
  }
  EXPECT_TRUE(stores.back()->is_open());
  // Nine other stores have been used since this one's only turn.
  EXPECT_FALSE(stores.front()->is_open());
  // Using the oldest again opens it and closes another, never the one just used.
  EXPECT_EQ(*collections(*stores.front()), 1);
  EXPECT_TRUE(stores.front()->is_open());
  // This was the most recently used store before the oldest was reopened, so it is not the one to
  // give way.
  EXPECT_TRUE(stores.back()->is_open());
  EXPECT_LE(OpenStores::instance().files(), 4u);
  for (const auto& store : stores) EXPECT_EQ(*collections(*store), 1);
  stores.clear();
  // The count covers the process, so this also needs every store of the earlier tests to have
  // ended.
  EXPECT_EQ(OpenStores::instance().stores(), 0u) << "an ended store is no longer counted";
}

TEST(RelayOpenStores, TheIdleSweepClosesIdleStoresAndReadersButNotOneInUse) {
  PlainStores plain;
  auto idle = plain.make("idle.db");
  auto busy = plain.make("busy.db");
  ASSERT_TRUE(idle && busy);
  // Two reads at once: the second one runs on a reader of its own.
  std::promise<void> holding;
  std::promise<void> release;
  // The checks between here and the join are all EXPECT: an early return would leave this thread
  // waiting for `release` while its destructor waits for the thread.
  std::jthread holder([&] {
    (void)busy->with([&](Connection&) -> RelayStatus {
      holding.set_value();
      release.get_future().wait();
      return {};
    });
  });
  holding.get_future().wait();
  // The writer's mutex is taken, so `read` cannot lock it and opens a reader, which stays idle
  // afterwards.
  EXPECT_EQ(*collections(*busy), 0);
  const std::size_t before = OpenStores::instance().files();
  // With both ages at zero, whatever is idle counts as idle long enough. Of the three connections
  // here, the two writers and one reader, just the held writer is in use.
  const std::size_t closed = OpenStores::instance().close_idle(std::chrono::seconds(0), std::chrono::seconds(0));
  EXPECT_EQ(closed, 2u) << "the idle store's connection and the busy store's idle reader";
  EXPECT_EQ(OpenStores::instance().files(), before - 2);
  EXPECT_FALSE(idle->is_open());
  release.set_value();
  holder.join();
  EXPECT_TRUE(busy->is_open());
  EXPECT_EQ(*collections(*idle), 0);
}

TEST(RelayOpenStores, AStoreWhoseFileWasRemovedWhileClosedFailsAndMakesNoNewFile) {
  PlainStores plain;
  auto store = plain.make("gone.db");
  ASSERT_TRUE(store);
  (void)store->close_files();
  // Removed while no connection holds it, so the next operation has to open the path afresh.
  fs::remove(plain.path() / "gone.db");
  auto read = collections(*store);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "relay_error");
  auto written = add_collection(*store, "late");
  ASSERT_FALSE(written);
  // A reopen that was allowed to create would leave a new, empty database here and hide the loss
  // of the old one.
  EXPECT_FALSE(fs::exists(plain.path() / "gone.db"));
}

TEST(RelayOpenStores, RequestsThatMeetAStoreBeingClosedWaitOrReopenAndNeverFail) {
  PlainStores plain;
  // Four stores under a bound of three, so the bound itself forces closings besides those of the
  // closer thread.
  const ScopedLimit limit(3);
  std::vector<StoreHandle> stores;
  for (int i = 0; i < 4; ++i) stores.push_back(plain.make(fmt::format("r{}.db", i)));
  constexpr int kWorkers = 6, kRounds = 60;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::jthread closer([&] {
    while (!done.load()) {
      for (const auto& store : stores) (void)store->close_files();
      (void)OpenStores::instance().close_idle(std::chrono::seconds(0), std::chrono::seconds(0));
    }
  });
  {
    // The workers join at the end of this block, before `done` is set, so connections keep being
    // closed under them for their whole run.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < kRounds; ++i) {
          // Stores repeat every 4 rounds and operations every 3, so within 12 rounds a worker has
          // used each operation on each store.
          Store& store = *stores[static_cast<std::size_t>((w + i) % 4)];
          bool ok = true;
          switch (i % 3) {
            case 0: ok = add_collection(store, fmt::format("w{}-{}", w, i)).has_value(); break;
            case 1: ok = collections(store).has_value(); break;
            default: store.queue(queued_collection(fmt::format("q{}-{}", w, i)), [&] { ++failures; });
          }
          if (!ok) ++failures;
        }
      });
    }
  }
  done.store(true);
  closer.join();
  EXPECT_EQ(failures.load(), 0);
  std::int64_t total = 0;
  for (const auto& store : stores) {
    // `collections` uses `read`, which does not wait for the queue, so writes still on their way
    // have to be finished first.
    store->flush();
    total += *collections(*store);
  }
  // Two writes in every three rounds, direct or queued.
  EXPECT_EQ(total, kWorkers * (kRounds - kRounds / 3));
  // 3 + 8 * 4 = 35, a ceiling that leaves room for a full set of readers in each store.
  EXPECT_LE(OpenStores::instance().files(), 3u + Store::kReaders * stores.size());
}

}  // namespace
}  // namespace tovrel_relay::server::store
