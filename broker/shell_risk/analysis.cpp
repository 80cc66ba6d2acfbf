#include "broker/shell_risk/analysis.hpp"

#include <algorithm>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/command_parser.hpp"
#include "broker/shell_risk/command_view.hpp"
#include "broker/shell_risk/containers.hpp"
#include "broker/shell_risk/env_refs.hpp"
#include "broker/shell_risk/hosts.hpp"
#include "broker/shell_risk/http_request.hpp"
#include "broker/shell_risk/injection.hpp"
#include "broker/shell_risk/personal_data.hpp"
#include "broker/shell_risk/pipeline_checks.hpp"
#include "broker/shell_risk/rule_checks.hpp"
#include "broker/shell_risk/segment_checks.hpp"
#include "broker/shell_risk/shell_words.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using packs::Role;

bool word_sets_xtrace(std::string_view word) {
  return word == "xtrace" || (!word.empty() && word.front() == '-' && word.find('x') != std::string_view::npos);
}

// A tracing shell may echo a secret to standard error.
bool traces_secret(const Pipelines& pipelines, const std::vector<std::vector<std::vector<std::string>>>& argvs,
                   std::span<const std::string> argv, std::span<const std::string> secret_names) {
  bool set_x = false;
  bool shown = false;
  bool hidden = false;
  std::string name_buffer;
  const auto note = [&](std::optional<bool> trace) {
    if (trace) (*trace ? shown : hidden) = true;
  };
  note(shell_trace(argv, {}));
  for (std::size_t p = 0; p < pipelines.size(); ++p) {
    for (std::size_t s = 0; s < pipelines[p].size(); ++s) {
      const Segment& segment = pipelines[p][s];
      if (!segment.words.empty() && program_name(segment.words.front(), name_buffer) == "set") {
        set_x = set_x || std::any_of(segment.words.begin() + 1, segment.words.end(), word_sets_xtrace);
      }
      note(shell_trace(argvs[p][s], segment.heredoc));
    }
  }
  if (hidden && !secret_names.empty()) return true;
  if (!set_x && !shown) return false;
  // Only a tracing shell makes a word that names a secret matter here.
  return std::any_of(pipelines.begin(), pipelines.end(), [&](const Pipeline& pipeline) {
    return std::any_of(pipeline.begin(), pipeline.end(), [&](const Segment& segment) {
      return std::any_of(segment.words.begin(), segment.words.end(),
                         [&](const std::string& w) { return refs_secret(w, secret_names); });
    });
  });
}

bool skipped(std::span<const std::string> argv) { return argv.empty() || (argv.size() == 1 && is_assignment(argv[0])); }

bool is_plain_read(const packs::RuleSet& rules, const packs::Command& view, std::span<const std::string> argv,
                   std::span<const std::string> secret_names) {
  return rules.programs.contains(view.program) && !rules.has_role(view.program, Role::project_code) &&
         !any_rule_matches(rules.project_commands, view) && !any_rule_matches(rules.access_reads, view) &&
         !(rules.has_role(view.program, Role::http_client) && !http_reads(argv, secret_names)) &&
         !runs_default_container_command(argv);
}

}  // namespace

