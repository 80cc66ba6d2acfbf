/*
 * Turns an argument vector into pipelines of segments, adds the pipelines that shells, containers,
 * command runners, trap and eval would start, and then gives the segments their settings. Nested
 * pipelines join the same list as the outer ones, so the expansion also reaches commands nested
 * deeper. Settings come last because an export found in a nested script must reach the other
 * segments too. Work is bounded by visits, volume and setting copies; when a limit drops
 * something, the shared incomplete flag is set.
 */
#include "broker/shell_risk/command_parser.hpp"

#include <algorithm>
#include <unordered_set>

#include "broker/shell_risk/containers.hpp"
#include "broker/shell_risk/shell_parser.hpp"
#include "broker/shell_risk/shell_words.hpp"
#include "common/text.hpp"

namespace tovrel::broker::shell_risk {
namespace {

// Nested pipelines are visited at most this many times per top-level pipeline, so a shell
// whose script starts a shell whose script starts a shell cannot grow without limit.
constexpr std::size_t kVisitsPerTopLevelPipeline = 3;

// Nested expansion may read at most this multiple of the command's own size (plus a floor),
// which keeps a long list of self-nesting commands linear rather than quadratic.
constexpr std::size_t kNestedVolumeFactor = 4;
// The floor lets short commands nest freely: 100 bytes of input give a budget of 4 * 100 + 65,536
// = 65,936 bytes.
constexpr std::size_t kNestedVolumeFloor = 64 * 1024;

// Exported settings are copied into every segment; this bounds the copies in total.
constexpr std::size_t kMaxSettingCopies = 64 * 1024;

// Counts one extra byte per word, as parse_command does for the input, so that cost and budget use
// the same measure: "ls" and "-l" count 6.
std::size_t segment_volume(const Segment& segment) {
  std::size_t n = segment.heredoc.size();
  for (const auto& w : segment.words) n += w.size() + 1;
  return n;
}

// The word after the first "-c" or "-lc" that has one.
std::optional<std::string> dash_c_script(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "-lc") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// What a segment runs nested inside it, before it is parsed.
struct NestedSource {
  // Tells which of the two members below holds the text; none means the segment starts nothing
  // further.
  enum class Kind { none, container, words, script } kind = Kind::none;
  std::vector<std::string> words;  // container and words
  std::string script;              // script
};

// The checks run from the outside in, and the first match wins: a container, a script taken from a
// wrapper, the words after a runner's "--", then shells, trap and eval.
NestedSource nested_source(const packs::RuleSet& rules, const Segment& segment) {
  NestedSource src;
  UnwrappedView unwrapped = unwrap_view(segment.words);
  if (auto inner = container_inner_words(unwrapped.argv)) {
    src.kind = NestedSource::Kind::container;
    src.words = std::move(*inner);
    return src;
  }
  auto script = [&src](std::string text) {
    src.kind = NestedSource::Kind::script;
    src.script = std::move(text);
    return std::move(src);
  };
  if (unwrapped.runner_script) return script(std::move(*unwrapped.runner_script));
  const std::span<const std::string> args = unwrapped.argv;
  if (args.empty()) return src;
  std::string name_buffer;
  const std::string_view name = program_name(args[0], name_buffer);
  if (rules.has_role(name, packs::Role::command_runner)) {
    // Everything after the first "--" is a command of its own. When nothing follows it, control
    // falls through to the shell checks.
    auto dashes = std::find(args.begin(), args.end(), "--");
    if (dashes != args.end() && dashes + 1 != args.end()) {
      src.kind = NestedSource::Kind::words;
      src.words.assign(dashes + 1, args.end());
      return src;
    }
  }
  if (is_shell_program(name)) {
    if (auto text = shell_command_text(args)) return script(std::move(*text));
    // A here-document is the script only when the shell has no operand. In "bash run.sh" with a
    // here-document, that text is input for run.sh, not commands.
    if (!segment.heredoc.empty() && ShellOptions::of(args).operand >= args.size()) return script(segment.heredoc);
    if (auto text = dash_c_script(args)) return script(std::move(*text));
    return src;
  }
  if (name == "trap") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      // The first word that is not an option is the action: "rm x" in trap -- "rm x" EXIT. The
      // empty test must come first, since front() needs a character.
      if (args[i].empty() || args[i].front() != '-') return script(args[i]);
    }
    return src;
  }
  // The words are joined before parsing because eval reads them as one text: "rm" and "-r x"
  // become "rm -r x", three words.
  if (name == "eval" && args.size() > 1) {
    std::string joined;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (i > 1) joined.push_back(' ');
      joined.append(args[i]);
    }
    return script(std::move(joined));
  }
  return src;
}

// The segment must be the one src was made from, because a container is parsed from the segment
// itself.
std::optional<Pipelines> parse_nested(NestedSource src, const Segment& segment, bool* incomplete) {
  switch (src.kind) {
    case NestedSource::Kind::none:
      return std::nullopt;
    case NestedSource::Kind::container:
      return container_command(segment, incomplete);
    case NestedSource::Kind::words:
      return parse_argv(src.words, incomplete);
    case NestedSource::Kind::script:
      return parse_shell(src.script, incomplete);
  }
  return std::nullopt;
}

