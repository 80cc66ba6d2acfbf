// Finds a program by name in the directories of PATH, as a shell would, without running
// a shell. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovrel::platform {

// The first executable regular file called `name` in PATH; none when PATH is unset.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace tovrel::platform
