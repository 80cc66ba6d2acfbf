/*
 * Finds the command that a container exec or compose run would start, by position in the effective
 * words. inner_start recognises the outer form and gives the index where its options begin;
 * inner_words_from skips those options and the container or service name, and what follows is the
 * inner command. These are separate steps so that a form without an inner command can be told from
 * no form at all. is_package_runner is independent and looks at the first two words.
 */
#include "broker/shell_risk/containers.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "broker/shell_risk/shell_parser.hpp"
#include "broker/shell_risk/shell_words.hpp"
#include "common/text.hpp"

namespace tovrel::broker::shell_risk {
namespace {

// Container options that take a value (compared lower-cased).
constexpr std::array<std::string_view, 28> kValueOptions = {
    "-e",          "--env",        "--env-file", "-u",        "--user",      "-w",
    "--workdir",   "--detach-keys", "--index",   "-p",        "--publish",   "-v",
    "--volume",    "--name",       "--entrypoint", "-l",      "--label",     "--cap-add",
    "--cap-drop",  "--pull",       "-f",         "--file",    "--project-name", "--profile",
    "--project-directory", "--ansi", "--parallel", "--progress"};

bool takes_value(std::string_view lowered) {
  return std::find(kValueOptions.begin(), kValueOptions.end(), lowered) != kValueOptions.end();
}

bool is_run_or_exec(std::string_view lowered) { return lowered == "run" || lowered == "exec"; }

// Where the options of the inner part begin, for a recognised exec or run form. Words are
// lower-cased only where a form is decided, so other programs cost one name test.
std::optional<std::size_t> inner_start(std::span<const std::string> a) {
  if (a.empty()) return std::nullopt;
  std::string name_buffer;
  // The buffer is declared beside the name because the returned view may point into it and must
  // stay valid through the comparisons below.
  const std::string_view name = program_name(a[0], name_buffer);
  const auto lower_is = [&](std::size_t i, std::string_view word) { return text::to_lower(a[i]) == word; };
  const auto run_or_exec_at = [&](std::size_t i) -> std::optional<std::size_t> {
    // The bounds test is needed since the index comes from skip_container_options, which can pass
    // the end.
    if (i < a.size() && is_run_or_exec(text::to_lower(a[i]))) return i + 1;
    return std::nullopt;
  };
  if (name == "docker-compose" || name == "podman-compose") return run_or_exec_at(skip_container_options(a, 1));
  if ((name == "docker" || name == "podman") && a.size() >= 2) {
    if (lower_is(1, "compose")) return run_or_exec_at(skip_container_options(a, 2));
    // For plain docker just exec counts, directly or after "container"; "docker run" gives no
    // start, while run is accepted for compose.
    if (lower_is(1, "exec")) return 2;
    if (lower_is(1, "container") && a.size() >= 3 && lower_is(2, "exec")) return 3;
  }
  return std::nullopt;
}

// The inner words of the effective words `a`, whose inner part's options begin at `s`.
std::optional<std::vector<std::string>> inner_words_from(std::span<const std::string> a, std::size_t s) {
  // t is the container or service. For "docker exec -it web ls -la", s is 2, t is 3 and the inner
  // command begins at 4.
  std::size_t t = skip_container_options(a, s);
  if (t + 1 >= a.size()) return std::nullopt;
  std::size_t first = t + 1;
  if (a[first] == "--") ++first;
  // "docker exec web --" ends after the separator and so names no command.
  if (first >= a.size()) return std::nullopt;
  return std::vector<std::string>(a.begin() + static_cast<std::ptrdiff_t>(first), a.end());
}

}  // namespace

std::size_t skip_container_options(std::span<const std::string> args, std::size_t start) {
  std::size_t i = start;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" counts as an argument, but "--" is stepped over like a flag without a value.
    if (arg.empty() || arg.front() != '-' || arg == "-") break;
    if (arg.find('=') != std::string_view::npos) {
      i += 1;
    } else if (takes_value(text::to_lower(arg))) {
      // The result is not clamped: a value option in last place gives the size plus one, so
      // callers must check or clamp before indexing.
      i += 2;
    } else {
      i += 1;
    }
  }
  return i;
}

std::optional<std::vector<std::string>> container_inner_words(const Segment& segment) {
  return container_inner_words(effective_argv(segment));
}

std::optional<std::vector<std::string>> container_inner_words(std::span<const std::string> effective_words) {
  const auto s = inner_start(effective_words);
  if (!s) return std::nullopt;
  return inner_words_from(effective_words, *s);
}

std::optional<Pipelines> container_command(const Segment& segment, bool* incomplete) {
  auto inner = container_inner_words(segment);
  if (!inner) return std::nullopt;
  Pipelines out = parse_argv(*inner, incomplete);
  // The inner words may parse to nothing, and front() on an empty list is undefined.
  if (!out.empty() && !out.front().empty()) {
    Segment& first = out.front().front();
    first.heredoc = segment.heredoc;
    // Only ever sets the flag, so input redirection found while parsing the inner command is not
    // cleared.
    if (segment.reads_input) first.reads_input = true;
  }
  return out;
}

bool runs_default_container_command(const Segment& segment) {
  return runs_default_container_command(effective_argv(segment));
}

bool runs_default_container_command(std::span<const std::string> effective_words) {
  const auto s = inner_start(effective_words);
  // Needs a recognised form and a missing command together; an unrelated program has no start and
  // gives false.
  return s && !inner_words_from(effective_words, *s).has_value();
}

bool is_package_runner(std::span<const std::string> words) {
  if (words.empty()) return false;
  std::string name_buffer;
  const std::string_view name = program_name(words[0], name_buffer);
  std::string_view second = words.size() > 1 ? std::string_view(words[1]) : std::string_view();
  bool has_second = words.size() > 1;
  // Tested before the second word is required, since "bunx" alone already counts as a runner. The
  // other programs need their subcommand directly after the name, in exact case.
  if (name == "npx" || name == "bunx") return true;
  if (!has_second) return false;
  if (name == "npm") return second == "exec";
  if (name == "pnpm" || name == "yarn") return second == "dlx";
  if (name == "bun") return second == "x";
  return false;
}

}  // namespace tovrel::broker::shell_risk
