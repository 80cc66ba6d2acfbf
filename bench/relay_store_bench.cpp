// The relay's store handle against its floors, in one run:
// - `Store::tx` of a small write against the same statements on a bare connection of the
//   same engine with the same cipher and connection settings (goal: at most 1.3 times);
// - opening 100 keyed team stores over a few threads against 100 bare key derivations of
//   the same cipher settings spread over the same threads (goal: at most 1.2 times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor.hpp"
#include "common/crypto.hpp"
#include "relay/store_teams/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tovrel::sql::Connection;
using tovrel_relay::server::store::Store;
using tovrel_relay::server::store::StoreHandle;

constexpr std::string_view kKey = "5f2b0c8e9d7a41f3b6e0c2d4a8f19e7b5f2b0c8e9d7a41f3b6e0c2d4a8f19e7b";
constexpr const char* kSchema = "CREATE TABLE audit (id INTEGER PRIMARY KEY, at INTEGER NOT NULL, actor TEXT NOT NULL, "
                                "action TEXT NOT NULL, run_id INTEGER, detail TEXT NOT NULL);";
constexpr const char* kInsert = "INSERT INTO audit (at, actor, action, run_id, detail) VALUES (?1, ?2, ?3, NULL, ?4)";
constexpr int kTeams = 100;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// A connection keyed and set up by hand exactly as the store handle does it.
Connection bare_connection(const std::filesystem::path& path) {
  auto conn = Connection::open(path, tovrel::sql::OpenMode::ReadWrite);
  check(conn.has_value(), "open");
  const std::string key = "PRAGMA key = '" + std::string(kKey) + "'";
  check(conn->exec("PRAGMA cipher_memory_security = ON").has_value(), "memory security");
  check(conn->exec(key.c_str()).has_value(), "key");
  check(conn->exec("PRAGMA cipher_page_size = 4096; PRAGMA kdf_iter = 256000; "
                   "PRAGMA cipher_hmac_algorithm = HMAC_SHA512; PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA512;"
                   "PRAGMA temp_store = MEMORY; SELECT count(*) FROM sqlite_master; PRAGMA secure_delete = ON;"
                   "PRAGMA foreign_keys = ON; PRAGMA journal_mode = DELETE;")
            .has_value(),
        "settings");
  return std::move(*conn);
}

tovrel::Status insert_row(Connection& conn, std::int64_t n) {
  auto stmt = conn.prepare(kInsert);
  if (!stmt) return tovrel::fail("db", "prepare");
  stmt->bind(1, n).bind(2, "relay").bind(3, "limit_reached").bind(4, R"({"limit":"requests_per_minute"})");
  if (!stmt->run()) return tovrel::fail("db", "insert");
  return {};
}

void BM_StoreTxSmallWrite(benchmark::State& state) {
  tovrel::testing::TempDir dir;
  auto store = Store::create_at(dir / "store.db", kKey, kSchema);
  check(store.has_value(), "create store");
  auto floor_store = Store::create_at(dir / "bare.db", kKey, kSchema);
  check(floor_store.has_value(), "create floor file");
  floor_store->reset();
  Connection bare = bare_connection(dir / "bare.db");
  std::int64_t n = 0;
  tovrel::bench::against_floor(
      state, 1.3,
      [&] {
        auto done = (*store)->tx([&](Connection& conn) -> tovrel::Result<int> {
          if (auto ok = insert_row(conn, ++n); !ok) return std::unexpected(ok.error());
          return 0;
        });
        check(done.has_value(), "store tx");
      },
      [&] {
        check(bare.exec("BEGIN IMMEDIATE").has_value(), "begin");
        check(insert_row(bare, ++n).has_value(), "bare insert");
        check(bare.exec("COMMIT").has_value(), "commit");
      });
}
BENCHMARK(BM_StoreTxSmallWrite)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Runs `work(i)` for i in [0, kTeams) over `threads` threads, each taking the next index.
template <class Work>
void spread(int threads, Work&& work) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < kTeams; i = next++) work(i);
    });
  }
  for (auto& thread : pool) thread.join();
}

void BM_OpenHundredTeamStores(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  tovrel::testing::TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < kTeams; ++i) paths.push_back(dir / ("teams/t_bench" + std::to_string(10000 + i).substr(1) + "a.db"));
  spread(threads, [&](int i) { check(Store::create_team(paths[i], kKey).has_value(), "create team"); });
  const std::vector<std::uint8_t> salt(16, 7);
  tovrel::bench::against_floor(
      state, 1.2,
      [&] {
        std::vector<StoreHandle> open(kTeams);
        spread(threads, [&](int i) {
          auto store = Store::open_team(paths[i], kKey);
          check(store.has_value(), "open team");
          open[i] = std::move(*store);
        });
      },
      [&] {
        spread(threads, [&](int) {
          auto key = tovrel::crypto::pbkdf2_hmac_sha512(tovrel::crypto::view(kKey), salt, 256000, 32);
          check(key.has_value(), "derive");
        });
      });
}
BENCHMARK(BM_OpenHundredTeamStores)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
