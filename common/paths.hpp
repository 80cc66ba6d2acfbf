// Where the system keeps its files: the data directory and the log directory under the
// home directory. Only computed here; whoever writes into them creates them (mode 0700).
#pragma once

#include <filesystem>

namespace tovrel::paths {

// $HOME/Library/Application Support/Tovrel; "." stands for the home directory when HOME is unset.
std::filesystem::path data_dir();
// $HOME/Library/Logs/Tovrel, with the same rule for HOME.
std::filesystem::path log_dir();

}  // namespace tovrel::paths
