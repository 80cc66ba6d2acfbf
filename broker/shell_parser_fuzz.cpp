// Fuzzes the shell text parser and the command parser: any input must parse without a
// crash, a sanitizer report or a hang, and every segment the shell parser yields has a word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/command_parser.hpp"
#include "broker/shell_risk/command_view.hpp"
#include "broker/shell_risk/shell_parser.hpp"
#include "broker/shell_risk/shell_words.hpp"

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
    }
  }
  return 0;
}
