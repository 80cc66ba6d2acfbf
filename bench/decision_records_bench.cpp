// Costs of the decision records on a full vault: recording a decision into a log at its
// bound (so every 64th insert prunes about 12,000 rows), and building the agent catalogue
// of a vault of 1,000 credentials.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/access/access.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/learning_store/mask.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tovrel::vault;

constexpr std::string_view kPassphrase = "bench passphrase for the decision records";

// One unlocked vault, filled once for the whole run (unlocking costs a full key derivation).
struct FilledVault {
  tovrel::testing::TempHome home;
  std::optional<Vault> vault;
  std::vector<std::uint64_t> items;
  std::int64_t agent = 0;

  FilledVault() {
    auto dir = tovrel::paths::data_dir() / "vaults";
    if (!tovrel::files::ensure_private_dir(dir)) throw std::runtime_error("cannot make the vaults folder");
    auto created = Vault::create(dir / "bench.db", kPassphrase);
    if (!created) throw std::runtime_error("create failed");
    vault.emplace(std::move(*created));
    if (!vault->unlock(kPassphrase)) throw std::runtime_error("unlock failed");
    for (int n = 0; n < 1000; ++n) {
      ItemDraft d;
      d.title = "Service " + std::to_string(n);
      d.kind = CredentialKind::ApiKey;
      d.fields.push_back(Field{"host", SecretValue("api" + std::to_string(n) + ".example.com"), false});
      d.fields.push_back(Field{"token", SecretValue("tok-" + std::to_string(n) + "-abcdefghijkl"), true});
      auto added = vault->add(std::move(d));
      if (!added) throw std::runtime_error("add failed");
      items.push_back(static_cast<std::uint64_t>(added->id));
    }
    auto registered = vault->register_agent("bench");
    if (!registered) throw std::runtime_error("register failed");
    agent = static_cast<std::int64_t>(registered->agent.id);
    if (!vault->set_agent_sees_all(agent, true)) throw std::runtime_error("see-all failed");
    for (int n = 0; n < 12'100; ++n) record(n);
  }

  void record(std::uint64_t n) {
    learning::DecisionEntry e;
    e.at = 1'700'000'000 + n;
    e.agent_id = static_cast<std::uint64_t>(agent);
    e.agent_name = "bench";
    e.items = {items[n % items.size()]};
    e.command = {"curl", "-H", "Authorization: Bearer tok-1-abcdefghijkl", "https://api1.example.com/v1/charges"};
    e.user_request = "list the charges of last week";
    e.decision = n % 5 == 0 ? learning::LoggedDecision::Deny : learning::LoggedDecision::Allow;
    e.decided_by = n % 5 == 0 ? learning::DecidedBy::Owner : learning::DecidedBy::Model;
    e.asked = n % 5 == 0;
    if (!vault->record_decision_with(e, {})) throw std::runtime_error("record failed");
  }
};

FilledVault& filled() {
  static auto v = std::make_unique<FilledVault>();
  return *v;
}

void BM_RecordDecisionIntoAFullLog(benchmark::State& state) {
  FilledVault& f = filled();
  std::uint64_t n = 0;
  for (auto _ : state) f.record(n++);
}
BENCHMARK(BM_RecordDecisionIntoAFullLog)->Unit(benchmark::kMicrosecond);

void BM_CatalogueForAnAgent(benchmark::State& state) {
  FilledVault& f = filled();
  for (auto _ : state) {
    auto catalog = f.vault->catalog_for_agent(f.agent);
    if (!catalog || catalog->size() != 1000) state.SkipWithError("catalogue failed");
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_CatalogueForAnAgent)->Unit(benchmark::kMillisecond);

}  // namespace
