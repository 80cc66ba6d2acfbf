// The relay's store handle against its floors, in one run:
// - `Store::tx` of a small write against the same statements on a bare connection of the
//   same engine with the same cipher and connection settings (goal: at most 1.3 times);
// - opening 100 keyed team stores over a few threads against 100 bare key derivations of
//   the same cipher settings spread over the same threads (goal: at most 1.2 times);
// - a token's lookup by its hash through `Store::read` from 8 and 64 threads at once, as a
//   busy relay checks bearer tokens: lookups a second and the process's CPU time per lookup
//   (the engine's allocations from many threads, each locking and wiping its memory).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
  // The key goes in as quoted text, not as a raw x'...' blob, so SQLCipher runs its key derivation
  // over it. It holds hex digits only, so nothing needs escaping.
  const std::string key = "PRAGMA key = '" + std::string(kKey) + "'";
  check(conn->exec("PRAGMA cipher_memory_security = ON").has_value(), "memory security");
  check(conn->exec(key.c_str()).has_value(), "key");
  // SQLCipher derives the key when it first reads a page, so the page size, iteration count and
  // both algorithms must be set before the SELECT, which is that first read and fails on a wrong
  // key or setting. The store made this file, so values that differ from the store's leave it
  // unreadable.
  check(conn->exec("PRAGMA cipher_page_size = 4096; PRAGMA kdf_iter = 256000; "
                   "PRAGMA cipher_hmac_algorithm = HMAC_SHA512; PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA512;"
                   "PRAGMA temp_store = MEMORY; SELECT count(*) FROM sqlite_master; PRAGMA secure_delete = ON;"
                   "PRAGMA foreign_keys = ON; PRAGMA journal_mode = DELETE;")
            .has_value(),
        "settings");
  return std::move(*conn);
}

// Prepares the statement anew on each call, so both sides of the comparison pay for compiling it.
// `n` lands in the `at` column; SQLite assigns the row id.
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
  // The store makes the floor's file too, so both files have the same schema and cipher format.
  // The handle is given up before the file is opened by hand.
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
        // IMMEDIATE takes the write lock here and not at the INSERT. The floor runs through
        // COMMIT, so it includes the journal work of a whole transaction.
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
      // The atomic increment hands out each index once, and a slow item holds up only its own
      // thread. Each thread takes one index past the end before it stops: with 3 threads `next`
      // ends at 103.
      for (int i = next++; i < kTeams; i = next++) work(i);
    });
  }
  // The threads hold references to `next` and `work`, so they must all end before this returns.
  for (auto& thread : pool) thread.join();
}

void BM_OpenHundredTeamStores(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  tovrel::testing::TempDir dir;
  std::vector<std::filesystem::path> paths;
  // Adding 10000 and dropping the first digit pads the index to four digits: 7 gives 10007, then
  // 0007, and the file t_bench0007a.db.
  for (int i = 0; i < kTeams; ++i) paths.push_back(dir / ("teams/t_bench" + std::to_string(10000 + i).substr(1) + "a.db"));
  spread(threads, [&](int i) { check(Store::create_team(paths[i], kKey).has_value(), "create team"); });
  // The cost of a derivation depends on the iteration count and output length, not on the salt's
  // value, so one fixed salt of SQLCipher's 16-byte size serves for all.
  const std::vector<std::uint8_t> salt(16, 7);
  tovrel::bench::against_floor(
      state, 1.2,
      [&] {
        // Sized before the threads start, so each writes only its own slots and needs no lock. The
        // handles live until the lambda ends, so all 100 are held together and releasing them is
        // part of the operation.
        std::vector<StoreHandle> open(kTeams);
        spread(threads, [&](int i) {
          auto store = Store::open_team(paths[i], kKey);
          check(store.has_value(), "open team");
          open[i] = std::move(*store);
        });
      },
      [&] {
        spread(threads, [&](int) {
          // A 32-byte key fits in one 64-byte SHA-512 block, so each call costs 256,000 HMAC
          // rounds, and the 100 calls 25.6 million.
          auto key = tovrel::crypto::pbkdf2_hmac_sha512(tovrel::crypto::view(kKey), salt, 256000, 32);
          check(key.has_value(), "derive");
        });
      });
}
BENCHMARK(BM_OpenHundredTeamStores)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// UNIQUE gives `token_hash` an index, so a lookup is a search and not a table scan. The fill
// leaves `revoked_at` NULL, so every member passes the lookup's filter.
constexpr const char* kMembers =
    "CREATE TABLE member (id INTEGER PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL, token_hash BLOB UNIQUE, "
    "revoked_at INTEGER);";
