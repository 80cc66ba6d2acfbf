// Where the system keeps its files on this computer, after the XDG Base Directory rules:
// the app's data in $XDG_DATA_HOME/tovrel (its shared group folder in "group" there),
// logs in $XDG_STATE_HOME/tovrel/logs. The one place that reads HOME and the XDG
// variables. Only computed here; whoever writes into them creates them (mode 0700).
// Thread-safe as far as reading the environment is.
#pragma once

#include <filesystem>
#include <optional>

namespace tovrel::paths {

// HOME when it is set and not empty; nullopt otherwise.
std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME when it is absolute, else HOME/.local/share; nullopt without either.
std::optional<std::filesystem::path> data_home();
// $XDG_STATE_HOME when it is absolute, else HOME/.local/state; nullopt without either.
std::optional<std::filesystem::path> state_home();
// data_home()/tovrel; "." stands for the home folder when neither is known.
std::filesystem::path data_dir();
// data_dir()/group: the folder that the app and its helper programs share.
std::filesystem::path group_dir();
// state_home()/tovrel/logs, with the same rule for the home folder.
std::filesystem::path log_dir();
// The node that the window runs in-process: "desktop-node" in data_dir(), since the
// node commands' default folder, data_home()/tovrel/node, belongs to a node of its own.
std::filesystem::path desktop_node_dir();

}  // namespace tovrel::paths