void expand_nested(const packs::RuleSet& rules, ParsedCommand& parsed, std::size_t input_volume) {
  // Taken before the list grows, so nested pipelines cannot raise their own limit. The outer ones
  // count as visits too: a single pipeline leaves two visits for nested ones.
  const std::size_t max_visits = kVisitsPerTopLevelPipeline * parsed.pipelines.size();
  const std::size_t budget = kNestedVolumeFactor * input_volume + kNestedVolumeFloor;
  std::size_t spent = 0;
  std::size_t visit = 0;
  for (; visit < parsed.pipelines.size() && visit < max_visits; ++visit) {
    // Collected apart, because appending to parsed.pipelines inside the loop could reallocate it
    // and invalidate the segment being read.
    Pipelines found;
    for (const Segment& segment : parsed.pipelines[visit]) {
      std::size_t cost = segment_volume(segment);
      NestedSource src = nested_source(rules, segment);
      if (src.kind == NestedSource::Kind::none) continue;
      // Skips only this segment; a smaller one later may still fit in the budget.
      if (spent + cost > budget) {
        parsed.incomplete = true;
        continue;
      }
      spent += cost;
      if (auto inner = parse_nested(std::move(src), segment, &parsed.incomplete)) {
        found.insert(found.end(), std::make_move_iterator(inner->begin()), std::make_move_iterator(inner->end()));
      }
    }
    parsed.pipelines.insert(parsed.pipelines.end(), std::make_move_iterator(found.begin()),
                            std::make_move_iterator(found.end()));
  }
  // A pipeline left unvisited that would start further commands hides them from the checks.
  for (std::size_t rest = visit; rest < parsed.pipelines.size() && !parsed.incomplete; ++rest) {
    for (const Segment& segment : parsed.pipelines[rest]) {
      if (nested_source(rules, segment).kind != NestedSource::Kind::none) {
        parsed.incomplete = true;
        // Leaves the inner loop only; the outer one then stops on the flag.
        break;
      }
    }
  }
}

// Exports are gathered from all segments before any are handed out, so a setting also reaches
// segments that stand before its export.
void fill_settings(ParsedCommand& parsed) {
  std::vector<std::string> exported;
  std::size_t segments = 0;
  for (const auto& pipeline : parsed.pipelines) {
    for (const auto& segment : pipeline) {
      auto more = exported_settings(segment);
      exported.insert(exported.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      ++segments;
    }
  }
  // With 1,000 segments and 100 exports, 100,000 copies exceed 65,536. Duplicates go first, which
  // loses nothing and sets no flag; if more than 65,536 / 1,000 = 65 remain, the list is cut to 65
  // and the result is incomplete. A non-empty list implies at least one segment, so the division
  // is defined.
  if (!exported.empty() && exported.size() * segments > kMaxSettingCopies) {
    std::unordered_set<std::string> seen;
    std::erase_if(exported, [&](const std::string& s) { return !seen.insert(s).second; });
    std::size_t fits = std::max<std::size_t>(1, kMaxSettingCopies / segments);
    if (exported.size() > fits) {
      exported.resize(fits);
      parsed.incomplete = true;
    }
  }
  for (auto& pipeline : parsed.pipelines) {
    for (auto& segment : pipeline) {
      segment.settings = own_settings(segment, unwrapped_dropped(segment.words));
      segment.settings.insert(segment.settings.end(), exported.begin(), exported.end());
    }
  }
}

}  // namespace

ParsedCommand parse_command(const packs::RuleSet& rules, std::span<const std::string> argv) {
  ParsedCommand parsed;
  parsed.pipelines = parse_argv(argv, &parsed.incomplete);
  std::size_t volume = 0;
  for (const auto& word : argv) volume += word.size() + 1;
  expand_nested(rules, parsed, volume);
  fill_settings(parsed);
  return parsed;
}

// Reads assignments only among the first dropped words, those in front of the real program: with
// dropped 2, "env PGHOST=DB psql x=1" yields "pghost=db" and leaves x=1 alone. Names and values
// are both lowered.
std::vector<std::string> own_settings(const Segment& segment, std::size_t dropped) {
  std::vector<std::string> out;
  for (const auto& a : segment.assignments) out.push_back(text::to_lower(a));
  std::size_t k = std::min(dropped, segment.words.size());
  for (std::size_t i = 0; i < k; ++i) {
    if (is_assignment(segment.words[i])) out.push_back(text::to_lower(segment.words[i]));
  }
  return out;
}

std::vector<std::string> exported_settings(const Segment& segment) {
  std::vector<std::string> out;
  bool all_assignments = std::all_of(segment.words.begin(), segment.words.end(),
                                     [](const std::string& w) { return is_assignment(w); });
  // Also true when there are no words, which is why front() below has a word to read. A bare
  // "PGHOST=db" thus counts as exported, whereas "PGHOST=db psql" keeps it to that one segment.
  if (all_assignments) {
    for (const auto& a : segment.assignments) out.push_back(text::to_lower(a));
    for (const auto& w : segment.words) out.push_back(text::to_lower(w));
    return out;
  }
  std::string name_buffer;
  const std::string_view name = program_name(segment.words.front(), name_buffer);
  bool exports = name == "export";
  if (name == "declare" || name == "typeset") {
    // The x may stand anywhere in an option word, so "declare -gx A=1" exports and "declare A=1"
    // does not.
    exports = std::any_of(segment.words.begin() + 1, segment.words.end(), [](const std::string& w) {
      return !w.empty() && w.front() == '-' && w.find('x') != std::string::npos;
    });
  }
  if (!exports) return out;
  for (std::size_t i = 1; i < segment.words.size(); ++i) {
    if (is_assignment(segment.words[i])) out.push_back(text::to_lower(segment.words[i]));
  }
  return out;
}

}  // namespace tovrel::broker::shell_risk
