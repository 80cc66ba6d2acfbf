// Evaluating the whole built-in rule set against one analysed segment (goal: under 20 µs
// per segment on one core), for typical agent commands.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/command_parser.hpp"
#include "broker/shell_risk/command_view.hpp"
#include "broker/shell_risk/shell_words.hpp"

namespace {

using namespace tovrel::broker;

struct Prepared {
  std::vector<shell_risk::Segment> segments;
  std::vector<std::vector<std::string>> effective;
};

const std::vector<std::string> kCommands = {
    "git status",
    "git push --force origin main",
    "npm run test -- --watch=false",
    "kubectl get pods -n prod -o wide",
    "curl -s https://api.github.com/repos/o/r/issues",
    "psql -c 'DELETE FROM users WHERE id = 1' $DATABASE_URL",
    "docker compose down -v",
    "terraform apply -auto-approve",
    "rm -rf ./dist",
    "aws s3 cp ./build s3://bucket/ --recursive",
    "python3 -c 'import os; print(os.environ)'",
    "cat ~/.claude/settings.json",
};

Prepared prepare(const packs::RuleSet& rules) {
  Prepared p;
  for (const auto& text : kCommands) {
    const std::vector<std::string> argv = {"bash", "-c", text};
    auto parsed = shell_risk::parse_command(rules, argv);
    for (auto& pipeline : parsed.pipelines) {
      for (auto& segment : pipeline) {
        auto words = shell_risk::effective_argv(segment);
        if (words.empty()) continue;
        p.effective.push_back(std::move(words));
        p.segments.push_back(std::move(segment));
      }
    }
  }
  return p;
}

void BM_BuiltinRuleSetPerSegment(benchmark::State& state) {
  const auto rules = packs::active();
  const Prepared p = prepare(*rules);
  const std::vector<std::string> none;
  std::vector<packs::Command> views;
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    views.push_back(shell_risk::command(rules->known_hosts, p.segments[i], p.effective[i], none));
  }
  std::vector<std::string> flags;
  for (auto _ : state) {
    for (const auto& view : views) {
      flags.clear();
      rules->add_flags(view, flags);
      benchmark::DoNotOptimize(flags.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(views.size()));
  state.counters["time_per_segment"] = benchmark::Counter(
      static_cast<double>(state.iterations() * views.size()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["rules"] = static_cast<double>(rules->rules.size());
}
BENCHMARK(BM_BuiltinRuleSetPerSegment)->Unit(benchmark::kMicrosecond);

}  // namespace
