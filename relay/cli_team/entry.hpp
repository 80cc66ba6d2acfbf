// The team command line's entry: parse the arguments into one command, run it, and turn the
// outcome into the exit code and its last output (nothing more on success in plain mode, an
// error line on stderr on failure, exactly one envelope line on stdout in JSON mode).
// Reads no environment variable and no file itself.
// Thread-safety: runs on the calling thread, whose output state it resets; the program
// style is set once per process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovrel_relay::cli {

enum class Program { Standalone, Subcommand };

// The name that error lines and the help hint carry: "tovrel-team" until a first `main_as`
// sets the style, then "tovrel-team" or "tovrel team".
std::string_view program_name();
// `text` with each command it tells the user to type ("tovrel-team …") named as the user
// started this one, so that someone who typed `tovrel team` is told `tovrel team …`.
std::string as_typed(std::string_view text);
// The style of the first `main_as` of this process, Standalone while none ran.
Program program();

// One invocation with the arguments after the program (or after "team"). Never fails.
std::int32_t main_as(Program program, std::span<const std::string> args);

}  // namespace tovrel_relay::cli
