// Reading the pack records from JSON: an object in the object form, an array in the array
// form (the values of the record's keys in order), anything else an invalid-type error.
#include <array>

#include "common/json.hpp"
#include "broker/packs/pack_records.hpp"

namespace tovrel::broker::packs {
namespace {

namespace jr = json::data_file;
using json::Json;
using Problem = std::optional<std::string>;

// Conditions nest through `any_of` and `not`; a bound keeps a crafted local pack from
// exhausting the stack of the reader, the validation and the evaluation.
constexpr int kMaxConditionDepth = 64;
// Held per thread, so that reads running on different threads do not add to one another's depth.
// read_matcher counts here because the readers stored in the field tables take only a record or a
// value and have no parameter to pass a depth through.
thread_local int condition_depth = 0;

// One row of a record's table. Its key serves the object form and its place in the table serves
// the array form, so moving a row changes what existing arrays mean.
template <class R>
struct Field {
  // A view, not a copy; the tables pass string literals, which outlive them.
  std::string_view name;
  bool absent_ok;  // object form: a missing key keeps the default
  bool null_ok;    // null stands for an absent value (both forms)
  bool may_end;    // array form: the array may end before this position
  // Gives nothing on success, otherwise the message. A plain function pointer lets members of
  // different types share one table.
  Problem (*read)(R&, const Json&);
};

// Both forms walk the same table in its order and stop at the first problem, so a failed read
// never hands out a half-filled record.
template <class R, std::size_t N>
jr::Read<R> read_record(const Json& v, const std::array<Field<R>, N>& fields, std::string_view expected,
                        std::string_view length_expected) {
  // Fields that are skipped below keep the values set here, such as false for `as_written` or no
  // value for an optional.
  R record{};
  if (v.is_object()) {
    std::array<std::string_view, N> names{};
    for (std::size_t i = 0; i < N; ++i) names[i] = fields[i].name;
    auto reader = json::RecordReader::data_file(v, expected, names);
    for (const auto& f : fields) {
      // Once a problem is noted the later fields are not read; the problem itself comes out
      // through finish() below.
      if (!reader.ok()) break;
      // Has to come before required(), which reports a key that is not there, as in "missing field
      // `flag`" for {"id": "r"}.
      if (f.absent_ok && !v.contains(f.name)) continue;
      const Json* e = reader.required(f.name);
      // A null without `null_ok` is not skipped: it goes on to the field's reader, which refuses
      // it with its own invalid-type text.
      if (e == nullptr || (e->is_null() && f.null_ok)) continue;
      if (auto p = f.read(record, *e)) reader.note(std::move(*p));
    }
    if (auto status = reader.finish(); !status) return std::unexpected(std::move(status.error().message));
    return record;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= v.size()) {
        // Goes on rather than returning, because a later field may still be needed. An empty
        // OperandMatch array passes position 0, which may end, and fails at position 1, so the
        // message says length 1 and not 0.
        if (fields[i].may_end) continue;
        return std::unexpected(jr::invalid_length(i, length_expected));
      }
      const Json& e = v[i];
      if (e.is_null() && fields[i].null_ok) continue;
      if (auto p = fields[i].read(record, e)) return std::unexpected(*p);
    }
    // Checked last, so a bad element among the first N is reported before the excess length. Six
    // elements for a FlagRule give "invalid length 6".
    if (v.size() > N) return std::unexpected(jr::invalid_length(v.size(), "fewer elements in array"));
    return record;
  }
  return std::unexpected(jr::invalid_type(v, expected));
}

// Assigns the value that `Reader` reads to `Member` (a plain or optional member).
template <auto Member, auto Reader>
Problem assign(auto& record, const Json& v) {
  auto value = Reader(v);
  // Returns before the assignment, so the member keeps its default when the value cannot be read.
  if (!value) return value.error();
  // An optional member becomes present here even for an empty list, so {"program": []} is not the
  // same as a matcher without `program`.
  record.*Member = std::move(*value);
  return std::nullopt;
}

// Absent and null both leave the default in the object form, but an array has to hold the
// position, with null for no value. Each member and reader pair makes its own instance of
// `assign`, whose address goes into the row.
template <class R, auto Member, auto Reader>
constexpr Field<R> optional_field(std::string_view name) {
  return {name, true, true, false, &assign<Member, Reader>};
}
// Null is handed to the reader instead of being skipped, so a required text given as null fails as
// an invalid type.
template <class R, auto Member, auto Reader>
constexpr Field<R> required_field(std::string_view name) {
  return {name, false, false, false, &assign<Member, Reader>};
}

