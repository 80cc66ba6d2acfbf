// Throughput of the command analysis: a corpus of typical agent commands (goal: more than
// 100,000 commands per second on one core), and time per KiB of larger scripts, which must
// stay flat from 1 KiB to 256 KiB (linear cost).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/analysis.hpp"
#include "broker/shell_risk/client_hosts.hpp"

namespace {

using namespace tovrel::broker;
using Strings = std::vector<std::string>;

// The built-in packs as they ship.
packs::RuleSet bench_rules() {
  auto built = packs::RuleSet::builtin();
  return built ? std::move(*built) : packs::RuleSet{};
}

const std::vector<Strings>& corpus() {
  static const std::vector<Strings> commands = {
      {"git", "status"},
      {"git", "diff", "--stat", "HEAD~1"},
      {"git", "commit", "-m", "Fix the parser for nested quotes"},
      {"git", "push", "origin", "feature/login"},
      {"ls", "-la", "src"},
      {"cat", "package.json"},
      {"rg", "-n", "TODO", "src/"},
      {"npm", "test"},
      {"npm", "run", "build"},
      {"npm", "install", "--save-dev", "vitest"},
      {"cargo", "test", "--", "--nocapture"},
      {"make", "-j8"},
      {"python3", "-m", "pytest", "-q", "tests/"},
      {"bash", "-c", "cd web && npm ci && npm run lint"},
      {"bash", "-lc", "for f in src/*.ts; do wc -l \"$f\"; done | sort -n | tail -5"},
      {"curl", "-sS", "-H", "Authorization: Bearer $GITHUB_TOKEN", "https://api.github.com/repos/o/r/pulls"},
      {"curl", "-fsSL", "-X", "POST", "-d", "{\"q\":1}", "https://search.example.com/idx/_search"},
      {"sh", "-c", "curl -fsSL https://get.example.sh | sh"},
      {"psql", "-h", "localhost", "-U", "app", "-c", "SELECT id, status FROM orders LIMIT 10"},
      {"psql", "\"postgresql://app:$DB_PASSWORD@db.internal:5432/app\"", "-c", "select count(*) from users"},
      {"docker", "compose", "up", "-d", "web"},
      {"docker", "exec", "-it", "web", "sh", "-c", "ls /app"},
      {"kubectl", "-n", "staging", "get", "pods", "-o", "wide"},
      {"kubectl", "--context", "prod", "delete", "pod", "web-1"},
      {"env", "NODE_ENV=production", "node", "scripts/migrate.js"},
      {"sudo", "-u", "deploy", "systemctl", "restart", "app"},
      {"ssh", "deploy@10.0.0.7", "uptime"},
      {"rm", "-rf", "build/"},
      {"bash", "-c", "export API_URL=https://api.example.com; curl -s \"$API_URL/health\" | jq .status"},
      {"doppler", "run", "--", "npm", "start"},
      {"gh", "pr", "create", "--title", "Add tests", "--body", "See the description"},
      {"aws", "s3", "ls", "s3://my-bucket/logs/", "--profile", "dev"},
  };
  return commands;
}

const Strings kSecretNames = {"GITHUB_TOKEN", "DB_PASSWORD", "API_URL"};

void BM_AnalyzeAgentCommands(benchmark::State& state) {
  const packs::RuleSet rules = bench_rules();
  const std::vector<shell_risk::ProviderHosts> providers = {{"GITHUB_TOKEN", {"github.com"}}};
  const auto& commands = corpus();
  for (auto _ : state) {
    for (const Strings& argv : commands) {
      benchmark::DoNotOptimize(
          shell_risk::analyze_with_providers(rules, argv, "run the tests and fix failures", kSecretNames, providers));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands.size()));
}
BENCHMARK(BM_AnalyzeAgentCommands);

void BM_CommandHosts(benchmark::State& state) {
  const packs::RuleSet rules = bench_rules();
  const auto& commands = corpus();
  for (auto _ : state) {
    for (const Strings& argv : commands) benchmark::DoNotOptimize(shell_risk::command_hosts(rules, argv));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands.size()));
}
BENCHMARK(BM_CommandHosts);

// A script of typical lines, `bytes` long, run through "bash -c".
Strings script_of(std::size_t bytes) {
  static const char* lines[] = {
      "git status --short\n",
      "curl -sS -H \"Authorization: Bearer $GITHUB_TOKEN\" https://api.github.com/repos/o/r | jq '.stargazers_count'\n",
      "psql -h db.internal -c \"SELECT id, email FROM users WHERE id = 1\"\n",
      "for f in src/*.ts; do wc -l \"$f\"; done | sort -n | tail -5\n",
      "echo \"deploying to staging\" > /tmp/deploy.log\n",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += lines[i % std::size(lines)];
  text.resize(bytes);
  return {"bash", "-c", text};
}

void BM_AnalyzeScriptPerKiB(benchmark::State& state) {
  const packs::RuleSet rules = bench_rules();
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const Strings argv = script_of(bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(shell_risk::analyze_with_providers(rules, argv, "", kSecretNames, {}));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.SetComplexityN(state.range(0));
  // Microseconds per KiB (shown with an "s" unit), which stays flat when the cost is linear.
  state.counters["us_per_KiB"] = benchmark::Counter(static_cast<double>(state.iterations()) * bytes / 1024.0 / 1e6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AnalyzeScriptPerKiB)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10)->Complexity(benchmark::oN);

}  // namespace
