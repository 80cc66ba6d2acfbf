// `tovrel setup claude|codex --token-stdin --write [--desktop-status FILE]`: writes an agent
// host's MCP server and prompt-hook settings for one agent token, as the window's one-click
// setup runs it (with FILE) or the owner types it in Terminal (without). The token arrives on standard input and is kept only in the two wrapper
// scripts (0700, in the 0700 folder ~/.config/tovrel); host files are replaced by rename,
// keeping their other keys and a copy of what was there. The outcome is one status code in
// FILE, which must be an existing, empty, private regular file. The connection record names
// the agent when the window said which one the token is for.
//
// Thread-safety: runs on the calling thread; no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::cli {

// Where setup finds the app's tools and the home folder; the defaults are the running
// program's and $HOME.
struct SetupPlaces {
  std::optional<std::filesystem::path> program;
  std::optional<std::string> home;
  int input = 0;  // the descriptor the token is read from
  // The agent id for the connection record; none: $TOVREL_SETUP_AGENT_ID, when valid.
  std::optional<std::string> agent_id;
};

// The command's form, as its usage error and `tovrel help` give it.
inline constexpr std::string_view kSetupForm = "setup claude|codex --token-stdin --write [--desktop-status FILE]";

// All arguments, "setup" first; the exit status: 0 only when the host is set up.
int setup(const std::vector<std::string>& args, const SetupPlaces& places = {});

}  // namespace tovrel::cli
