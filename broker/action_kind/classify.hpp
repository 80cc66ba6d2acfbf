// The action classifier: is a command a read, a change, a deployment or a delete?
//
// `classify` takes the agent's argument vector (program word first, no shell parsing
// applied) and the command's analysis report. It unwraps wrapper programs such as sudo
// and timeout, reads shell -c scripts and eval, and hands known tools to their rules;
// what the rules do not recognise is a change, never a read. Pure functions that never
// fail and keep no state; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/action_kind/kind.hpp"
#include "broker/shell_risk/analysis.hpp"

namespace tovrel::broker::action_kind {

// The kind of the command, raised by its delete, deploy and reset words, the report's
// risk flags and its `may_change`.
ActionKind classify(Args argv, const shell_risk::Analysis& report);

// The kind found word by word: assignments, wrappers, shells, then the program's rules.
// Nesting deeper than four levels is a change.
ActionKind classify_argv(Args argv, int depth);
// The program's own rules, given its lower-cased name and the words after it.
ActionKind classify_program(std::string_view name, Args args, int depth);
// The largest kind of the commands of a shell script (Read for none).
ActionKind classify_script(std::string_view script, int depth);

// A read tool used in a reading way (`rg --pre` runs a program per file).
bool read_tool(std::string_view name, Args args);
// NAME=VALUE with NAME of ASCII letters, digits and "_", not starting with a digit.
bool is_assignment(std::string_view word);
// An assignment whose variable cannot change what a program does (TZ, LANG, X_TOKEN...).
bool harmless_assignment(std::string_view word);
// The command prints environment values.
bool prints_environment(std::string_view name, Args args);

namespace script_commands {

// The state of the script reader.
struct Builder {
  std::vector<std::vector<std::string>> commands;  // finished commands
  std::vector<std::string> current;                 // words of the command being read
  std::string word;                                 // characters of the word being read
  bool in_word = false;                             // a word was started (it may be empty)
  bool drop_next = false;                           // the next word is a redirection target
  // The texts of the command substitutions inside double quotes ("$(...)" and "`...`"):
  // they run too, and are read as scripts of their own one level deeper.
  std::vector<std::string> quoted_scripts;

  void finish_word();
  void finish_command();
};

// Reads a shell script into its simple commands, each a list of words, with redirection
// targets dropped and unquoted command substitutions made commands of their own.
Builder read(std::string_view script);

}  // namespace script_commands

namespace detail {

// Where a wrapper program (sudo, env, timeout, ...) and its options end.
struct Unwrapped {
  std::size_t next = 0;  // index of the word after the wrapper and its options
  bool raises = false;   // the wrapper makes the action at least a change
};

// Set of wrappers to recognise: all of them, or only those that run the command as it
// is (no privilege change, no repetition, no re-splitting).
enum class Wrappers { All, Certain };

// When `argv[i]` names a wrapper of `set`, where it ends; nothing otherwise.
std::optional<Unwrapped> skip_wrapper(Args argv, std::size_t i, Wrappers set);

// One of "--version", "--help", "version", "help", "-v", "-V", "-h", alone, for a program
// whose help and version output is a read.
bool help_request(std::string_view name, Args args);

// One of the programs that only read (ls, cat, grep, jq, ...), subject to `read_tool`.
bool is_read_tool(std::string_view name);

}  // namespace detail

}  // namespace tovrel::broker::action_kind
