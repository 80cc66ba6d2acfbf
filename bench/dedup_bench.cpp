// duplicate_groups over 10,000 items holding 100 duplicate sets, against the four bulk
// reads it starts with.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/dedup/finding.hpp"
#include "vault/dedup/groups.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tovrel::vault;

constexpr std::string_view kPassphrase = "bench passphrase for duplicates";

ItemDraft login(int site, int n) {
  ItemDraft d;
  d.title = "Service " + std::to_string(n);
  d.notes = "account " + std::to_string(n);
  d.tags = {"work", "team" + std::to_string(n % 11)};
  d.kind = CredentialKind::Login;
  d.fields.push_back(Field{"username", SecretValue("user" + std::to_string(site)), false});
  d.fields.push_back(Field{"password", SecretValue("pw-" + std::to_string(n)), true});
  d.fields.push_back(Field{"website", SecretValue("https://service" + std::to_string(site) + ".example/login"), false});
  return d;
}

struct DuplicateVault {
  tovrel::testing::TempHome home;
  std::optional<Vault> vault;

  DuplicateVault() {
    auto dir = tovrel::paths::data_dir() / "vaults";
    if (!tovrel::files::ensure_private_dir(dir)) throw std::runtime_error("cannot make the vaults folder");
    auto created = Vault::create(dir / "bench.db", kPassphrase);
    if (!created) throw std::runtime_error("create failed");
    vault.emplace(std::move(*created));
    if (!vault->unlock(kPassphrase)) throw std::runtime_error("unlock failed");
    // 9,900 distinct logins, and 100 sites saved twice more: 100 sets of two.
    for (int n = 0; n < 10'000; ++n) {
      const int site = n < 9'900 ? n : n - 9'900;
      if (!vault->add(login(site, n))) throw std::runtime_error("add failed");
    }
  }
};

DuplicateVault& filled() {
  static auto v = std::make_unique<DuplicateVault>();
  return *v;
}

void BM_DuplicateGroups(benchmark::State& state) {
  Vault& vault = *filled().vault;
  for (auto _ : state) {
    auto groups = dedup::duplicate_groups(vault);
    if (!groups || groups->size() != 100) state.SkipWithError("duplicate_groups failed");
    benchmark::DoNotOptimize(groups);
  }
}
BENCHMARK(BM_DuplicateGroups)->Unit(benchmark::kMillisecond);

void BM_FourBulkReadsFloor(benchmark::State& state) {
  Vault& vault = *filled().vault;
  for (auto _ : state) {
    auto items = dedup::load_items(**vault.connection());
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_FourBulkReadsFloor)->Unit(benchmark::kMillisecond);

}  // namespace
