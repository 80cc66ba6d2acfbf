// The engine's busy waits: a connection that meets another's lock waits for it in short
// steps up to its busy time-out, rather than failing at once or sleeping whole seconds.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace tovrel::vault {
namespace {

struct Db {
  sqlite3* handle = nullptr;
  explicit Db(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  }
  ~Db() { sqlite3_close(handle); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  int exec(const char* sql) const { return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr); }
};

TEST(EngineBusy, AReadThatMeetsAWritersLockWaitsItsBusyTimeOutBeforeItIsRefused) {
  tovrel::testing::TempDir dir;
  const auto path = dir.path() / "busy.db";
  Db writer(path);
  ASSERT_EQ(writer.exec("PRAGMA journal_mode = DELETE; CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)"),
            SQLITE_OK);
  Db reader(path);
  // Time-outs under a second, as the relay gives its readers: with whole-second sleeps the
  // engine refused such a read at once, and a writer's own wait held every read out for 1 s.
  for (const int timeout_ms : {60, 300}) {
    ASSERT_EQ(writer.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    sqlite3_busy_timeout(reader.handle, timeout_ms);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.exec("SELECT count(*) FROM t"), SQLITE_BUSY);
    const auto waited = std::chrono::steady_clock::now() - began;
    // Only a lower bound: a loaded machine makes every wait longer, never shorter.
    EXPECT_GE(waited, std::chrono::milliseconds(timeout_ms * 9 / 10)) << timeout_ms;
    ASSERT_EQ(writer.exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(reader.exec("SELECT count(*) FROM t"), SQLITE_OK) << timeout_ms;
  }
}

}  // namespace
}  // namespace tovrel::vault
