// Throughput of the shell text parser and the command parser: typical agent commands, and
// inputs of 1, 16 and 256 KiB, whose time per byte must stay flat (the parse is linear).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/command_parser.hpp"
#include "broker/shell_risk/shell_parser.hpp"

namespace {

namespace sr = tovrel::broker::shell_risk;
using Argv = std::vector<std::string>;

// Feeds fixed commands and generated scripts to the two parsers and reports commands or bytes per
// second. The fixed list is built once and shared by reference. The sized benchmarks take their
// script from one generator, and one passes it as bare text while the other wraps it as the third
// word of a bash call, so equal sizes can be set side by side. Inputs and rules are made before
// the loops, which leaves just the parsing in the measured time.
const std::vector<Argv>& typical_commands() {
  static const std::vector<Argv> commands = {
      {"git", "status", "--short"},
      {"bash", "-lc", "cd app && npm ci && npm test -- --runInBand"},
      {"sh", "-c", "curl -sS -H \"Authorization: Bearer $API_TOKEN\" https://api.example.com/v1/items | jq .data"},
      {"sudo", "-u", "deploy", "env", "RAILS_ENV=production", "bundle", "exec", "rake", "db:migrate"},
      {"bash", "-c", "psql \"$DATABASE_URL\" <<'SQL'\nselect id, name from users limit 10;\nSQL"},
      {"docker", "compose", "-f", "deploy.yml", "exec", "web", "sh", "-c", "python manage.py migrate"},
      {"bash", "-euo", "pipefail", "-c", "for f in *.log; do gzip \"$f\"; done; echo \"done $(date)\""},
      {"kubectl", "--context", "prod", "-n", "api", "get", "pods", "-o", "wide"},
  };
  return commands;
}

void BM_ParseTypicalCommands(benchmark::State& state) {
  const tovrel::broker::packs::RuleSet rules;
  const auto& commands = typical_commands();
  for (auto _ : state) {
    for (const auto& argv : commands) benchmark::DoNotOptimize(sr::parse_command(rules, argv));
  }
  // Counts commands and not passes over the list: 8 commands make 100 iterations count as 800
  // items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands.size()));
}
BENCHMARK(BM_ParseTypicalCommands);

std::string script_of_size(std::size_t bytes) {
  static const std::string piece =
      "FOO=1 make build > out.txt 2>&1 && echo \"built $(date)\" | tee -a log; "
      "cat <<EOF | psql\nselect 1;\nEOF\n";
  std::string text;
  while (text.size() < bytes) text += piece;
  // Trims to the exact size, so the byte rates computed from the argument are right. The cut can
  // fall inside a piece: at 1024 bytes, ten pieces of 101 bytes are followed by "FOO=1 make bui".
  text.resize(bytes);
  return text;
}

void BM_ParseShellBySize(benchmark::State& state) {
  const std::string text = script_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sr::parse_shell(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseShellBySize)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10);

void BM_ParseCommandBySize(benchmark::State& state) {
  const tovrel::broker::packs::RuleSet rules;
  const Argv argv{"bash", "-c", script_of_size(static_cast<std::size_t>(state.range(0)))};
  for (auto _ : state) benchmark::DoNotOptimize(sr::parse_command(rules, argv));
  // Counts the script alone, without the "bash" and "-c" words.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseCommandBySize)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10);

}  // namespace
