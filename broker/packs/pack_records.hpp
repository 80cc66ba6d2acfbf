// The records of the rule packs: flag rules, exemptions and plain rules, each with a
// Matcher condition and its nested records. Each record can be read from JSON in its
// object form or its array form (the values of its keys in order), copied as an
// independent value, and compared. Plain values owned by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tovrel::broker::packs {

struct ProgramScope;
struct Command;

using Texts = std::vector<std::string>;

// A separately owned value that copies deeply and compares by value (for Matcher::not_).
template <class T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  // Only a moved-from box is empty.
  bool empty() const { return ptr_ == nullptr; }

 private:
  std::unique_ptr<T> ptr_;  // never null except after a move
};

enum class DryRun { skip, skip_with_n };
enum class Check { secret_file_argument, production_word, command_lexicon };
enum class SqlCheck { writes, reads, any_arg_writes, changes, any_arg_changes, plain_args_read, schema_read };

struct ScriptMatch {
  Texts base;
  Texts not_contains;
  friend bool operator==(const ScriptMatch&, const ScriptMatch&) = default;
};

struct OptionValue {
  Texts option;
  std::optional<Texts> value;
  std::optional<Texts> not_value;
  friend bool operator==(const OptionValue&, const OptionValue&) = default;
};

struct EnvMatch {
  Texts name;
  std::optional<Texts> value;
  friend bool operator==(const EnvMatch&, const EnvMatch&) = default;
};

struct OptionMin {
  Texts option;
  std::uint64_t min = 0;
  friend bool operator==(const OptionMin&, const OptionMin&) = default;
};

struct TextPattern {
  std::optional<Texts> equals;
  std::optional<Texts> starts;
  std::optional<Texts> ends;
  std::optional<Texts> contains;
  std::optional<std::uint64_t> max_len;
  std::optional<std::string> only_chars;
  std::optional<bool> temp_path;
  friend bool operator==(const TextPattern&, const TextPattern&) = default;
};

struct OperandAt {
  std::uint64_t index = 0;
  std::optional<Texts> in;
  std::optional<Texts> not_in;
  std::optional<Texts> starts;
  friend bool operator==(const OperandAt&, const OperandAt&) = default;
};

struct OperandMatch {
  bool as_written = false;
  std::optional<std::string> trim_start;
  std::optional<std::string> trim_end;
  std::optional<Texts> skip;
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> min;
  std::optional<std::vector<TextPattern>> any;
  std::optional<std::vector<TextPattern>> all;
  bool allow_none = false;
  std::optional<OperandAt> at;
  friend bool operator==(const OperandMatch&, const OperandMatch&) = default;

  // Nothing when the operand test is valid, otherwise the first failing check's message.
  std::optional<std::string> validate() const;
};

// A rule condition: every present condition must hold. All absent is the empty matcher.
struct Matcher {
  std::optional<Texts> program;
  std::optional<Texts> raw_program;
  std::optional<bool> package_runner;
  std::optional<Texts> package;
  std::optional<Texts> program_word_contains;
  std::optional<Texts> subcommand;
  std::optional<Texts> action;
  std::optional<ScriptMatch> script;
  std::optional<std::uint64_t> arg_count;
  std::optional<bool> only_options;
  std::optional<Texts> any_arg;
  std::optional<Texts> any_arg_starts;
  std::optional<Texts> any_arg_contains;
  std::optional<Texts> args_start;
  std::optional<Texts> args_contain;
  std::optional<Texts> command_contains;
  std::optional<Texts> command_contains_exact;
  std::optional<Texts> word_contains;
  std::optional<Texts> segment_contains;
  std::optional<Texts> segment_word_ends;
  std::optional<OptionValue> option_value;
  std::optional<std::string> short_option_letter;
  std::optional<std::string> option_letter;
  std::optional<OperandMatch> operands;
  std::optional<Texts> push_target;
  std::optional<Texts> url_hosts_in;
  std::optional<bool> known_host_read;
  std::optional<bool> refs_secret;
  std::optional<bool> arg_refs_secret;
  std::optional<bool> secret_file_arg;
  std::optional<bool> secret_file_arg_as_written;
  std::optional<bool> system_path_arg;
  std::optional<bool> inline_code_leaks;
  std::optional<SqlCheck> sql;
  std::optional<bool> names_only;
  std::optional<EnvMatch> env;
  std::optional<bool> bound_secret;
  std::optional<OptionMin> option_min;
  std::optional<std::vector<Matcher>> any_of;
  std::optional<Box<Matcher>> not_;  // "not" in the pack text

