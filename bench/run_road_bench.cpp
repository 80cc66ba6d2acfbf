// What the run road adds to running a command: the spawn under the supervisor that ends
// the whole process tree against a direct spawn, the decision steps of a run (item
// checks, command analysis, hard rules, evaluation binding, reading the secrets) on a real
// vault, and masking a large output with 20 secrets.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <stdexcept>

#include "broker/action_kind/classify.hpp"
#include "broker/exec/exec.hpp"
#include "broker/packs/rule_set.hpp"
#include "broker/run/check.hpp"
#include "broker/run/evaluation_binding.hpp"
#include "broker/run/rules.hpp"
#include "broker/run/secrets.hpp"
#include "broker/shell_risk/analysis.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/vault.hpp"

// Times a run in separate stages, so that a slow one can be told from the rest. The spawn
// benchmarks start /bin/true and need no vault. The two vault benchmarks share one vault, built on
// first use with one agent and one item, and both check the same curl request, which is examined
// as data and not executed. The masking benchmark builds its own text and secrets. Setup stands
// before the timed loops, except for small inputs that a loop rebuilds because a call consumes
// them or points into them.
extern char** environ;

namespace {

using namespace tovrel;
using namespace tovrel::broker;

constexpr std::string_view kPassphrase = "bench passphrase for the run road";

// Member order matters: home is built before the constructor body asks for the data folder, and is
// destroyed after the vault, since members go in reverse order. The vault is optional because it
// can be created only once that folder exists. A failed step that throws leaves no half-filled
// object behind.
struct RunVault {
  testing::TempHome home;
  std::optional<vault::Vault> vault;
  vault::agents::AgentSummary agent;
  std::uint64_t item = 0;

