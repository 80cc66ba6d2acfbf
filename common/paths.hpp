// Where the system keeps its files: the owner's home folder, and the data and log folders
// under it. The one place that reads HOME. Only computed here; whoever writes into them
// creates them (mode 0700). Thread-safe as far as reading the environment is.
#pragma once

#include <filesystem>
#include <optional>

namespace tovrel::paths {

// HOME when it is set and not empty; nullopt otherwise.
std::optional<std::filesystem::path> home_dir();
// $HOME/Library/Application Support/Tovrel; "." stands for the home folder without a HOME.
std::filesystem::path data_dir();
// $HOME/Library/Logs/Tovrel, with the same rule for HOME.
std::filesystem::path log_dir();

}  // namespace tovrel::paths
