// Fuzzes the shell text parser and the command parser, and the word, environment and SQL
// predicates that read what they yield: any input must be read without a crash, a
// sanitizer report or a hang, and every segment the shell parser yields has a word.
// The fuzz step tries inputs up to one wire line (65,536 bytes), which carries the command.
// libFuzzer flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/command_parser.hpp"
#include "broker/shell_risk/command_view.hpp"
#include "broker/shell_risk/containers.hpp"
#include "broker/shell_risk/env_refs.hpp"
#include "broker/shell_risk/shell_parser.hpp"
#include "broker/shell_risk/shell_words.hpp"
#include "broker/shell_risk/sql_analysis.hpp"
#include "broker/shell_risk/sql_arguments.hpp"

namespace sr = tovrel::broker::shell_risk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const auto& pipeline : sr::parse_shell(text)) {
    for (const auto& segment : pipeline) {
      if (segment.words.empty()) std::abort();
    }
  }

  // The same bytes as an argument vector, split at NUL bytes: first as a shell script,
  // then as a plain command whose words may hold wrappers and nested commands.
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || text[i] == '\0') {
      argv.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  static const tovrel::broker::packs::RuleSet rules = [] {
    tovrel::broker::packs::RuleSet r;
    r.roles[tovrel::broker::packs::Role::command_runner] = {"doppler"};
    return r;
  }();
  std::vector<std::string> shell{"bash", "-c", std::string(text)};
  sr::parse_command(rules, shell);
  auto parsed = sr::parse_command(rules, argv);
  const std::vector<std::string> none;
  for (const auto& pipeline : parsed.pipelines) {
    for (const auto& segment : pipeline) {
      auto effective = sr::effective_argv(segment);
      sr::command(none, segment, effective, none);
      sr::dumps_environment(segment);
      sr::runs_default_container_command(segment);
    }
  }

  const std::vector<std::string> secrets{"API_TOKEN"};
  sr::refs_secret(text, secrets);
  sr::inline_code_leaks(text, secrets);
  sr::is_secret_file(text);
  sr::sql_writes(text);
  sr::sql_changes(text);
  sr::sql_reads(text);
  sr::sql_schema_read(text);
  sr::plain_sql_reads(argv);
  sr::sql_argument(argv);
  sr::reads_environment(argv);
  sr::ShellOptions::of(argv);
  return 0;
}
