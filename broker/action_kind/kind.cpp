/*
 * Reduces a command word and its argument list to small facts for the action rules: base name,
 * operands, shell syntax, output to a file, and the names called in a text. The shell test and the
 * output test meet in one plain-or-not answer, which is then mapped to Read or Change. Where the
 * word after an output option could be a file name or a display format, only a known format of a
 * listed program keeps it from counting as output.
 */
#include "broker/action_kind/kind.hpp"

#include "broker/action_kind/word_lists.hpp"

namespace tovrel::broker::action_kind {
namespace {

// Matched whole against lower-cased arguments, so an entry with a capital letter would never
// match.
constexpr std::string_view kOutputOptions[] = {
    "-o",         "-out",     "--out",        "--tee",         "--output",          "--outfile",
    "--out-file", "--log-file", "--output-dir", "--output-file", "--output-directory"};

// Programs whose output option selects a display format, not (only) a file.
constexpr std::string_view kFormatOptionPrograms[] = {"kubectl", "helm", "doctl", "aws"};

// Programs whose "-o" means "print only the match" or a column list, never a file.
constexpr std::string_view kSearchPrograms[] = {"grep", "egrep", "fgrep", "rg", "ag", "ls", "ps"};

// Simple names must match whole, while template forms match by prefix because their text follows:
// "custom-columns=NAME:.metadata.name" is a format, "pods.json" is not.
bool is_output_format(std::string_view value) {
  const std::string v = words::lower(value);
  return words::one_of(v, {"yml", "tsv", "json", "yaml", "wide", "name", "text", "table", "yaml-stream"}) ||
         words::starts_with_any(v, {"jsonpath", "go-template", "custom-columns", "template"});
}

}  // namespace

std::string_view kind_name(ActionKind kind) {
  switch (kind) {
    case ActionKind::Read: return "read";
    case ActionKind::Change: return "change";
    case ActionKind::Deploy: return "deploy";
    case ActionKind::Delete: return "delete";
  }
  // Reached only by a value outside the four enumerators, such as a cast integer.
  return "change";
}

std::string program_name(std::string_view word) {
  const auto slash = word.rfind('/');
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return words::lower(word);
}

bool has_shell_syntax(std::string_view arg) {
  return arg.find_first_of("<>&;`|") != std::string_view::npos || words::contains(arg, "$(");
}

// The views point into the strings of `args`, which must outlive the result.
std::vector<std::string_view> operands(Args args, std::span<const std::string_view> value_options) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      for (++i; i < args.size(); ++i) out.emplace_back(args[i]);
      break;
    }
    if (a.size() > 1 && a.front() == '-') {
      // Stepping past the last word just ends the loop, so a value option without its value is
      // accepted.
      if (words::one_of(a, value_options)) ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

LeadingOperands leading_operands(Args args, std::span<const std::string_view> value_options) {
  const auto ops = operands(args, value_options);
  return {words::at(ops, 0), words::at(ops, 1), words::at(ops, 2)};
}

bool writes_output(std::string_view name, Args args) {
  const bool search = words::one_of(name, kSearchPrograms);
  const bool formats = words::one_of(name, kFormatOptionPrograms);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string a = words::lower(args[i]);
    // Passes over the "-o" forms only; a search program's "--output" is still tested below.
    if (search && a.starts_with("-o")) continue;
    if (words::one_of(a, kOutputOptions)) {
      // A format value is not consumed: it is looked at as an argument in turn.
      if (formats && i + 1 < args.size() && is_output_format(args[i + 1])) continue;
      return true;
    }
    const auto eq = a.find('=');
    if (eq != std::string::npos && words::one_of(std::string_view(a).substr(0, eq), kOutputOptions)) {
      if (!formats || !is_output_format(std::string_view(a).substr(eq + 1))) return true;
      continue;
    }
    // An attached value: "-ofile" counts as output, while kubectl's "-ojsonpath={...}" leaves
    // "jsonpath={...}", a format.
    if (a.size() > 2 && a.starts_with("-o")) {
      if (!formats || !is_output_format(std::string_view(a).substr(2))) return true;
      continue;
    }
  }
  return false;
}

bool plain_args(std::string_view name, Args args) {
  for (const std::string& a : args)
    if (has_shell_syntax(a)) return false;
  return !writes_output(name, args);
}

ActionKind read_if_plain(std::string_view name, Args args) {
  return plain_args(name, args) ? ActionKind::Read : ActionKind::Change;
}

std::vector<std::string> function_calls(std::string_view text) {
  const std::string lowered = words::lower(text);
  const std::string_view t = lowered;
  std::vector<std::string> names;
  // Starts at 1 because a "(" in first place has no name before it.
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i] != '(') continue;
    std::size_t end = i;
    while (end > 0 && (t[end - 1] == ' ' || t[end - 1] == '\t' || t[end - 1] == '\n' || t[end - 1] == '\f' ||
                       t[end - 1] == '\r'))
      --end;
    std::size_t begin = end;
    while (begin > 0 && words::is_ident_char(t[begin - 1])) --begin;
    // Copied into strings because `lowered` ends with this call. A "(" straight after another one
    // has no name, so "a((b))" gives only "a".
    if (begin < end) names.emplace_back(t.substr(begin, end - begin));
  }
  return names;
}

}  // namespace tovrel::broker::action_kind