  Matcher() = default;
  Matcher(const Matcher&) = default;
  Matcher& operator=(const Matcher&) = default;
  Matcher(Matcher&&) noexcept = default;
  Matcher& operator=(Matcher&&) noexcept = default;
  ~Matcher();  // takes a long "not" chain apart without deep recursion

  // Condition by condition; a chain of "not" conditions is followed step by step.
  friend bool operator==(const Matcher& a, const Matcher& b);
  bool is_empty() const;

  // Nothing when the condition is valid for its pack, otherwise the first failing check's
  // message. `validate_nested` also refuses a nested condition without any key.
  std::optional<std::string> validate(const ProgramScope& scope) const;
  std::optional<std::string> validate_nested(const ProgramScope& scope, std::string_view key) const;
  // Whether the condition holds for the command view of one segment. Pure. Defined with
  // the analysis it calls, in broker/shell_risk/matcher_eval.cpp.
  bool matches(const Command& command) const;
  // The keys that the condition has, as the set that `matches_keys` takes; computed once for
  // a condition that is tested often, so that a test touches only the keys it has.
  std::uint64_t key_set() const;
  // The key sets of the `any_of` conditions, in order (empty without `any_of`).
  std::vector<std::uint64_t> any_of_key_sets() const;
  // matches, given the condition's `key_set()` and, when known, its `any_of_key_sets()`
  // (else empty). With `program_checked` the caller has already found the command's
  // program among `program` (a rule that IndexedRules offers for the command's program),
  // and that key is not tested again.
  bool matches_keys(const Command& command, std::uint64_t keys, std::span<const std::uint64_t> any_of_keys,
                    bool program_checked) const;
  // False when the condition names programs and `program` is none of them, so that it
  // cannot hold; lets a caller pass over a rule without evaluating it.
  bool may_match_program(std::string_view name) const {
    return !program || std::find(program->begin(), program->end(), name) != program->end();
  }
};

struct FlagRule {
  std::string id;
  std::string flag;
  std::optional<DryRun> dry_run;
  std::optional<std::string> note;
  Matcher when;
  friend bool operator==(const FlagRule&, const FlagRule&) = default;
};

struct Exemption {
  std::string id;
  Check check = Check::secret_file_argument;
  std::optional<std::string> note;
  Matcher when;
  friend bool operator==(const Exemption&, const Exemption&) = default;
};

struct SafeRule {
  std::string id;
  std::optional<std::string> note;
  Matcher when;
  friend bool operator==(const SafeRule&, const SafeRule&) = default;
};

// Readers: a JSON object is read in the object form, an array in the array form, any
// other value fails. Errors are plain texts in the JSON reader's wording (invalid type,
// invalid length, missing field, unknown field, unknown variant).
template <class T>
using Read = Expected<T, std::string>;

Read<FlagRule> read_flag_rule(const nlohmann::json& value);
Read<Exemption> read_exemption(const nlohmann::json& value);
Read<SafeRule> read_safe_rule(const nlohmann::json& value);
Read<Matcher> read_matcher(const nlohmann::json& value);
Read<ScriptMatch> read_script_match(const nlohmann::json& value);
Read<OptionValue> read_option_value(const nlohmann::json& value);
Read<EnvMatch> read_env_match(const nlohmann::json& value);
Read<OptionMin> read_option_min(const nlohmann::json& value);
Read<OperandMatch> read_operand_match(const nlohmann::json& value);
Read<OperandAt> read_operand_at(const nlohmann::json& value);
Read<TextPattern> read_text_pattern(const nlohmann::json& value);

// The failure of a built-in pack: a copy of the file name and the message, in that order.
struct PackFailure {
  std::string file;
  std::string message;
  friend bool operator==(const PackFailure&, const PackFailure&) = default;
};
PackFailure pack_failure(std::string_view message, std::string_view file);

}  // namespace tovrel::broker::packs
