// Starts a desktop program that opens something for the owner (a folder, a web page) and
// forgets it: an argument vector with one argument (no shell), the null device on the three
// standard streams and no other descriptor inherited; a detached thread reaps the child, so
// the caller never waits and no finished child is left behind.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovrel::platform {

// The error is the system's text when the program cannot be started.
[[nodiscard]] std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                              std::string_view argument, const char* thread_name);

}  // namespace tovrel::platform
