// The tovrel-hook program: the agent host's prompt hook. It reads the host's hook input,
// hands the user's prompt to the broker, and leaves a small health file after an accepted
// prompt. It must never stand in the way of the prompt: whatever fails at run time is one
// line on standard error and the exit status is still 0. Single-threaded.
#pragma once

#include <ctime>
#include <filesystem>
#include <string_view>

namespace tovrel::agent::hook {

// Writes "hook-health-HOST.json" in ".config/tovrel" under `home`, when that folder exists:
// {"broker_ack_at": `acknowledged_at`, "version": ...}, mode 0600, through a temporary file.
// Failures are ignored: the file only helps the owner's tools diagnose.
void write_health_file(const std::filesystem::path& home, std::string_view host, std::time_t acknowledged_at);

int hook_main(int argc, char** argv);

}  // namespace tovrel::agent::hook
