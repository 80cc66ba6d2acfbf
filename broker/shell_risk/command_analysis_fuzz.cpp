// Fuzzes the whole command analysis and the host reading: any command, purpose and secret
// names must give a report without a crash, a sanitizer report or a hang, and the report
// keeps its invariants (sorted flags, each once; known_safe implies read_only; neither
// with a flag; never known_safe and may_change together).
// The fuzz step tries inputs up to one wire line (65,536 bytes), which carries the command.
// libFuzzer flags: -max_len=65536
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/analysis.hpp"
#include "broker/shell_risk/client_hosts.hpp"
#include "broker/shell_risk/hosts.hpp"
#include "broker/shell_risk/injection.hpp"

namespace sr = tovrel::broker::shell_risk;
namespace packs = tovrel::broker::packs;

namespace {

const packs::RuleSet& fuzz_rules() {
  static const packs::RuleSet rules = [] {
    auto built = packs::RuleSet::builtin();
    packs::RuleSet r = built ? std::move(*built) : packs::RuleSet{};
    for (const char* p : {"curl", "wget", "http"}) {
      r.roles[packs::Role::network].insert(p);
      r.roles[packs::Role::http_client].insert(p);
    }
    r.roles[packs::Role::heredoc_sql].insert("psql");
    r.roles[packs::Role::heredoc_code].insert("python3");
    r.roles[packs::Role::task_runner].insert("npm");
    r.roles[packs::Role::script_runner].insert("bash");
    r.roles[packs::Role::usage].insert("tool");
    return r;
  }();
  return rules;
}

void check_invariants(const sr::Analysis& report) {
  if (!std::is_sorted(report.flags.begin(), report.flags.end())) std::abort();
  if (std::adjacent_find(report.flags.begin(), report.flags.end()) != report.flags.end()) std::abort();
  if (report.known_safe && !report.read_only) std::abort();
  if ((report.known_safe || report.read_only) && !report.flags.empty()) std::abort();
  if (report.known_safe && report.may_change) std::abort();
}

}  // namespace

// The input is split at NUL bytes: the first piece is the purpose, the second a list of
// secret names separated by ",", the rest the argument vector.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || text[i] == '\0') {
      pieces.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string purpose = pieces.front();
  std::vector<std::string> names;
  if (pieces.size() > 1) {
    std::size_t from = 0;
    const std::string& list = pieces[1];
    while (from <= list.size()) {
      const auto comma = list.find(',', from);
      names.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  const std::vector<std::string> argv(pieces.begin() + std::min<std::size_t>(2, pieces.size()), pieces.end());
  std::vector<sr::ProviderHosts> providers;
  if (!names.empty()) providers.push_back({names.front(), {"pay.example"}});

  const auto& rules = fuzz_rules();
  check_invariants(sr::analyze_with_providers(rules, argv, purpose, names, providers));
  const std::vector<std::string> shell{"bash", "-c", std::string(text)};
  check_invariants(sr::analyze_with_providers(rules, shell, "", names, providers));

  const auto hosts = sr::command_hosts(rules, shell);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i].empty()) std::abort();
    for (std::size_t j = 0; j < i; ++j) {
      if (hosts[i] == hosts[j]) std::abort();
    }
  }
  sr::scheme_url_hosts(text);
  sr::conninfo_hosts(text);
  sr::clean_host(text);
  sr::bare_url_host(text);
  sr::has_injection(text);
  return 0;
}
