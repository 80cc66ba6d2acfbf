// Unlocking a vault of 1,000 items against the floor it cannot beat: one PBKDF2-HMAC-SHA512
// of 256,000 iterations, the key derivation the cipher settings require. The difference is
// what keying checks, both integrity checks and the connection setup cost.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "common/crypto.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace {

using tovrel::vault::Vault;

constexpr std::string_view kPassphrase = "benchmark passphrase of some length";
constexpr int kItems = 1000;

// Statements are scoped here so that none outlives the connection that the lock closes.
void fill(tovrel::sql::Connection& conn) {
  if (!conn.exec("BEGIN IMMEDIATE")) throw std::runtime_error("begin");
  auto item = conn.prepare("INSERT INTO item (title, kind, notes, revision) VALUES (?1, 'login', '', 1)");
  auto field = conn.prepare("INSERT INTO item_field VALUES (?1, ?2, ?3, hex(randomblob(24)), ?4)");
  if (!item || !field) throw std::runtime_error("prepare");
  for (int i = 0; i < kItems; ++i) {
    if (!item->bind(1, "Account " + std::to_string(i)).run() || !item->reset()) throw std::runtime_error("item");
    const std::int64_t id = conn.last_insert_rowid();
    for (int f = 0; f < 3; ++f) {
      field->bind(1, id).bind(2, f).bind(3, f == 0 ? "username" : f == 1 ? "password" : "url").bind(4, f == 1);
      if (!field->run() || !field->reset()) throw std::runtime_error("field");
    }
  }
  if (!conn.exec("COMMIT")) throw std::runtime_error("commit");
}

struct ThousandItemVault {
  tovrel::testing::TempDir dir;
  std::optional<Vault> vault;

  ThousandItemVault() {
    auto created = Vault::create(dir / "bench.db", kPassphrase);
    if (!created || !created->unlock(kPassphrase)) throw std::runtime_error("cannot make the vault");
    vault.emplace(std::move(*created));
    fill(**vault->connection());
    if (!vault->lock()) throw std::runtime_error("lock");
  }
};

void BM_UnlockThousandItemVault(benchmark::State& state) {
  ThousandItemVault fixture;
  for (auto _ : state) {
    if (!fixture.vault->unlock(kPassphrase)) state.SkipWithError("unlock failed");
    state.PauseTiming();
    (void)fixture.vault->lock();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UnlockThousandItemVault)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2Sha512_256k(benchmark::State& state) {
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) {
    auto key = tovrel::crypto::pbkdf2_hmac_sha512(tovrel::crypto::view(kPassphrase), salt, 256000, 64);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Pbkdf2Sha512_256k)->Unit(benchmark::kMillisecond);

}  // namespace