constexpr int kMemberRows = 64;

// Adds up the CPU time of all the process's threads: 8 threads busy for 2 seconds can come to 16.
double process_cpu_seconds() {
  timespec at{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &at);
  return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

// Fills 32 bytes with the low byte of `n`, then fixes the first: 3 gives a5 03 03 and so on. The
// hashes differ only for 0 to 255; 256 would repeat that of 0 and break the UNIQUE constraint.
std::vector<std::uint8_t> member_hash(int n) {
  std::vector<std::uint8_t> hash(32, static_cast<std::uint8_t>(n));
  hash[0] = 0xa5;
  return hash;
}

void BM_TokenLookupsFromManyThreads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  tovrel::testing::TempDir dir;
  auto store = Store::create_at(dir / "team.db", kKey, kMembers);
  check(store.has_value(), "create store");
  auto filled = (*store)->tx([&](Connection& conn) -> tovrel::Result<int> {
    for (int i = 0; i < kMemberRows; ++i) {
      auto stmt = conn.prepare("INSERT INTO member (name, role, token_hash) VALUES (?1, 'member', ?2)");
      if (!stmt) return tovrel::fail("db", "prepare");
      stmt->bind(1, "member " + std::to_string(i)).bind_blob(2, member_hash(i));
      if (!stmt->run()) return tovrel::fail("db", "insert");
    }
    return 0;
  });
  check(filled.has_value(), "fill");
  check((*store)->keep_readers(dir / "team.db", kKey).has_value(), "readers");
  for (auto _ : state) {
    std::atomic<std::uint64_t> lookups{0};
    // An exception that leaves a thread ends the process, so the threads raise this flag and the
    // check throws after the join, on the benchmark's own thread.
    std::atomic<bool> failed{false};
    const double cpu_before = process_cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + std::chrono::seconds(2);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const auto hash = member_hash(t % kMemberRows);
        // Counted locally and added once at the end, so the threads do not contend for the shared
        // counter while they run.
        std::uint64_t mine = 0;
        // The deadline is tested between lookups, so the last one may end after it. The rate
        // therefore divides by the time measured after the join, not by 2 seconds.
        while (std::chrono::steady_clock::now() < until) {
          auto found = (*store)->read([&](Connection& conn) -> tovrel::Result<std::string> {
            auto stmt = conn.prepare("SELECT id, name, role FROM member WHERE token_hash = ?1 AND revoked_at IS NULL");
            if (!stmt) return tovrel::fail("db", "prepare");
            stmt->bind_blob(1, hash);
            auto row = stmt->step();
            if (!row || !*row) return tovrel::fail("db", "no member");
            return stmt->column_text(1);
          });
          if (!found) failed = true;
          ++mine;
        }
        lookups += mine;
      });
    }
    for (auto& thread : pool) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    state.SetIterationTime(seconds);
    check(!failed, "lookup");
    state.counters["lookups_per_s"] = static_cast<double>(lookups) / seconds;
    state.counters["cpu_us_per_lookup"] = cpu * 1e6 / static_cast<double>(lookups);
  }
}
BENCHMARK(BM_TokenLookupsFromManyThreads)->Arg(8)->Arg(64)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
