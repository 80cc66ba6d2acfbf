#include "relay/store_teams/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/store_teams/team_schema.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::store {
namespace {

using tovrel::sql::Connection;
using tovrel::testing::ScopedEnv;
using tovrel::testing::TempDir;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kSmallSchema = "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB);";

using tovrel::testing::file_contents;

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

RelayResult<std::int64_t> count_rows(Store& store) {
  return store.with([](Connection& conn) -> RelayResult<std::int64_t> {
    auto stmt = conn.prepare("SELECT count(*) FROM t");
    if (!stmt) return std::unexpected(db(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    return stmt->column_int(0);
  });
}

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
  store->reset();

  // The same engine, keyed by hand with a wrong key, cannot read the file.
  auto conn = Connection::open(path, tovrel::sql::OpenMode::ReadOnly);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("PRAGMA key = 'not the key of this file'"));
  EXPECT_FALSE(conn->exec("SELECT count(*) FROM sqlite_master"));
  EXPECT_NE(file_contents(path).substr(0, 15), "SQLite format 3");
}

TEST(RelayStore, AKeyWithASingleQuoteOpensTheFileItCreated) {
  TempDir dir;
  const std::string key = "it's a key with 'quotes'";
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

  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling.db").c_str()), 0);
  auto dangling = Store::create_at(dir / "dangling.db", kKey, kSmallSchema);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().code, "conflict");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(RelayStore, AFailedSchemaLeavesNoFile) {
  TempDir dir;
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
    ASSERT_TRUE(conn->exec("PRAGMA cipher_page_size = 8192; PRAGMA kdf_iter = 256000;"
                           "PRAGMA cipher_hmac_algorithm = HMAC_SHA512;"
                           "PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA512; CREATE TABLE t (id INTEGER);"));
  }
  ::chmod(other_page.c_str(), 0600);

  struct Case {
    const char* name;
    std::string bytes;  // written to the case's own file; empty for the link
    std::string key;
    const char* message;
  };
  std::string flipped = original;
  flipped[100] = static_cast<char>(flipped[100] ^ 0x01);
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
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (name != "missing") {
      write_bytes(path, c.bytes);
      ::chmod(path.c_str(), 0600);
    }
    // A team file's open derives its key from the file's salt before it opens: the same
    // refusals, and never a wait on what is not a file.
    for (const bool team : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, team ? ", as a team file" : ""));
      auto opened = team ? Store::open_team(path, c.key) : Store::open_at(path, c.key);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, "relay_error");
      EXPECT_EQ(opened.error().message, c.message);
      if (name == "symbolic link") {
        EXPECT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(file_contents(good), original);
      } else if (name != "missing" && name != "fifo") {
        EXPECT_EQ(file_contents(path), c.bytes);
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
  ASSERT_EQ(::chmod((dir / "g.db").c_str(), 0640), 0);
  ASSERT_TRUE(Store::open_at(dir / "g.db", kKey));
  EXPECT_EQ(mode_of(dir / "g.db"), 0600u);
}

