// Sync copies of a 10,000-item vault (fields, tags, 100 folders, events): merging another
// device's copy, each side with 1 % of the items edited (a tenth of them on both) and
// 0.5 % deleted, against attaching that copy and reading every row the merge reads from
// both databases once; and writing a sync copy against a byte copy plus one VACUUM.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "bench/sync_vault_fill.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/merge/merge.hpp"
#include "vault/storage/keying.hpp"
#include "vault/sync_copies/copies.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tovrel::vault;
using namespace tovrel::bench;
namespace sql = tovrel::sql;
namespace fs = std::filesystem;

constexpr std::string_view kPassphrase = "bench passphrase for sync copies";
struct TwoCopies {
  tovrel::testing::TempHome home;
  fs::path dir;
  fs::path a_pristine;  // device A after its edits, locked
  fs::path b_copy;      // device B's sync copy after its edits
  std::optional<Vault> a;

  TwoCopies() {
    dir = tovrel::paths::data_dir() / "vaults";
    if (!tovrel::files::ensure_private_dir(dir)) throw std::runtime_error("dir");
    a_pristine = dir / "a.db";
    auto created = Vault::create(a_pristine, kPassphrase);
    if (!created) throw std::runtime_error("create");
    a.emplace(std::move(*created));
    if (!a->unlock(kPassphrase)) throw std::runtime_error("unlock");
    fill(conn_of(*a));
    if (!a->write_sync_copy(dir / "seed.tovrel", "A")) throw std::runtime_error("seed copy");
    auto adopted = Vault::adopt_sync_copy(dir / "seed.tovrel", dir / "b.db", kPassphrase);
    if (!adopted) throw std::runtime_error("adopt");
    Vault b = std::move(adopted->vault);
    if (!b.unlock(kPassphrase)) throw std::runtime_error("unlock b");
    // 100 edits on each side, the first 10 of them on the same items; 50 deletions each.
    edit(conn_of(*a), 0, 100, 5000, 50, "A");
    edit(conn_of(b), 90, 100, 7000, 50, "B");
    // The stamps of A's edits are taken as a sync pass would before merging.
    if (!a->write_sync_copy(dir / "a_stamp.tovrel", "A")) throw std::runtime_error("a copy");
    b_copy = dir / "b.tovrel";
    if (!b.write_sync_copy(b_copy, "B")) throw std::runtime_error("b copy");
    a.reset();
  }

  // A fresh working copy of device A, unlocked outside the timing.
  Vault fresh_a(const fs::path& path) {
    fs::remove(path);
    fs::copy_file(a_pristine, path);
    auto opened = Vault::open(path);
    if (!opened || !opened->unlock(kPassphrase)) throw std::runtime_error("open a");
    return std::move(*opened);
  }
};

TwoCopies& copies() {
  static auto c = std::make_unique<TwoCopies>();
  return *c;
}

void BM_MergeFrom(benchmark::State& state) {
  auto& c = copies();
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Vault> a(c.fresh_a(c.dir / "work.db"));
    state.ResumeTiming();
    auto report = a->merge_from(c.b_copy);
    if (!report) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(report);
    state.PauseTiming();
    a.reset();
    state.ResumeTiming();
  }
}

// The floor: attach the copy and read once every row that the merge reads on both sides.
void BM_AttachAndReadBoth(benchmark::State& state) {
  auto& c = copies();
  static constexpr const char* kTables[] = {"item", "item_field", "item_tag", "item_archive", "declaration",
                                            "env_binding", "destination", "item_folder", "item_policy",
                                            "declaration_source", "item_share", "item_home", "short_lived",
                                            "member_key", "sync_tombstone", "item_event", "folder", "shared_vault",
                                            "vault_secret", "trusted_device", "sync_peer", "sync_meta"};
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Vault> a(c.fresh_a(c.dir / "work.db"));
    auto& conn = conn_of(*a);
    state.ResumeTiming();
    if (!merge::SyncScope::attach(conn, c.b_copy)) state.SkipWithError("attach failed");
    std::int64_t cells = 0;
    for (const char* schema : {"main", "sync_remote"}) {
      for (const char* table : kTables) {
        auto st = conn.prepare(fmt::format("SELECT * FROM {}.{}", schema, table));
        if (!st) continue;
        const int n = st->column_count();
        while (*st->step()) {
          for (int i = 0; i < n; ++i) cells += st->column_type(i);
        }
      }
    }
    benchmark::DoNotOptimize(cells);
    (void)conn.exec("DETACH DATABASE sync_remote");
    state.PauseTiming();
    a.reset();
    state.ResumeTiming();
  }
}

// The checks the merge must pass on the copy before it writes anything (its cipher and
// integrity checks, version, columns, sync row and content digest), and the two engine
// checks alone: the part of the merge that no single read of the rows can stand in for.
void check_parts(benchmark::State& state, bool engine_only) {
  auto& c = copies();
  std::optional<Vault> a(c.fresh_a(c.dir / "checker.db"));
  auto& conn = conn_of(*a);
  for (auto _ : state) {
    if (!merge::SyncScope::attach(conn, c.b_copy)) state.SkipWithError("attach failed");
    if (engine_only) {
      if (!conn.exec("PRAGMA sync_remote.cipher_integrity_check; PRAGMA sync_remote.integrity_check")) {
        state.SkipWithError("checks failed");
      }
    } else if (!merge::check_attached(conn)) {
      state.SkipWithError("check failed");
    }
    (void)conn.exec("DETACH DATABASE sync_remote");
  }
}
void BM_PartCheckAttached(benchmark::State& state) { check_parts(state, false); }
void BM_PartEngineChecksOfTheCopy(benchmark::State& state) { check_parts(state, true); }

void BM_WriteSyncCopy(benchmark::State& state) {
  auto& c = copies();
  std::optional<Vault> a(c.fresh_a(c.dir / "writer.db"));
  const fs::path target = c.dir / "out.tovrel";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
    auto copy = a->write_sync_copy(target, "A");
    if (!copy) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(copy);
  }
}

// The floor: a byte copy of the vault file and one VACUUM of that copy.
void BM_ByteCopyAndVacuum(benchmark::State& state) {
  auto& c = copies();
  std::optional<Vault> a(c.fresh_a(c.dir / "writer.db"));
  auto& conn = conn_of(*a);
  const fs::path target = c.dir / "out.tovrel";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
    if (!copy_into_new_file(c.dir / "writer.db", target)) state.SkipWithError("copy failed");
    auto st = conn.prepare("ATTACH DATABASE ?1 AS sync_push");
    st->bind(1, std::string_view(target.native()));
    if (!st->run()) state.SkipWithError("attach failed");
    st = {};
    if (!conn.exec("VACUUM sync_push")) state.SkipWithError("vacuum failed");
    (void)conn.exec("DETACH DATABASE sync_push");
  }
}

// Each iteration opens a fresh vault (one key derivation, outside the timing), so the counts are fixed.
BENCHMARK(BM_MergeFrom)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_AttachAndReadBoth)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PartCheckAttached)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PartEngineChecksOfTheCopy)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_WriteSyncCopy)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ByteCopyAndVacuum)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
