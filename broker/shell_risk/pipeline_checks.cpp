#include "broker/shell_risk/pipeline_checks.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/command_view.hpp"
#include "broker/shell_risk/containers.hpp"
#include "broker/shell_risk/env_refs.hpp"
#include "broker/shell_risk/http_request.hpp"
#include "broker/shell_risk/rule_checks.hpp"
#include "broker/shell_risk/shell_parser.hpp"
#include "broker/shell_risk/shell_words.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using packs::Role;

constexpr std::array<std::string_view, 11> kSafePrefixes = {
    "/tmp/", "/private/tmp/", "/var/folders/", "/private/var/folders/", "tmp/", "dist/",
    "build/", "out/",         "coverage/",     "target/",               ".cache/"};

// Interpreters that run a program read from standard input when no script is named.
constexpr std::array<std::string_view, 12> kStdinInterpreters = {
    "python", "python2", "python3", "pypy", "pypy3", "node", "nodejs", "perl", "ruby", "php", "deno", "bun"};
// Options that give the program another way (inline code, a module), so stdin is data.
constexpr std::array<std::string_view, 8> kCodeOptions = {"-c", "-m", "-e", "-r", "-p", "--eval", "--print", "run"};
// Programs that run the text of their arguments as code.
constexpr std::array<std::string_view, 3> kTextRunners = {"eval", "source", "."};

// A bound on substitutions examined per word, so crafted words cannot make this slow.
constexpr std::size_t kMaxSubstitutionsPerWord = 16;

std::string segment_name(const Segment& segment) {
  const auto argv = effective_argv(segment);
  return argv.empty() ? std::string() : program_name(argv.front());
}

bool is_stdin_interpreter(std::string_view name) {
  if (std::find(kStdinInterpreters.begin(), kStdinInterpreters.end(), name) != kStdinInterpreters.end()) return true;
  // Versioned names such as python3.12.
  return name.starts_with("python") &&
         std::all_of(name.begin() + 6, name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

using Argv = std::span<const std::string>;

// The segment runs what arrives on standard input as code.
bool runs_stdin_as_code(Argv argv) {
  if (argv.empty()) return false;
  std::string name_buffer;
  const std::string_view name = program_name(argv.front(), name_buffer);
  if (is_shell_program(name)) return true;
  if (!is_stdin_interpreter(name)) return false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "-") return true;
    if (std::find(kCodeOptions.begin(), kCodeOptions.end(), word) != kCodeOptions.end()) return false;
    if (word.empty() || word.front() != '-') return false;  // a script file
  }
  return true;
}

bool has_network_segment(const packs::RuleSet& rules, const Pipelines& pipelines) {
  for (const Pipeline& pipeline : pipelines) {
    for (const Segment& segment : pipeline) {
      if (rules.has_role(segment_name(segment), Role::network)) return true;
    }
  }
  return false;
}

// The texts of the command and process substitutions in a word: "$(...)", "<(...)" and
// backquoted text, each up to its matching close.
std::vector<std::string_view> substitutions(std::string_view word) {
  std::vector<std::string_view> found;
  for (std::size_t i = 0; i + 1 < word.size() && found.size() < kMaxSubstitutionsPerWord; ++i) {
    if ((word[i] == '$' || word[i] == '<' || word[i] == '>') && word[i + 1] == '(') {
      int depth = 1;
      std::size_t j = i + 2;
      while (j < word.size() && depth > 0) {
        if (word[j] == '(') ++depth;
        else if (word[j] == ')') --depth;
        ++j;
      }
      found.push_back(word.substr(i + 2, (depth == 0 ? j - 1 : j) - (i + 2)));
      i = j - 1;
    } else if (word[i] == '`') {
      const auto close = word.find('`', i + 1);
      found.push_back(word.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
      if (close == std::string_view::npos) break;
      i = close;
    }
  }
  return found;
}

// A shell, an interpreter or eval/source is handed network output through a substitution:
// bash <(curl URL), bash -c "$(curl URL)", eval "$(wget -qO- URL)".
bool runs_fetched_text(const packs::RuleSet& rules, Argv argv) {
  if (argv.empty()) return false;
  std::string name_buffer;
  const std::string_view name = program_name(argv.front(), name_buffer);
  const bool runner = is_shell_program(name) || is_stdin_interpreter(name) ||
                      std::find(kTextRunners.begin(), kTextRunners.end(), name) != kTextRunners.end();
  if (!runner) return false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    for (std::string_view inner : substitutions(argv[i])) {
      if (has_network_segment(rules, parse_shell(inner))) return true;
    }
  }
  return false;
}

