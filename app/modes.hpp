// The main program's entry: one executable serves the window, the terminal owner mode,
// the relay node and team modes, the self test, the notification check and the command
// line. The first argument chooses the mode; mode words are compared exactly.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

namespace tovrel_app {

enum class Mode { Owner, Node, SmokeTest, NotifyCheck, CommandLine, Window };

struct ModeChoice {
  Mode mode;
  // What the mode receives: the arguments after "owner" for the owner mode, the second
  // argument for the notification check, the whole list otherwise.
  std::vector<std::string> args;
};

ModeChoice choose_mode(std::span<const std::string> args);

// Runs the chosen mode and returns the process exit status.
int run_mode(const ModeChoice& choice);

// The canonical path to start again by when the program was started by a name that is not
// an absolute path, so that its first argument names the program it runs.
std::optional<std::filesystem::path> reexec_target(std::string_view started_as);
// Starts the same program again by that path with the same arguments; returns only when
// there is nothing to do or the start failed.
void reexec_by_canonical_path(int argc, char** argv);

// Chooses the mode from argv, hardens the process for it and runs it.
int main(int argc, char** argv);

}  // namespace tovrel_app