  RunVault() {
    auto dir = paths::data_dir() / "vaults";
    if (!files::ensure_private_dir(dir)) throw std::runtime_error("cannot make the vaults folder");
    auto created = vault::Vault::create(dir / "bench.db", kPassphrase);
    if (!created) throw std::runtime_error("create failed");
    vault.emplace(std::move(*created));
    // Unlocks with the passphrase the vault was created with, before the agent and the item are
    // written.
    if (!vault->unlock(kPassphrase)) throw std::runtime_error("unlock failed");
    auto registered = vault->register_agent("bench");
    if (!registered) throw std::runtime_error("register failed");
    agent = registered->agent;
    (void)vault->set_agent_sees_all(static_cast<std::int64_t>(agent.id), true);
    vault::ItemDraft d;
    d.title = "API";
    d.kind = vault::CredentialKind::ApiKey;
    d.fields.push_back(vault::Field{"token", vault::SecretValue("tok-bench-abcdefghijklmnop"), true});
    auto added = vault->add(std::move(d));
    if (!added) throw std::runtime_error("add failed");
    item = static_cast<std::uint64_t>(added->id);
    vault::agents::Declaration declaration;
    declaration.project = "bench";
    (void)vault->set_declaration(added->id, declaration);
  }
};

RunVault& shared_vault() {
  // Built on the first call, so a run filtered to other benchmarks makes no vault. If the
  // constructor throws, the static stays unbuilt and the next call tries again.
  static RunVault v;
  return v;
}

// Copies the folder's path as a string and does not hold the TempDir itself, so callers keep
// `work` alive through their loop.
run::RunRequest curl_request(const RunVault& v, const testing::TempDir& work) {
  run::RunRequest request;
  request.run.items = {v.item};
  request.run.command = {"curl", "-s", "https://api.example.com/v1/charges"};
  request.run.cwd = work.path().string();
  request.run.purpose = "list the charges";
  request.run.user_request = "show me the last charges";
  return request;
}

void BM_DirectSpawn(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    // Waiting inside the loop makes the time cover the child's whole life, and reaps it so that
    // zombies do not pile up over the iterations.
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_DirectSpawn)->Unit(benchmark::kMillisecond);

void BM_RunCommandWithSecret(benchmark::State& state) {
  for (auto _ : state) {
    // Filled anew in each iteration because the call below takes it by move; the time therefore
    // includes building the inputs.
    exec::RunInputs in;
    in.command = {"/bin/true"};
    in.cwd = "/";
    in.secrets.push_back(exec::SecretEnv{"TOKEN", SecretText("tok-bench-abcdefghijklmnop")});
    auto out = exec::run_with_codes_spawn(std::move(in));
    if (!out) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunCommandWithSecret)->Unit(benchmark::kMillisecond);

void BM_DecisionSteps(benchmark::State& state) {
  auto& v = shared_vault();
  testing::TempDir work;
  const auto request = curl_request(v, work);
  const auto rules = packs::active();
  for (auto _ : state) {
    // Holds pointers to the request and the agent, so both must outlive the check.
    run::CheckInputs in{&request, &v.agent, nullptr, {}};
    auto checked = run::check_inner(*v.vault, in);
    if (!checked) state.SkipWithError("check failed");
    // Needs the check's result first: the environment names and provider hosts come from
    // `checked`. The analysis then feeds both the classification and the facts for the hard rules.
    auto analysis = shell_risk::analyze_with_providers(*rules, request.run.command, request.run.purpose,
                                                       checked->env_names, checked->provider_hosts);
    const auto kind = action_kind::classify(request.run.command, analysis);
    run::RunFacts facts{run::run_hosts(request.run.command), analysis.flags, run::stored_kind(kind), true, false};
    // One default entry per checked item, so the single-item request gives a list of size 1.
    const std::vector<run::KnownItem> known(checked->items.size());
    run::RuleInputs rule_in{&*checked, &facts, known, "this folder"};
    benchmark::DoNotOptimize(run::hard_rules(rule_in));
    benchmark::DoNotOptimize(evaluation_binding::command_binding(request.run.command, checked->cwd, checked->cwd, false,
                                                                 std::nullopt));
    auto secrets = run::read_secrets(*v.vault, request.run.items, request.run.codes);
    if (!secrets) state.SkipWithError("secrets failed");
  }
}
BENCHMARK(BM_DecisionSteps)->Unit(benchmark::kMillisecond);

// The vault side alone: the item checks and the secret read.
void BM_ItemChecksAndSecrets(benchmark::State& state) {
  auto& v = shared_vault();
  testing::TempDir work;
  const auto request = curl_request(v, work);
  for (auto _ : state) {
    run::CheckInputs in{&request, &v.agent, nullptr, {}};
    benchmark::DoNotOptimize(run::check_inner(*v.vault, in));
    // Takes its items from the request and not from the check's result, so it is timed whatever
    // the check returned.
    benchmark::DoNotOptimize(run::read_secrets(*v.vault, request.run.items, request.run.codes));
  }
}
BENCHMARK(BM_ItemChecksAndSecrets)->Unit(benchmark::kMillisecond);

void BM_MaskLargeOutput(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<exec::SecretEnv> secrets;
  for (int i = 0; i < 20; ++i) {
    // The "-xyz" tail keeps one value from being the start of another: without it, the value for 1
    // would be a prefix of the value for 10.
    secrets.push_back(exec::SecretEnv{"SECRET_" + std::to_string(i), SecretText("s3cr3t/value-" + std::to_string(i) + "-xyz")});
  }
  std::vector<const exec::SecretEnv*> list;
  // Points into `secrets`, which must not grow from here on, as a reallocation would leave the
  // pointers dangling.
  for (const auto& s : secrets) list.push_back(&s);
  // A fixed seed gives the same text on each run, so timings can be compared.
  std::mt19937 random(7);
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    for (int i = 0; i < 200; ++i) text.push_back(static_cast<char>('a' + random() % 26));
    text += "\n";
    // About one line in ten is followed by a secret. The filler is lowercase letters and newlines,
    // so it cannot form a value by chance, as the values hold digits and a slash.
    if (random() % 10 == 0) text += secrets[random() % secrets.size()].value.view();
  }
  text.resize(size);
  for (auto _ : state) benchmark::DoNotOptimize(exec::mask_all(text, list, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_MaskLargeOutput)->Arg(64 << 10)->Arg(16 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