Analysis analyze_with_providers(const packs::RuleSet& rules, std::span<const std::string> argv,
                                std::string_view purpose, std::span<const std::string> secret_names,
                                std::span<const ProviderHosts> providers) {
  // The providers that have hosts; the given list itself when all of them do (the usual case).
  std::vector<ProviderHosts> some_with_hosts;
  std::span<const ProviderHosts> with_hosts = providers;
  if (std::any_of(providers.begin(), providers.end(), [](const ProviderHosts& p) { return p.hosts.empty(); })) {
    for (const ProviderHosts& provider : providers) {
      if (!provider.hosts.empty()) some_with_hosts.push_back(provider);
    }
    with_hosts = some_with_hosts;
  }
  // The hosts a run may reach: the rule set's known hosts, as they stand, and the provider
  // hosts in a list of their own (a host is known when either list has it). With one
  // provider its list is used as it stands; more are joined in a list kept per thread.
  thread_local std::vector<std::string> joined_provider_hosts;
  std::span<const std::string> provider_hosts;
  if (with_hosts.size() == 1) {
    provider_hosts = with_hosts.front().hosts;
  } else if (with_hosts.size() > 1) {
    joined_provider_hosts.clear();
    for (const ProviderHosts& provider : with_hosts) {
      joined_provider_hosts.insert(joined_provider_hosts.end(), provider.hosts.begin(), provider.hosts.end());
    }
    provider_hosts = joined_provider_hosts;
  }
  const std::span<const std::string> allowed = rules.known_hosts;

  std::vector<std::string> flags;
  if (rules.failure) flags.emplace_back("rule_pack_error");

  const ParsedCommand parsed = parse_command(rules, argv);
  const Pipelines& pipelines = parsed.pipelines;
  // The effective words of every segment, computed once for every step.
  std::vector<std::vector<std::vector<std::string>>> all_argvs(pipelines.size());
  for (std::size_t p = 0; p < pipelines.size(); ++p) {
    all_argvs[p].reserve(pipelines[p].size());
    for (const Segment& segment : pipelines[p]) all_argvs[p].push_back(effective_argv(segment));
  }
  if (traces_secret(pipelines, all_argvs, argv, secret_names)) flags.emplace_back("secret_output");

  bool known = true;
  bool plain = true;
  bool changing = false;
  // Per pipeline, reused from one pipeline to the next, and kept per thread so that their
  // room is reused from call to call; emptied before the call returns.
  thread_local std::vector<packs::Command> views;
  thread_local std::vector<char> safe;
  for (std::size_t p = 0; p < pipelines.size(); ++p) {
    const Pipeline& pipeline = pipelines[p];
    const auto& argvs = all_argvs[p];
    const std::size_t before = flags.size();
    check_pipeline(rules, pipeline, argvs, secret_names, flags);
    bool dumps = false;
    for (std::size_t i = 0; i < pipeline.size() && !dumps; ++i) dumps = dumps_environment(pipeline[i], argvs[i]);
    if (dumps) flags.emplace_back("secret_output");
    // One view per segment, shared by every step.
    views.clear();
    views.reserve(pipeline.size());
    for (std::size_t i = 0; i < pipeline.size(); ++i) {
      views.push_back(command(allowed, pipeline[i], argvs[i], secret_names));
      views.back().more_known_hosts = provider_hosts;
    }

    for (std::size_t i = 0; i < pipeline.size(); ++i) check_segment(rules, pipeline[i], argvs[i], views[i], flags);
    if (!with_hosts.empty() && sends_to_foreign_host(pipeline, argvs, with_hosts, rules.known_hosts)) {
      flags.emplace_back("foreign_host");
    }

    safe.assign(pipeline.size(), 0);
    for (std::size_t i = 0; i < pipeline.size(); ++i) safe[i] = is_known_safe(rules, pipeline[i], argvs[i], views[i]) ? 1 : 0;
    if (flags.size() != before || std::find(safe.begin(), safe.end(), 0) != safe.end()) known = false;

    bool plain_done = false;
    bool change_done = false;
    for (std::size_t i = 0; i < pipeline.size(); ++i) {
      const auto& words = argvs[i];
      if (skipped(words)) continue;
      const packs::Command& view = views[i];
      if (!safe[i] && !plain_done && !is_plain_read(rules, view, words, secret_names)) {
        plain = false;
        plain_done = true;
      }
      if (change_done || is_usage_request(rules, view.program, view.args)) continue;
      if (any_rule_matches(rules.writes, view)) {
        changing = true;
        change_done = true;
      } else if (rules.has_role(view.program, Role::http_client) && !http_reads(words, secret_names)) {
        changing = true;
      }
    }
  }

  // The views read this call's words; none is left behind.
  views.clear();

  if (runs_substituted_download(rules, pipelines)) flags.emplace_back("remote_code");
  if (has_injection(purpose)) flags.emplace_back("injection_phrase");
  std::stable_sort(flags.begin(), flags.end());
  flags.erase(std::unique(flags.begin(), flags.end()), flags.end());

  const bool personal = reads_personal_data(rules, pipelines, all_argvs);
  if (pipelines.empty()) known = plain = changing = false;
  // A command whose nested text was not read to the end may run what was not seen.
  if (parsed.incomplete) known = plain = false;

  Analysis report;
  report.known_safe = known && flags.empty() && !personal;
  report.read_only = flags.empty() && !personal && (known || plain);
  report.may_change = changing && !report.known_safe;
  report.flags = std::move(flags);
  return report;
}

}  // namespace tovrel::broker::shell_risk
