// Stopping a child of the model server manager (the local server, an install step)
// together with its whole process group, and what the settings screens show for a user
// launch agent that already runs the start script: its conflict with the app's own start
// and the shell lines that remove it.
//
// `terminate` blocks its thread; `stop_in_background` returns at once. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "broker/exec/child.hpp"
#include "broker/model_server/settings.hpp"

namespace tovrel::broker::model_server {

inline constexpr auto kStopGrace = std::chrono::seconds(5);
inline constexpr auto kStopPoll = std::chrono::milliseconds(50);

// TERM to the child's group, KILL after `grace` (or once it ended, for what it left in its
// group), then everything still below the child is ended and reaped.
void terminate(exec::Child child, std::chrono::milliseconds grace = kStopGrace);
// `terminate` on the thread "tovrel-model-stop".
void stop_in_background(exec::Child child);
// "exit status 3" or "killed by a signal", for messages.
std::string exit_text(const exec::Child& child);

// The missing base-model file, or the start mode the agent competes with, or nothing.
using Conflict = std::variant<std::monostate, std::string, StartMode>;
Conflict conflict(const LaunchAgent& agent, StartMode mode);
// "launchctl bootout gui/$(id -u)/LABEL" and "rm PATH", each word quoted for a POSIX shell.
std::string remove_commands(const LaunchAgent& agent);
std::string shell_word(std::string_view text);

}  // namespace tovrel::broker::model_server
