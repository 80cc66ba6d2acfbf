// A relay sync round of a 10,000-item vault in which one device changed 1,000 items: that
// device pushes its copy through the in-process relay on loopback and the other device takes
// and merges it (two rounds, each with its sign-in reused, head checks and signatures),
// against the folder road for the same change: the first device writes its sync copy and
// the other merges it straight from disk.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/sync_vault_fill.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "platform/computer_name.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/relay_sync.hpp"
#include "sync/state.hpp"
#include "sync/vault_access.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace {

namespace fs = std::filesystem;
namespace server = tovrel_relay::server;
using namespace tovrel;
using namespace tovrel::bench;
using vault::Vault;

constexpr std::string_view kOrigin = "http://127.0.0.1:8445";
constexpr std::string_view kPassphrase = "bench passphrase for relay sync";
constexpr int kChanged = 1000;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct Device {
  fs::path dir;
  std::optional<Vault> vault;
  std::optional<sync::relay_crypto::DeviceKey> key;
  std::optional<sync::RelaySync> relay;

  // Works only once an identity is stored in the vault, since it is read without a check.
  fs::path state_path() { return dir / "sync" / (vault->sync_identity()->vault_id + ".json"); }
  // The identity must be stored first: the state file takes its name and vault id from it. The
  // relay client comes last, as it is given the path of the state file written just before. `id`
  // is 1 for `a` and 2 for `b`, the order in which their keys are registered with the team.
  void turn_on(const std::string& team, std::uint64_t id) {
    check(bool(vault->store_sync_identity(kOrigin, team, static_cast<std::int64_t>(id), key->public_key(),
                                          key->pkcs8())),
          "identity");
    check(bool(sync::state::ensure_private_dir(dir / "sync")), "sync dir");
    const std::string vault_id = vault->sync_identity()->vault_id;
    check(bool(sync::state::write(state_path(),
                                  sync::SyncState::make_relay(std::string(kOrigin), team, id, vault_id))),
          "state");
    relay.emplace(sync::RelayConfig{vault->path(), std::string(kOrigin), state_path(), dir / "sync", {}, {}});
  }
  void round() {
    sync::DirectAccess access(*vault);
    auto done = relay->sync_by(access);
    if (!done) throw std::runtime_error("round: " + done.error().debug());
  }
};

// `home` is declared first, so it is in place before the constructor asks for the data folder, and
// it goes last, after the vaults and the relay that keep their files there.
struct Setup {
  tovrel::testing::TempHome home;
  std::optional<tovrel::testing::LoopbackRelay> relay;
  Device a;
  Device b;
  int next_edit = 0;

  Setup() {
    platform::install_computer_name(platform::fixed_computer_name("Bench Mac"));
    const fs::path root = paths::data_dir();
    check(bool(files::ensure_private_dir(root)), "data dir");
    a.key.emplace(*sync::relay_crypto::DeviceKey::generate());
    b.key.emplace(*sync::relay_crypto::DeviceKey::generate());
    std::string team_id;
    // The callback registers both devices' public keys, so the keys are made before it. It also
    // fills `team_id`, which `turn_on` needs later.
    relay.emplace(root / "relay", kOrigin, [&](const tovrel_relay::config::RelayConfig& c) {
      auto team = server::testing::team_from_code(
          c, std::vector<std::uint8_t>(a.key->public_key().begin(), a.key->public_key().end()));
      if (!team) throw std::runtime_error("team: " + team.error().message);
      check(bool(server::testing::add_owner_device(*team, "desktop", b.key->public_key())), "device b");
      team_id = team->id.str();
    });
    if (relay->error()) throw std::runtime_error("relay: " + *relay->error());

    a.dir = root / "a";
    b.dir = root / "b";
    fs::create_directories(a.dir);
    fs::create_directories(b.dir);
    auto created = Vault::create(a.dir / "vault.db", kPassphrase);
    check(bool(created), "create");
    a.vault.emplace(std::move(*created));
    check(bool(a.vault->unlock(kPassphrase)), "unlock a");
    fill(conn_of(*a.vault));
    a.turn_on(team_id, 1);
    // This round pushes the filled vault; `b` then starts from a copy of it and syncs once itself.
    // That keeps the first exchange of the whole vault out of the measured rounds.
    a.round();
    check(bool(a.vault->write_sync_copy(b.dir / "joined.tovrel", "A")), "copy for b");
    auto adopted = Vault::adopt_sync_copy(b.dir / "joined.tovrel", b.dir / "vault.db", kPassphrase);
    check(bool(adopted), "adopt");
    b.vault.emplace(std::move(adopted->vault));
    check(bool(b.vault->unlock(kPassphrase)), "unlock b");
    b.turn_on(team_id, 2);
    b.round();
  }
  // Ends both sync clients before either vault closes. The loopback relay is declared before the
  // devices, so it is still there.
  ~Setup() {
    a.relay.reset();
    b.relay.reset();
  }

  // A changes the next 1,000 items, round robin through the vault.
  void change_a() {
    edit(conn_of(*a.vault), next_edit, kChanged, 0, 0, fmt::format("A{}", next_edit));
    // After the slice at 9,000, (9,000 + 1,000) % 10,000 brings the next one back to 0. Slices
    // stay inside the vault as long as `kItems` is a multiple of `kChanged`.
    next_edit = (next_edit + kChanged) % kItems;
  }
};

Setup& setup() {
  // Built on first use, before the timing loop, and shared by both benchmarks, so the later one
  // goes on from the vaults and the `next_edit` that the earlier one left.
  static auto s = std::make_unique<Setup>();
  return *s;
}

void BM_RelayRoundOf1000Changes(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.change_a();
    state.ResumeTiming();
    // `a` has to go first: its round puts the changes on the relay, and `b` would otherwise miss
    // those of this iteration.
    s.a.round();
    s.b.round();
  }
}

void BM_FolderMergeOf1000Changes(benchmark::State& state) {
  auto& s = setup();
  const fs::path copy = s.a.dir / "folder.tovrel";
  for (auto _ : state) {
    state.PauseTiming();
    s.change_a();
    // On the first pass there is no file yet, which `remove` reports as false and not as an error.
    fs::remove(copy);  // a sync copy is never written over another
    state.ResumeTiming();
    if (auto written = s.a.vault->write_sync_copy(copy, "A"); !written)
      throw std::runtime_error("folder copy: " + written.error().to_string());
    auto merged = s.b.vault->merge_from(copy);
    if (!merged) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(merged);
  }
}

// Ten iterations of 1,000 changes go once round the 10,000 items.
BENCHMARK(BM_RelayRoundOf1000Changes)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FolderMergeOf1000Changes)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
