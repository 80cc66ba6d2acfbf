#include "broker/shell_risk/segment_checks.hpp"

#include <algorithm>
#include <array>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/client_hosts.hpp"
#include "broker/shell_risk/command_view.hpp"
#include "broker/shell_risk/containers.hpp"
#include "broker/shell_risk/destructive.hpp"
#include "broker/shell_risk/env_refs.hpp"
#include "broker/shell_risk/hosts.hpp"
#include "broker/shell_risk/http_client_checks.hpp"
#include "broker/shell_risk/http_request.hpp"
#include "broker/shell_risk/rule_checks.hpp"
#include "broker/shell_risk/secret_lexicon.hpp"
#include "broker/shell_risk/shell_words.hpp"
#include "broker/shell_risk/sql_analysis.hpp"
#include "broker/shell_risk/text_scan.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using packs::Role;

constexpr std::array<std::string_view, 4> kProductionWords = {"prd", "prod", "production", "live"};
constexpr std::array<std::string_view, 6> kJsonTools = {"jq", "yq", "xq", "jaq", "gojq", "tomlq"};
constexpr std::array<std::string_view, 4> kOpenAccess = {"allusers", "allauthenticatedusers", "0.0.0.0/0", "::/0"};

bool holds_production_word(std::string_view text) {
  const auto pieces = words(text);
  return std::any_of(pieces.begin(), pieces.end(), [](const std::string& w) {
    return std::find(kProductionWords.begin(), kProductionWords.end(), w) != kProductionWords.end();
  });
}

bool is_off(std::string_view value) {
  const std::string v = scan::ascii_lower(scan::trim_white_space(value));
  return v.empty() || v == "0" || v == "no" || v == "false";
}

void check_production_settings(const Segment& segment, std::vector<std::string>& flags) {
  for (const std::string& assignment : segment.assignments) {
    const auto eq = assignment.find('=');
    const std::string_view name = std::string_view(assignment).substr(0, eq);
    const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(assignment).substr(eq + 1);
    if (holds_production_word(value) || (holds_production_word(name) && !is_off(value))) {
      flags.emplace_back("production");
    }
  }
}

void check_heredoc(const packs::RuleSet& rules, const packs::Command& view, const Segment& segment,
                   std::span<const std::string> secret_names, std::vector<std::string>& flags) {
  const std::string& heredoc = segment.heredoc;
  if (heredoc.empty()) return;
  if (rules.has_role(view.program, Role::heredoc_code)) {
    if (inline_code_leaks(heredoc, secret_names)) flags.emplace_back("secret_output");
    if (sql_writes(heredoc) && scan::ascii_lower(heredoc).find("execute") != std::string::npos) {
      flags.emplace_back("data_loss");
    }
    return;
  }
  if (rules.has_role(view.program, Role::heredoc_sql) && sql_writes(heredoc)) {
    flags.emplace_back("data_loss");
    return;
  }
  if (refs_secret(heredoc, secret_names) && (segment.writes_file || rules.has_role(view.program, Role::file_writer))) {
    flags.emplace_back("secret_output");
  }
}

void check_secret_sinks(const packs::RuleSet& rules, const packs::Command& view, const Segment& segment,
                        std::vector<std::string>& flags) {
  const bool secret = view.word_refs_secret;
  if (secret && (rules.has_role(view.program, Role::output) || rules.has_role(view.program, Role::encoder))) {
    flags.emplace_back("secret_output");
  }
  if (secret && segment.writes_file) flags.emplace_back("secret_output");
  if (segment.writes_file && dumps_environment(segment, view.effective_argv)) flags.emplace_back("secret_output");
  if (secret && std::find(kJsonTools.begin(), kJsonTools.end(), view.program) != kJsonTools.end()) {
    flags.emplace_back("secret_output");
  }
}

bool opens_access(std::string_view arg) {
  if (arg.starts_with("--no-")) return false;
  if (std::any_of(kOpenAccess.begin(), kOpenAccess.end(),
                  [&](std::string_view m) { return arg.find(m) != std::string_view::npos; })) {
    return true;
  }
  return arg.find("public-read") != std::string_view::npos && arg.find("block-public") == std::string_view::npos;
}