// The place of each name has to equal the value of its enumerator, because the index found is cast
// straight to the enum: "skip_with_n" is at 1, which is DryRun::skip_with_n.
constexpr std::array<std::string_view, 2> kDryRunNames = {"skip", "skip_with_n"};
constexpr std::array<std::string_view, 3> kCheckNames = {"secret_file_argument", "production_word", "command_lexicon"};
// Seven names for the seven SqlCheck enumerators; a name added in the middle of only one of the
// two lists would silently shift all those after it.
constexpr std::array<std::string_view, 7> kSqlNames = {"writes", "reads", "any_arg_writes", "changes",
                                                       "any_arg_changes", "plain_args_read", "schema_read"};

// The names are case-sensitive, so "Skip" is an unknown variant. Besides the plain string, an
// object such as {"skip_with_n": null} is accepted.
jr::Read<DryRun> read_dry_run(const Json& v) {
  auto i = jr::variant(v, "DryRun", kDryRunNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<DryRun>(*i);
}
jr::Read<Check> read_check(const Json& v) {
  auto i = jr::variant(v, "Check", kCheckNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<Check>(*i);
}
jr::Read<SqlCheck> read_sql_check(const Json& v) {
  auto i = jr::variant(v, "SqlCheck", kSqlNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<SqlCheck>(*i);
}

// The first bad element fails the whole list. An empty array gives a present but empty list, while
// null is skipped by read_record and leaves the field absent.
jr::Read<std::vector<TextPattern>> read_patterns(const Json& v) {
  if (!v.is_array()) return std::unexpected(jr::invalid_type(v, "a sequence"));
  std::vector<TextPattern> out;
  for (const auto& e : v) {
    auto p = read_text_pattern(e);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// Recursive through read_matcher, so each level of `any_of` adds one to the depth, while
// conditions side by side in one list do not add up.
jr::Read<std::vector<Matcher>> read_matchers(const Json& v) {
  if (!v.is_array()) return std::unexpected(jr::invalid_type(v, "a sequence"));
  std::vector<Matcher> out;
  for (const auto& e : v) {
    auto m = read_matcher(e);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

// The box is always filled, since a null `not` is skipped by read_record before this is called and
// a failed read returns first.
jr::Read<Box<Matcher>> read_boxed_matcher(const Json& v) {
  auto m = read_matcher(v);
  if (!m) return std::unexpected(m.error());
  return Box<Matcher>(std::move(*m));
}

// Constants, because `assign` takes its reader as a template argument.
constexpr auto texts = jr::texts;
constexpr auto text = jr::text;
constexpr auto u64 = jr::u64;
constexpr auto boolean = jr::boolean;

// The order is the array form: position 5 is `subcommand`, for instance. No row may end early, so
// an array needs exactly 40 elements. A new key also needs a term in same_conditions, or matchers
// that differ only in it compare equal, and the count in read_matcher's message has to follow.
const std::array<Field<Matcher>, 40> kMatcherFields = {
    optional_field<Matcher, &Matcher::program, texts>("program"),
    optional_field<Matcher, &Matcher::raw_program, texts>("raw_program"),
    optional_field<Matcher, &Matcher::package_runner, boolean>("package_runner"),
    optional_field<Matcher, &Matcher::package, texts>("package"),
    optional_field<Matcher, &Matcher::program_word_contains, texts>("program_word_contains"),
    optional_field<Matcher, &Matcher::subcommand, texts>("subcommand"),
    optional_field<Matcher, &Matcher::action, texts>("action"),
    optional_field<Matcher, &Matcher::script, read_script_match>("script"),
    optional_field<Matcher, &Matcher::arg_count, u64>("arg_count"),
    optional_field<Matcher, &Matcher::only_options, boolean>("only_options"),
    optional_field<Matcher, &Matcher::any_arg, texts>("any_arg"),
    optional_field<Matcher, &Matcher::any_arg_starts, texts>("any_arg_starts"),
    optional_field<Matcher, &Matcher::any_arg_contains, texts>("any_arg_contains"),
    optional_field<Matcher, &Matcher::args_start, texts>("args_start"),
    optional_field<Matcher, &Matcher::args_contain, texts>("args_contain"),
    optional_field<Matcher, &Matcher::command_contains, texts>("command_contains"),
    optional_field<Matcher, &Matcher::command_contains_exact, texts>("command_contains_exact"),
    optional_field<Matcher, &Matcher::word_contains, texts>("word_contains"),
    optional_field<Matcher, &Matcher::segment_contains, texts>("segment_contains"),
    optional_field<Matcher, &Matcher::segment_word_ends, texts>("segment_word_ends"),
    optional_field<Matcher, &Matcher::option_value, read_option_value>("option_value"),
    optional_field<Matcher, &Matcher::short_option_letter, text>("short_option_letter"),
    optional_field<Matcher, &Matcher::option_letter, text>("option_letter"),
    optional_field<Matcher, &Matcher::operands, read_operand_match>("operands"),
    optional_field<Matcher, &Matcher::push_target, texts>("push_target"),
    optional_field<Matcher, &Matcher::url_hosts_in, texts>("url_hosts_in"),
    optional_field<Matcher, &Matcher::known_host_read, boolean>("known_host_read"),
    optional_field<Matcher, &Matcher::refs_secret, boolean>("refs_secret"),
    optional_field<Matcher, &Matcher::arg_refs_secret, boolean>("arg_refs_secret"),
    optional_field<Matcher, &Matcher::secret_file_arg, boolean>("secret_file_arg"),
    optional_field<Matcher, &Matcher::secret_file_arg_as_written, boolean>("secret_file_arg_as_written"),
    optional_field<Matcher, &Matcher::system_path_arg, boolean>("system_path_arg"),
    optional_field<Matcher, &Matcher::inline_code_leaks, boolean>("inline_code_leaks"),
    optional_field<Matcher, &Matcher::sql, read_sql_check>("sql"),
    optional_field<Matcher, &Matcher::names_only, boolean>("names_only"),
    optional_field<Matcher, &Matcher::env, read_env_match>("env"),
    optional_field<Matcher, &Matcher::bound_secret, boolean>("bound_secret"),
    optional_field<Matcher, &Matcher::option_min, read_option_min>("option_min"),
    optional_field<Matcher, &Matcher::any_of, read_matchers>("any_of"),
    optional_field<Matcher, &Matcher::not_, read_boxed_matcher>("not"),
};

// `when`: absent is the empty condition, null is an error, and the array may end before it.
template <class R>
constexpr Field<R> when_field() {
  return {"when", true, false, true, &assign<&R::when, read_matcher>};
}
// Null, a missing key and an array that ends early all leave the note without a value.
template <class R>
constexpr Field<R> note_field() {
  return {"note", true, true, true, &assign<&R::note, text>};
}

// The last three rows may end, so arrays of two to five elements are read; ["r", "data_loss"] is
// the shortest.
const std::array<Field<FlagRule>, 5> kFlagRuleFields = {
    required_field<FlagRule, &FlagRule::id, text>("id"),
    required_field<FlagRule, &FlagRule::flag, text>("flag"),
    Field<FlagRule>{"dry_run", true, true, true, &assign<&FlagRule::dry_run, read_dry_run>},
    note_field<FlagRule>(),
    when_field<FlagRule>(),
};

// Arrays of two to four elements are read, as `note` and `when` may be left off the end.
const std::array<Field<Exemption>, 4> kExemptionFields = {
    required_field<Exemption, &Exemption::id, text>("id"),
    required_field<Exemption, &Exemption::check, read_check>("check"),
    note_field<Exemption>(),
    when_field<Exemption>(),
};

const std::array<Field<SafeRule>, 3> kSafeRuleFields = {
    required_field<SafeRule, &SafeRule::id, text>("id"),
    note_field<SafeRule>(),
    when_field<SafeRule>(),
};

// `not_contains` is a plain list, so absent, null and [] all read as the same empty list.
const std::array<Field<ScriptMatch>, 2> kScriptFields = {
    required_field<ScriptMatch, &ScriptMatch::base, texts>("base"),
    Field<ScriptMatch>{"not_contains", true, true, true, &assign<&ScriptMatch::not_contains, texts>},
};

// `value` and `not_value` can be left out of an object, but an array has to spell them as null to
// reach its three elements.
const std::array<Field<OptionValue>, 3> kOptionValueFields = {
    required_field<OptionValue, &OptionValue::option, texts>("option"),
    optional_field<OptionValue, &OptionValue::value, texts>("value"),
    optional_field<OptionValue, &OptionValue::not_value, texts>("not_value"),
};

const std::array<Field<EnvMatch>, 2> kEnvFields = {
    required_field<EnvMatch, &EnvMatch::name, texts>("name"),
    optional_field<EnvMatch, &EnvMatch::value, texts>("value"),
};

const std::array<Field<OptionMin>, 2> kOptionMinFields = {
    required_field<OptionMin, &OptionMin::option, texts>("option"),
    required_field<OptionMin, &OptionMin::min, u64>("min"),
};

// `as_written` and `allow_none` are plain booleans, so null is refused for them. Their leave to
// end early does not shorten the array, because `at` in the last position may not end: nine
// elements fail with "invalid length 9".
const std::array<Field<OperandMatch>, 10> kOperandFields = {
    Field<OperandMatch>{"as_written", true, false, true, &assign<&OperandMatch::as_written, boolean>},
    optional_field<OperandMatch, &OperandMatch::trim_start, text>("trim_start"),
    optional_field<OperandMatch, &OperandMatch::trim_end, text>("trim_end"),
    optional_field<OperandMatch, &OperandMatch::skip, texts>("skip"),
    optional_field<OperandMatch, &OperandMatch::count, u64>("count"),
    optional_field<OperandMatch, &OperandMatch::min, u64>("min"),
    optional_field<OperandMatch, &OperandMatch::any, read_patterns>("any"),
    optional_field<OperandMatch, &OperandMatch::all, read_patterns>("all"),
    Field<OperandMatch>{"allow_none", true, false, true, &assign<&OperandMatch::allow_none, boolean>},
    optional_field<OperandMatch, &OperandMatch::at, read_operand_at>("at"),
};

const std::array<Field<OperandAt>, 4> kOperandAtFields = {
    required_field<OperandAt, &OperandAt::index, u64>("index"),
    optional_field<OperandAt, &OperandAt::in, texts>("in"),
    optional_field<OperandAt, &OperandAt::not_in, texts>("not_in"),
    optional_field<OperandAt, &OperandAt::starts, texts>("starts"),
};

// Every key is optional, so {} reads as a pattern without any test.
const std::array<Field<TextPattern>, 7> kPatternFields = {
    optional_field<TextPattern, &TextPattern::equals, texts>("equals"),
    optional_field<TextPattern, &TextPattern::starts, texts>("starts"),
    optional_field<TextPattern, &TextPattern::ends, texts>("ends"),
    optional_field<TextPattern, &TextPattern::contains, texts>("contains"),
    optional_field<TextPattern, &TextPattern::max_len, u64>("max_len"),
    optional_field<TextPattern, &TextPattern::only_chars, text>("only_chars"),
    optional_field<TextPattern, &TextPattern::temp_path, boolean>("temp_path"),
};

}  // namespace

// The single entry for `when`, `any_of` and `not`, so the limit counts all nesting together. The
// outermost matcher is read at depth 0 and the 64th at depth 63; the 65th is refused. The number
// in the message is plain text and has to follow the constant.
Read<Matcher> read_matcher(const Json& value) {
  if (condition_depth >= kMaxConditionDepth) {
    return std::unexpected("conditions are nested more than 64 levels deep");
  }
  ++condition_depth;
  auto m = read_record(value, kMatcherFields, "struct Matcher", "struct Matcher with 40 elements");
  // Errors come back as values, so the count also drops after a failed read and the next read on
  // this thread starts from zero again.
  --condition_depth;
  return m;
}

// The element count in the message is written by hand and has to match the size of the table, here
// and in the readers below.
Read<FlagRule> read_flag_rule(const Json& value) {
  return read_record(value, kFlagRuleFields, "struct FlagRule", "struct FlagRule with 5 elements");
}
Read<Exemption> read_exemption(const Json& value) {
  return read_record(value, kExemptionFields, "struct Exemption", "struct Exemption with 4 elements");
}
Read<SafeRule> read_safe_rule(const Json& value) {
  return read_record(value, kSafeRuleFields, "struct SafeRule", "struct SafeRule with 3 elements");
}
Read<ScriptMatch> read_script_match(const Json& value) {
  return read_record(value, kScriptFields, "struct ScriptMatch", "struct ScriptMatch with 2 elements");
}
Read<OptionValue> read_option_value(const Json& value) {
  return read_record(value, kOptionValueFields, "struct OptionValue", "struct OptionValue with 3 elements");
}
Read<EnvMatch> read_env_match(const Json& value) {
  return read_record(value, kEnvFields, "struct EnvMatch", "struct EnvMatch with 2 elements");
}
Read<OptionMin> read_option_min(const Json& value) {
  return read_record(value, kOptionMinFields, "struct OptionMin", "struct OptionMin with 2 elements");
}
// Checks only shape and types; OperandMatch::validate is a separate step that is not called here.
Read<OperandMatch> read_operand_match(const Json& value) {
  return read_record(value, kOperandFields, "struct OperandMatch", "struct OperandMatch with 10 elements");
}
Read<OperandAt> read_operand_at(const Json& value) {
  return read_record(value, kOperandAtFields, "struct OperandAt", "struct OperandAt with 4 elements");
}
Read<TextPattern> read_text_pattern(const Json& value) {
  return read_record(value, kPatternFields, "struct TextPattern", "struct TextPattern with 7 elements");
}

}  // namespace tovrel::broker::packs
