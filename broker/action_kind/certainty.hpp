// Whether the kind that `classify` finds for a command can be trusted without asking
// further. Scoped one-time access is admitted only for a run whose kind is certain.
//
// Narrower than `classify`: anything that runs other programs or scripts, a program
// called by a path outside the system directories, shell syntax in an argument, a
// command that prints environment values and every program or sub-command without a
// certainty rule is not certain. Pure functions; nothing fails; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "broker/action_kind/kind.hpp"
#include "broker/shell_risk/analysis.hpp"

namespace tovrel::broker::action_kind {

// The kind when the command's effect is one the rules know well, nothing otherwise.
std::optional<ActionKind> classify_certain(Args argv, const shell_risk::Analysis& report);

// The program (lower-cased name) and its arguments have a certainty rule that holds.
bool certain_command(std::string_view name, Args args);

}  // namespace tovrel::broker::action_kind
