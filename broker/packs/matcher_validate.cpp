// Validation of rule conditions against their pack: the first failing check's message.
#include <fmt/format.h>

#include "broker/packs/list_checks.hpp"
#include "broker/packs/pack_records.hpp"
#include "common/text.hpp"

namespace tovrel::broker::packs {
namespace {

// An absent list passes before check_list is called, so check_list sees only lists that the pack
// gives. Both flags go through unchanged.
Message check_optional(const std::optional<Texts>& list, std::string_view key, bool lowercase, bool allow_empty) {
  if (!list) return std::nullopt;
  return check_list(*list, key, lowercase, allow_empty);
}

// program_word_contains and command_contains_exact compare text as written: only
// emptiness is checked.
Message check_as_written(const std::optional<Texts>& list, std::string_view key) {
  if (!list) return std::nullopt;
  return check_list(*list, key, false, false);
}

// The first entry without a leading `-` gives the message: with `-o` and `file` in operands.skip,
// `-o` passes and `file` is named. An empty list passes here, so callers run check_list first.
Message only_options_listed(const Texts& list, std::string_view key) {
  for (const auto& entry : list) {
    if (!entry.starts_with("-")) return fmt::format("`{}` has `{}`: list options only", key, entry);
  }
  return std::nullopt;
}

// The lists are checked in a fixed order, so a pattern with faults in both `starts` and `ends`
// reports `starts`. as_written drops the lowercase demand but none of the other checks.
Message validate_pattern(const TextPattern& p, bool as_written) {
  if (p == TextPattern{}) return std::string("a text pattern has no condition");
  const bool lower = !as_written;
  // `equals` is the one list of a pattern that passes true for allow_empty.
  if (auto m = check_optional(p.equals, "equals", lower, true)) return m;
  if (auto m = check_optional(p.starts, "starts", lower, false)) return m;
  if (auto m = check_optional(p.ends, "ends", lower, false)) return m;
  if (auto m = check_optional(p.contains, "contains", lower, false)) return m;
  // A text is lowercase when to_lower leaves it unchanged: `abc1` passes, `aBc` fails unless
  // as_written is set. An empty text fails in both modes.
  if (p.only_chars && (p.only_chars->empty() || (lower && text::to_lower(*p.only_chars) != *p.only_chars))) {
    return std::string("`only_chars` must be a lowercase text that is not empty");
  }
  return std::nullopt;
}

// Absent patterns pass but a present empty list fails, so leaving out `any` and writing it as an
// empty list are not the same.
Message validate_patterns(const std::optional<std::vector<TextPattern>>& patterns, bool as_written) {
  if (!patterns) return std::nullopt;
  if (patterns->empty()) return std::string("`operands` has an empty pattern list");
  for (const auto& p : *patterns) {
    if (auto m = validate_pattern(p, as_written)) return m;
  }
  return std::nullopt;
}

}  // namespace

// `skip`, the trims and `allow_none` only adjust a match and do not count as conditions: operands
// with nothing but `skip` stop at this first check.
Message OperandMatch::validate() const {
  if (!count && !min && !any && !all && !at) return std::string("`operands` needs `count`, `min`, `any`, `all`, or `at`");
  if (skip) {
    if (auto m = check_list(*skip, "operands.skip", true, false)) return m;
    if (auto m = only_options_listed(*skip, "operands.skip")) return m;
  }
  if ((trim_start && trim_start->empty()) || (trim_end && trim_end->empty())) {
    return std::string("`operands` has an empty trim text");
  }
  if (auto m = validate_patterns(any, as_written)) return m;
  if (auto m = validate_patterns(all, as_written)) return m;
  if (allow_none && !all) return std::string("`allow_none` needs `all`");
  if (at) {
    // Counts the lists that are given: `in` with `starts` makes 2 and is refused, none makes 0 and
    // is refused. The next choice relies on this: once `in` and `not_in` are both absent, `starts`
    // must be set and can be dereferenced.
    const int given = (at->in ? 1 : 0) + (at->not_in ? 1 : 0) + (at->starts ? 1 : 0);
    if (given != 1) return std::string("`operands.at` needs exactly one of `in`, `not_in`, and `starts`");
    const Texts& list = at->in ? *at->in : at->not_in ? *at->not_in : *at->starts;
    if (auto m = check_list(list, "operands.at", !as_written, false)) return m;
  }
  return std::nullopt;
}

// A top-level matcher may be empty, since validate accepts it and leaves that case to its caller.
// Inside `any_of` and `not` it may not, so those two come through here. The two methods call each
// other, as deep as the matchers are nested.
Message Matcher::validate_nested(const ProgramScope& scope, std::string_view key) const {
  if (is_empty()) return fmt::format("`{}` has a matcher without a condition", key);
  return validate(scope);
}

// Checks run field by field and stop at the first message. A message from a nested matcher comes
// back unchanged, so a bad `any_arg` inside `any_of` reads like one at the top level.
Message Matcher::validate(const ProgramScope& scope) const {
  if (program) {
    if (auto m = check_programs(*program, "program", scope)) return m;
  }
  if (raw_program) {
    if (auto m = check_programs(*raw_program, "raw_program", scope)) return m;
  }
  // Each row points at a member of this matcher, so one loop serves them all. A new lowercase list
  // field needs a row here or its own check below, otherwise it goes unchecked. Row order decides
  // which fault is reported first.
  const struct {
    const std::optional<Texts>* list;
    const char* key;
    bool allow_empty;
  } plain[] = {
      {&package, "package", false},
      {&subcommand, "subcommand", true},
      {&action, "action", true},
      {&any_arg, "any_arg", false},
      {&any_arg_starts, "any_arg_starts", false},
      {&any_arg_contains, "any_arg_contains", false},
      {&args_start, "args_start", false},
      {&args_contain, "args_contain", false},
      {&command_contains, "command_contains", false},
      {&word_contains, "word_contains", false},
      {&segment_contains, "segment_contains", false},
      {&segment_word_ends, "segment_word_ends", false},
      {&push_target, "push_target", false},
      {&url_hosts_in, "url_hosts_in", false},
  };
  for (const auto& p : plain) {
    if (auto m = check_optional(*p.list, p.key, true, p.allow_empty)) return m;
  }
  if (auto m = check_as_written(program_word_contains, "program_word_contains")) return m;
  if (auto m = check_as_written(command_contains_exact, "command_contains_exact")) return m;
  if (script) {
    if (auto m = check_list(script->base, "script.base", true, false)) return m;
    // `not_contains` is a plain list, not an optional one, so empty stands for not given and skips
    // the check.
    if (!script->not_contains.empty()) {
      if (auto m = check_list(script->not_contains, "script.not_contains", true, false)) return m;
    }
  }
  if (option_value) {
    if (auto m = check_list(option_value->option, "option_value.option", true, false)) return m;
    // Equal has_value results mean both or neither is given. Past this point exactly one is set,
    // which lets the else branch dereference `not_value`.
    if (option_value->value.has_value() == option_value->not_value.has_value()) {
      return std::string("`option_value` needs exactly one of `value` and `not_value`");
    }
    if (option_value->value) {
      if (auto m = check_list(*option_value->value, "option_value.value", true, false)) return m;
    } else {
      if (auto m = check_list(*option_value->not_value, "option_value.not_value", true, false)) return m;
    }
  }
  if (env) {
    if (auto m = check_list(env->name, "env.name", true, false)) return m;
    if (env->value) {
      if (auto m = check_list(*env->value, "env.value", true, false)) return m;
    }
    // Looks for an entry that is exactly `*`: `aws_*` passes, while `*` next to it in the same
    // list is refused.
    auto lone_star = [](const Texts& t) { return std::find(t.begin(), t.end(), "*") != t.end(); };
    if (lone_star(env->name) || (env->value && lone_star(*env->value))) {
      return std::string("`env` has `*` alone; name the variables and values");
    }
  }
  if (option_min) {
    if (auto m = check_list(option_min->option, "option_min.option", true, false)) return m;
    if (auto m = only_options_listed(option_min->option, "option_min.option")) return m;
  }
  if (short_option_letter) {
    if (auto m = check_letter(*short_option_letter, "short_option_letter")) return m;
  }
  if (option_letter) {
    if (auto m = check_letter(*option_letter, "option_letter")) return m;
  }
  if (operands) {
    if (auto m = operands->validate()) return m;
  }
  // Nested matchers get the same scope, so their program names are held to the programs of the
  // same pack.
  if (any_of) {
    if (any_of->empty()) return std::string("`any_of` is an empty list");
    for (const auto& nested : *any_of) {
      if (auto m = nested.validate_nested(scope, "any_of")) return m;
    }
  }
  if (not_) {
    if (auto m = (*not_)->validate_nested(scope, "not")) return m;
  }
  return std::nullopt;
}

}  // namespace tovrel::broker::packs
