// Folder sync costs on vaults of 1,000 and 5,000 items: a pass with nothing to do against hashing the
// folder file plus one read of the synced rows (goal: at most 2x; the pass after a write of
// the vault's connection takes the record digest afresh), and a pass that merges
// one change from the other device and pushes (goal: under one second).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "platform/computer_name.hpp"
#include "sync/folder_sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/merge/record_digest.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tovrel;
using vault::Vault;

constexpr std::string_view kPassphrase = "bench passphrase for folder sync";

vault::ItemDraft login(int n, std::string notes) {
  vault::ItemDraft d;
  d.title = "Service " + std::to_string(n);
  d.notes = std::move(notes);
  d.tags = {"work", "team" + std::to_string(n % 11)};
  d.kind = vault::CredentialKind::Login;
  d.fields.push_back(vault::Field{"username", vault::SecretValue("user" + std::to_string(n)), false});
  d.fields.push_back(vault::Field{"password", vault::SecretValue("pw-" + std::to_string(n)), true});
  return d;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Device A with its vault and folder sync on; device B adopted A's file. Both live in one
// HOME (their own data folders below it), sharing the drive folder.
struct Devices {
  testing::TempHome home;
  std::filesystem::path folder = home.path() / "Dropbox" / "Tovrel";
  std::optional<Vault> a;
  std::optional<Vault> b;
  std::optional<sync::FolderSync> sync_a;
  std::optional<sync::FolderSync> sync_b;
  std::vector<std::int64_t> ids_a;
  int edits = 0;

  int items;

  explicit Devices(int count) : items(count) {
    platform::install_computer_name(platform::fixed_computer_name("bench"));
    const auto dir = home.path() / "vaults";
    check(bool(files::ensure_private_dir(dir)), "vaults folder");
    std::filesystem::create_directories(folder);
    auto created = Vault::create(dir / "a.db", kPassphrase);
    check(bool(created), "create");
    a.emplace(std::move(*created));
    check(bool(a->unlock(kPassphrase)), "unlock a");
    for (int n = 0; n < items; ++n) {
      auto added = a->add(login(n, "notes " + std::to_string(n)));
      check(bool(added), "add");
      ids_a.push_back(added->id);
    }
    sync_a.emplace(sync::SyncConfig::in_data_dir(home.path() / "a", dir / "a.db", folder, "a"));
    auto enabled = sync_a->enable(*a, "Personal");
    check(bool(enabled), "enable");
    sync_b.emplace(sync::SyncConfig::in_data_dir(home.path() / "b", dir / "b.db", folder, "b"));
    auto adopted = sync_b->adopt(enabled->file_name, kPassphrase);
    check(bool(adopted), "adopt");
    b.emplace(std::move(adopted->first));
    check(bool(b->unlock(kPassphrase)), "unlock b");
    check(bool(sync_b->sync(*b)), "first sync of b");
  }

  void edit(Vault& v, std::int64_t id, int n) {
    auto details = v.details(id);
    check(bool(details), "details");
    check(bool(v.update(id, static_cast<std::uint64_t>(details->revision), login(n, "edit " + std::to_string(++edits)))),
          "update");
  }
};

Devices& devices(std::int64_t items) {
  // Dropped at exit, so that the temporary homes go with them.
  static std::map<std::int64_t, std::unique_ptr<Devices>> all;
  auto& slot = all[items];
  if (!slot) slot = std::make_unique<Devices>(static_cast<int>(items));
  return *slot;
}

void BM_SyncWithNothingToDo(benchmark::State& state) {
  auto& d = devices(state.range(0));
  for (auto _ : state) {
    auto outcome = d.sync_b->sync(*d.b);
    if (!outcome || outcome->pushed || outcome->merge) state.SkipWithError("the pass did something");
  }
}
BENCHMARK(BM_SyncWithNothingToDo)->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(5000);

// The same pass when the vault's connection wrote something since the last one (a row of a
// temporary table, which syncs nothing): the record digest is taken afresh.
void BM_SyncWithNothingToDoAfterAWrite(benchmark::State& state) {
  auto& d = devices(state.range(0));
  auto conn = d.b->connection();
  check(bool(conn) && bool((*conn)->exec("CREATE TEMP TABLE IF NOT EXISTS bench_touch (n INTEGER)")), "temp table");
  for (auto _ : state) {
    state.PauseTiming();
    check(bool((*conn)->exec("INSERT INTO temp.bench_touch VALUES (1)")), "touch");
    state.ResumeTiming();
    auto outcome = d.sync_b->sync(*d.b);
    if (!outcome || outcome->pushed || outcome->merge) state.SkipWithError("the pass did something");
  }
}
BENCHMARK(BM_SyncWithNothingToDoAfterAWrite)->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(5000);

// The floor: the SHA-256 of the folder file and one read of the rows the record digest reads.
void BM_HashFileAndReadSyncedRows(benchmark::State& state) {
  auto& d = devices(state.range(0));
  const auto file = d.folder / "Personal.tovrel";
  auto conn = d.b->connection();
  check(bool(conn), "connection");
  static constexpr const char* kReads[] = {
      "SELECT uuid, title, kind, notes, updated_at, updated_by, clock FROM item",
      "SELECT item_id, name, value, secret FROM item_field",
      "SELECT item_id, tag FROM item_tag",
      "SELECT uuid, item_id, at, kind, detail FROM item_event",
      "SELECT uuid, deleted_at, deleted_by, clock FROM sync_tombstone",
  };
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    crypto::Sha256 hash;
    std::array<std::uint8_t, 65536> buffer{};
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      hash.update({buffer.data(), static_cast<std::size_t>(n)});
    }
    ::close(fd);
    benchmark::DoNotOptimize(hash.finish());
    std::size_t bytes = 0;
    for (const char* sql : kReads) {
      auto st = (*conn)->prepare(sql);
      if (!st) continue;  // a table this schema does not have
      for (auto row = st->step(); row && *row; row = st->step()) {
        for (int c = 0; c < st->column_count(); ++c) bytes += st->column_text(c).size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_HashFileAndReadSyncedRows)->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(5000);

// The parts of a pass with nothing to do.
void BM_PartRecordDigest(benchmark::State& state) {
  auto& d = devices(state.range(0));
  auto conn = d.b->connection();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vault::merge::sync_content_digest(**conn, vault::sync::Schema::Main, 34));
  }
}
BENCHMARK(BM_PartRecordDigest)->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(5000);

