// Identifying an agent by its token reads and compares the token of every active local
// agent (no index on the token, no early exit), so its cost grows with the agent count.
// This measures that growth at 10, 100 and 1,000 agents, against the token that matches
// last and a token that matches none.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/vault.hpp"

namespace {

using tovrel::vault::Vault;

constexpr std::string_view kPassphrase = "benchmark passphrase of some length";

struct AgentVault {
  tovrel::testing::TempDir dir;
  std::optional<Vault> vault;
  std::string last_token;

  explicit AgentVault(int agents) {
    auto created = Vault::create(dir / "bench.db", kPassphrase);
    if (!created || !created->unlock(kPassphrase)) throw std::runtime_error("cannot make the vault");
    vault.emplace(std::move(*created));
    auto& conn = **vault->connection();
    // All but the last agent straight into the table, in one transaction, to keep set-up short.
    if (!conn.exec("BEGIN IMMEDIATE")) throw std::runtime_error("begin");
    auto insert = conn.prepare(
        "INSERT INTO agent (name, token, created_at, token_issued_at) VALUES ('agent', randomblob(32), 1, 1)");
    if (!insert) throw std::runtime_error("prepare");
    for (int i = 1; i < agents; ++i) {
      if (!insert->run() || !insert->reset()) throw std::runtime_error("insert");
    }
    if (!conn.exec("COMMIT")) throw std::runtime_error("commit");
    auto reg = vault->register_agent("last agent");
    if (!reg) throw std::runtime_error("register");
    last_token = std::string(reg->token.view());
  }

  // One vault per agent count for the whole program: benchmark functions run several times.
  static AgentVault& with(int agents) {
    static std::map<int, std::unique_ptr<AgentVault>> cache;
    auto& slot = cache[agents];
    if (!slot) slot = std::make_unique<AgentVault>(agents);
    return *slot;
  }
};

void BM_IdentifyLastAgent(benchmark::State& state) {
  AgentVault& fixture = AgentVault::with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto found = fixture.vault->identify_agent(fixture.last_token);
    if (!found) state.SkipWithError("identify failed");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_IdentifyLastAgent)->Arg(10)->Arg(100)->Arg(1000);

void BM_IdentifyUnknownToken(benchmark::State& state) {
  AgentVault& fixture = AgentVault::with(static_cast<int>(state.range(0)));
  const std::string unknown = "tovrel_agt_" + std::string(64, '0');
  for (auto _ : state) {
    auto found = fixture.vault->identify_agent(unknown);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_IdentifyUnknownToken)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