TEST(RelayStore, AFailedTransactionLeavesTheFileAsBefore) {
  TempDir dir;
  auto store = Store::create_at(dir / "tx.db", kKey, kSmallSchema);
  ASSERT_TRUE(store);
  auto failed = (*store)->tx([](Connection& conn) -> RelayResult<int> {
    if (!conn.exec("INSERT INTO t (v) VALUES (x'01')")) return tovrel::fail("relay_error", "insert");
    return tovrel::fail("invalid_request", "The body refused.");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The body refused.");
  EXPECT_EQ(*count_rows(**store), 0);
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
  return read ? *read : std::vector<std::int64_t>{};
}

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
  explicit StoreHold(Store& store) {
    std::promise<void> holding;
    auto held = holding.get_future();
    thread_ = std::jthread([&store, &holding, this] {
      (void)store.with([&](Connection&) -> RelayStatus {
        holding.set_value();
        released_.get_future().wait();
        return {};
      });
    });
    held.wait();
  }
  void release() {
    if (std::exchange(released_once_, true)) return;
    released_.set_value();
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
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) (*store)->queue(insert_value(1000 * (w + 1) + i), {});
      });
    }
  }
  std::vector<std::int64_t> next(kWriters, 0);
  const auto all = values_in_order(**store);
  ASSERT_EQ(all.size(), 50u + kWriters * kEach);
  for (std::size_t k = 50; k < all.size(); ++k) {
    const auto w = all[k] / 1000 - 1;
    ASSERT_TRUE(w >= 0 && w < kWriters) << all[k];
    EXPECT_EQ(all[k] % 1000, next[w]++) << "writer " << w << " out of order";
  }

  // A write queued while the connection is held is seen by the first `tx` after it.
  StoreHold hold(**store);
  (*store)->queue(insert_value(-1), {});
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
  std::jthread producer;
  {
    StoreHold hold(**store);
    producer = std::jthread([&] {
      for (std::size_t i = 0; i < Store::kQueued + kMore; ++i) {
        (*store)->queue(insert_value(static_cast<std::int64_t>(i)), {});
        ++queued;
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (queued.load() < Store::kQueued && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(queued.load(), Store::kQueued);
    // While nothing can be written, the caller past the bound waits rather than drops.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(queued.load(), Store::kQueued);
  }
  producer.join();
  EXPECT_EQ(queued.load(), Store::kQueued + kMore);
  EXPECT_EQ(values_in_order(**store).size(), Store::kQueued + kMore);
}

TEST(RelayStoreQueue, AWriteThatFailsIsReportedAloneAndTheOthersLand) {
  TempDir dir;
  auto store = Store::create_at(dir / "fails.db", kKey, kSmallSchema);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->with([](Connection& conn) -> RelayStatus {
    if (!conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.v < 0 BEGIN SELECT RAISE(ABORT, 'no'); END")) {
      return tovrel::fail("relay_error", "trigger");
    }
    return {};
  }));
  std::vector<int> failed;
  {
    // Held, so that all of them go in one transaction, which the refused write fails.
    StoreHold hold(**store);
    for (int v : {1, -2, 3, -4, 5}) (*store)->queue(insert_value(v), [&failed, v] { failed.push_back(v); });
  }
  EXPECT_EQ(values_in_order(**store), (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(failed, (std::vector<int>{-2, -4}));
}

TEST(RelayStore, TheStorageLimitRefusesAWriteAndRollsItBack) {
  TempDir dir;
  auto store = Store::create_at(dir / "full.db", kKey, kSmallSchema);
  ASSERT_TRUE(store);
  const auto pages = (*store)->pages();
  ASSERT_TRUE(pages);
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
    ASSERT_TRUE((*store)->set_max_bytes(c.bytes));
    EXPECT_EQ((*store)->pages()->limit, c.pages);
  }
  EXPECT_TRUE((*store)->set_cache_kib(0));
  auto cache = (*store)->with([](Connection& conn) { return pragma_i64(conn, "cache_size"); });
  EXPECT_EQ(*cache, -1);
}

TEST(RelayStore, PlainFilesOnlyInConnectModeWithoutAKey) {
  TempDir dir;
  ScopedEnv no_key("TOVREL_RELAY_KEY", std::nullopt);
  ScopedEnv no_file("TOVREL_RELAY_KEY_FILE", std::nullopt);
  config::RelayConfig node;
  node.data_dir = dir.path();
  auto refused = Store::create_plain(dir / "plain.db", node, kSmallSchema);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "A plain file is opened only in TOVREL_RELAY_MODE=connect without a master key: the relay is not in "
            "connect mode.");
  EXPECT_FALSE(fs::exists(dir / "plain.db"));

  const auto connect = connect_config(dir.path());
  auto plain = Store::create_plain(dir / "plain.db", connect, kSmallSchema);
  ASSERT_TRUE(plain) << plain.error().message;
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
  auto again = (*store)->with([&](Connection& conn) { return snapshot_on(conn, dir / "copy.db", kKey); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "The backup file cannot be created.");
}

}  // namespace
}  // namespace tovrel_relay::server::store