void check_connection_secret(std::span<const std::string> argv, const packs::Command& view,
                             std::span<const std::string> secret_names, std::vector<std::string>& flags) {
  if (argv.size() < 2) return;
  const bool names = std::any_of(argv.begin() + 1, argv.end(), [&](const std::string& word) {
    return std::any_of(secret_names.begin(), secret_names.end(),
                       [&](const std::string& name) { return names_secret(word, name); });
  });
  if (!names) return;
  const auto hosts = connection_hosts(view.args);
  if (std::any_of(hosts.begin(), hosts.end(), [](const std::string& h) { return !is_local_url_host(h); })) {
    flags.emplace_back("secret_output");
  }
}

}  // namespace

bool is_local_db_host(std::string_view host) {
  if (host == "localhost" || host == "0.0.0.0" || host == "::1" || host == "0:0:0:0:0:0:0:1" ||
      host == "host.docker.internal" || host.ends_with(".localhost")) {
    return true;
  }
  if (!host.starts_with("127.")) return false;
  std::string_view rest = host.substr(4);
  int parts = 0;
  while (true) {
    const auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return false;
    unsigned value = 0;
    for (char c : part) {
      if (!scan::is_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 3;
}

bool is_local_url_host(std::string_view host) {
  return host == "localhost" || host == "0.0.0.0" || host == "::1" || host == "127.0.0.1" ||
         host == "host.docker.internal" || host.ends_with(".localhost");
}

void check_segment(const packs::RuleSet& rules, std::span<const std::string> known_hosts, const Segment& segment,
                   std::span<const std::string> secret_names, std::vector<std::string>& flags) {
  const std::vector<std::string> argv = effective_argv(segment);
  if (argv.empty()) return;
  check_segment(rules, segment, argv, command(known_hosts, segment, argv, secret_names), flags);
}

void check_segment(const packs::RuleSet& rules, const Segment& segment, std::span<const std::string> argv,
                   const packs::Command& view, std::vector<std::string>& flags) {
  if (argv.empty()) return;
  const auto secret_names = view.secret_names;
  if (is_usage_request(rules, view.program, view.args) && !segment.writes_file) {
    if (is_package_runner(segment.words)) add_package_runner_flags(rules, view, flags);
    return;
  }
  add_rule_flags(rules, view, flags);

  for (std::size_t i = 1; i < segment.words.size(); ++i) {
    if (is_secret_file(segment.words[i])) {
      if (!exemption_holds(rules, packs::Check::secret_file_argument, view)) flags.emplace_back("secret_output");
      break;
    }
  }
  check_production_settings(segment, flags);
  if (std::any_of(segment.redirect_targets.begin(), segment.redirect_targets.end(),
                  [](const std::string& target) { return is_system_path(target); })) {
    flags.emplace_back("system_change");
  }
  check_heredoc(rules, view, segment, secret_names, flags);
  check_secret_sinks(rules, view, segment, flags);

  if (auto hosts = db_client_hosts(argv, segment.settings)) {
    if (std::any_of(hosts->begin(), hosts->end(), [](const std::string& h) { return !is_local_db_host(h); })) {
      flags.emplace_back("db_host_from_command");
    }
  }
  if (rules.has_role(view.program, Role::http_client)) check_http_client(view, flags);

  const CommandPath path = CommandPath::of(view);
  check_reveal_words(view, flags);
  const bool lexicon_exempt = exemption_holds(rules, packs::Check::command_lexicon, view);
  if (!lexicon_exempt) check_command_lexicon(view, path, flags);
  check_credential_stores(view, path, flags);
  if (!lexicon_exempt && std::any_of(view.args.begin(), view.args.end(), opens_access)) flags.emplace_back("privilege");

  check_connection_secret(argv, view, secret_names, flags);
  check_destructive(rules, view, path, flags);
  check_release(rules, view, flags);
}

}  // namespace tovrel::broker::shell_risk
