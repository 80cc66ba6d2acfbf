// The kind of action a command performs, and the small argument tests that the
// action classifier and the per-tool rules share.
//
// Everything here is a pure function of its arguments: nothing fails, nothing touches
// the file system, nothing keeps state. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::broker::action_kind {

// Ordered by how much an action can do; combining kinds takes the largest.
enum class ActionKind : std::uint8_t { Read = 0, Change = 1, Deploy = 2, Delete = 3 };

// The larger of two kinds ("at least" and "combine" both mean this).
constexpr ActionKind at_least(ActionKind a, ActionKind b) { return a < b ? b : a; }

// The wire name of a kind: "read", "change", "deploy" or "delete".
std::string_view kind_name(ActionKind kind);

using Args = std::span<const std::string>;

// The part of a program word after its last "/", lower-cased (ASCII).
std::string program_name(std::string_view word);

// The argument contains "<", ">", "&", ";", "`", "|" or "$(".
bool has_shell_syntax(std::string_view arg);

// The operand words of `args`, in order: options (words beginning with "-" and longer
// than one character) are skipped, together with the following word when the option
// equals one of `value_options`; every word after "--" is an operand.
std::vector<std::string_view> operands(Args args, std::span<const std::string_view> value_options);

// The first three operands, each missing when there are fewer.
struct LeadingOperands {
  std::optional<std::string_view> first;
  std::optional<std::string_view> second;
  std::optional<std::string_view> third;
};
LeadingOperands leading_operands(Args args, std::span<const std::string_view> value_options);

// An output option of `args` names a file rather than a display format.
bool writes_output(std::string_view name, Args args);

// The arguments neither use shell syntax nor write output.
bool plain_args(std::string_view name, Args args);

// Read when `plain_args` holds, Change otherwise: how a tool's read rule becomes a kind.
ActionKind read_if_plain(std::string_view name, Args args);

// The lower-cased names written directly before each "(" of `text` (white space
// allowed between), in the order of the parentheses.
std::vector<std::string> function_calls(std::string_view text);

}  // namespace tovrel::broker::action_kind
