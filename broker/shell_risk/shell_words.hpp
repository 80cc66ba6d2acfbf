// Word-level operations that every check of the command analysis shares: seeing through
// wrapper programs (sudo, env, timeout, uv run, npx ...), reading a shell's options, and
// splitting and normalising words. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::packs {
struct Command;
}

namespace tovrel::broker::shell_risk {

// "sh", "zsh", "ksh", "bash", "dash", "fish": the program name (after the last "/",
// lower-cased) of a shell whose script the analysis reads.
bool is_shell_program(std::string_view name);

// The part of a program word after its last "/", lower-cased.
std::string program_name(std::string_view word);
// The same as a view: of `word` itself when it needs no case mapping (the usual case), else
// of `buffer`, which then holds the lower-cased name.
std::string_view program_name(std::string_view word, std::string& buffer);

// The segment's words without wrapper programs and their options, so that checks see the
// program that really runs. May be empty (for example for a lone "sudo").
std::vector<std::string> effective_argv(const Segment& segment);

// effective_argv of a word list, with the number of leading words of `words` that the
// unwrapping dropped (an "env -S" string is split into words of its own, so the result
// may hold more words than `words`).
struct Unwrapped {
  std::vector<std::string> argv;
  std::size_t dropped = 0;
  // The text that an unwrapped wrapper runs through a shell, if any: a package runner's
  // -c / --call option (npx -c 'cmd'), or the words of watch.
  std::optional<std::string> runner_script;
};
Unwrapped unwrap(std::span<const std::string> words);
// unwrap(words).dropped, without building the words.
std::size_t unwrapped_dropped(std::span<const std::string> words);

// unwrap without copying the caller's words: `argv` views the tail of `words`, or of
// `owned` when "env -S" split a word. Keep the result alive (it may own the words) while
// `argv` is read; moving it keeps `argv` valid.
struct UnwrappedView {
  std::span<const std::string> argv;
  std::vector<std::string> owned;
  std::size_t dropped = 0;
  std::optional<std::string> runner_script;
};
UnwrappedView unwrap_view(std::span<const std::string> words);

// The options of a shell program's argument vector.
struct ShellOptions {
  std::string letters;             // single-letter options in order ("-ec -x" gives "ecx")
  std::vector<std::string> named;  // lower-cased values of "-o" options
  std::size_t operand = 1;         // index of the first operand; may be past the end

  static ShellOptions of(std::span<const std::string> argv);
  friend bool operator==(const ShellOptions&, const ShellOptions&) = default;
};

// The script text given to a shell program with -c, if any.
std::optional<std::string> shell_command_text(std::span<const std::string> argv);

// Whether a shell program traces its commands: nothing when it does not trace (or is no
// shell), true when the traced script is part of the command (-c, or a here-document read
// from standard input), false when it runs a script file the command does not show.
std::optional<bool> shell_trace(std::span<const std::string> argv, std::string_view heredoc);

// NAME=VALUE with NAME of ASCII letters, digits and "_" (a leading digit is accepted).
bool is_assignment(std::string_view word);

// A word that reads as a sub-command ("deploy", "db:migrate", "v1.2"), not a file or option.
bool is_command_word(std::string_view word);

// Lower-cased pieces between characters that are not ASCII letters or digits.
std::vector<std::string> words(std::string_view text);
// Pieces between ":", ".", "-" and "_", case kept.
std::vector<std::string> word_parts(std::string_view text);
// Pieces between characters that are not ASCII letters or digits, each lower-cased.
std::vector<std::string> name_parts(std::string_view text);
// Every word lower-cased.
std::vector<std::string> lower_args(std::span<const std::string> args);
// The option words before the first "--", each cut before its first "=". Views into `args`.
std::vector<std::string_view> option_names(std::span<const std::string> args);

// The program name and up to five command words of a command, as word pieces.
struct CommandPath {
  std::vector<std::string> parts;
  std::vector<std::string> subcommand_parts;  // pieces of the first command word only

  static CommandPath of(const packs::Command& command);
  // Some piece "auth" directly followed by "token" or "tokens" (gh auth token).
  static bool has_pair(std::span<const std::string> parts);
};

}  // namespace tovrel::broker::shell_risk