void BM_PartHead(benchmark::State& state) {
  auto& d = devices(state.range(0));
  sync::FolderTransport transport(d.folder, "Personal.tovrel");
  for (auto _ : state) benchmark::DoNotOptimize(transport.head());
}
BENCHMARK(BM_PartHead)->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(5000);

void BM_PartStateWrite(benchmark::State& state) {
  auto& d = devices(state.range(0));
  auto s = sync::state::read(d.sync_b->config().state_path);
  for (auto _ : state) benchmark::DoNotOptimize(sync::state::write(d.sync_b->config().state_path, **s));
}
BENCHMARK(BM_PartStateWrite)->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(5000);

// B merges one change that A pushed and pushes its own.
void BM_PassMergingOneChangeAndPushing(benchmark::State& state) {
  auto& d = devices(state.range(0));
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    d.edit(*d.a, d.ids_a[static_cast<std::size_t>(n % d.items)], n);
    check(bool(d.sync_a->sync(*d.a)), "sync a");
    const std::int64_t id_b = d.ids_a[static_cast<std::size_t>((n + 7) % d.items)];
    d.edit(*d.b, id_b, n + 7);
    ++n;
    state.ResumeTiming();
    auto outcome = d.sync_b->sync(*d.b);
    if (!outcome || !outcome->pushed || !outcome->merge) state.SkipWithError("the pass did not merge and push");
  }
}
BENCHMARK(BM_PassMergingOneChangeAndPushing)->Unit(benchmark::kMillisecond)->Iterations(10)->Arg(1000)->Arg(5000);

}  // namespace