// The segment runs what arrives on standard input and names no script of its own.
bool runs_bare_input(const Segment& segment) {
  if (!segment.reads_input || !segment.heredoc.empty()) return false;
  const auto argv = effective_argv(segment);
  if (argv.empty()) return false;
  std::string name_buffer;
  const std::string_view name = program_name(argv.front(), name_buffer);
  const bool runner = is_shell_program(name) || is_stdin_interpreter(name) ||
                      std::find(kTextRunners.begin(), kTextRunners.end(), name) != kTextRunners.end();
  return runner && std::all_of(argv.begin() + 1, argv.end(),
                               [](const std::string& w) { return !w.empty() && w.front() == '-'; });
}

bool is_safe_target(std::string_view target) {
  if (target.starts_with("./")) target.remove_prefix(2);
  if (target.find("..") != std::string_view::npos || is_secret_file(target)) return false;
  return std::any_of(kSafePrefixes.begin(), kSafePrefixes.end(), [&](std::string_view prefix) {
    return target.starts_with(prefix) && target.size() > prefix.size();
  });
}

}  // namespace

void check_pipeline(const packs::RuleSet& rules, std::span<const Segment> segments,
                    std::span<const std::string> secret_names, std::vector<std::string>& flags) {
  std::vector<std::vector<std::string>> argvs;
  argvs.reserve(segments.size());
  for (const Segment& segment : segments) argvs.push_back(effective_argv(segment));
  check_pipeline(rules, segments, argvs, secret_names, flags);
}

void check_pipeline(const packs::RuleSet& rules, std::span<const Segment> segments,
                    std::span<const std::vector<std::string>> argvs, std::span<const std::string> secret_names,
                    std::vector<std::string>& flags) {
  // The program names matter only between segments, so a lone segment needs none.
  std::vector<std::string> names;
  if (segments.size() >= 2) {
    names.reserve(segments.size());
    for (const auto& argv : argvs) names.push_back(argv.empty() ? std::string() : program_name(argv.front()));
  }

  bool remote = false;
  if (segments.size() >= 2 &&
      std::any_of(names.begin(), names.end(), [&](const std::string& n) { return rules.has_role(n, Role::network); })) {
    // However the shell is reached (sudo bash, env bash, python3 -), it runs what it reads.
    for (std::size_t j = 1; j < segments.size() && !remote; ++j) {
      const bool raw_shell = !segments[j].words.empty() && is_shell_program(program_name(segments[j].words.front()));
      remote = raw_shell || runs_stdin_as_code(argvs[j]);
    }
  }
  for (std::size_t i = 0; i < segments.size() && !remote; ++i) remote = runs_fetched_text(rules, argvs[i]);
  if (remote) flags.emplace_back("remote_code");

  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Only a later network program or encoder makes a secret here matter.
    bool sink_after = false;
    for (std::size_t j = i + 1; j < segments.size() && !sink_after; ++j) {
      sink_after = rules.has_role(names[j], Role::network) || rules.has_role(names[j], Role::encoder);
    }
    if (!sink_after) break;
    const auto& words = segments[i].words;
    bool carries = std::any_of(words.begin(), words.end(),
                               [&](const std::string& w) { return refs_secret(w, secret_names); });
    for (std::size_t k = 1; k < words.size() && !carries; ++k) carries = is_secret_file(words[k]);
    if (carries) {
      flags.emplace_back("secret_output");
      return;
    }
  }
}

bool runs_substituted_download(const packs::RuleSet& rules, const Pipelines& pipelines) {
  const bool runner = std::any_of(pipelines.begin(), pipelines.end(), [](const Pipeline& pipeline) {
    return std::any_of(pipeline.begin(), pipeline.end(), runs_bare_input);
  });
  return runner && has_network_segment(rules, pipelines);
}

bool is_known_safe(const packs::RuleSet& rules, std::span<const std::string> known_hosts, const Segment& segment,
                   std::span<const std::string> secret_names) {
  const auto argv = effective_argv(segment);
  return is_known_safe(rules, segment, argv, command(known_hosts, segment, argv, secret_names));
}

bool is_known_safe(const packs::RuleSet& rules, const Segment& segment, std::span<const std::string> argv,
                   const packs::Command& view) {
  if (segment.writes_file && !std::all_of(segment.redirect_targets.begin(), segment.redirect_targets.end(),
                                          [](const std::string& t) { return is_safe_target(t); })) {
    return false;
  }
  if (argv.empty() || (argv.size() == 1 && is_assignment(argv.front()))) return true;
  if (is_usage_request(rules, view.program, view.args)) return true;
  return any_rule_matches(rules.safe, view) && !any_rule_matches(rules.writes, view) &&
         !runs_default_container_command(argv);
}

}  // namespace tovrel::broker::shell_risk
