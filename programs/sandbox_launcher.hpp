// The tovrel-sandbox program: starts an agent host (Claude Code, Codex, any command) in the
// agent-host sandbox, so that the host and all it runs reach the vault only through the
// broker. It works out every path the profile needs (the data directory, each listed vault
// file, its backups and synced copies, the app trees, the broker socket), refuses to start
// with a vault list it cannot read or with more vaults than the profile can take, removes
// the owner's command-line session from the environment, and becomes the sandbox program.
// Single-threaded; the functions below only read the process's environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/agent_host_sandbox.hpp"

namespace tovrel::sandbox {

namespace fs = std::filesystem;

// The profile can name this many extra vault files and this many synced copies.
inline constexpr std::size_t kMaxExtraVaults = 15;
inline constexpr std::size_t kMaxSyncFiles = 16;
inline constexpr std::string_view kProfileName = "tovrel-agent-host.sb";
inline constexpr std::string_view kProfileVariable = "TOVREL_SANDBOX_PROFILE";

struct Parsed {
  std::optional<std::string> data_dir, vault_file, backup_file, socket, home, app, app_build, cloud_dir, profile;
  bool print = false;
  bool help = false;
  std::vector<std::string> host;
};

// What the launcher reads of its surroundings.
struct Surroundings {
  std::optional<std::string> home;           // HOME when set and not empty
  std::optional<fs::path> data_dir;          // the app's data folder, when a home is known
  std::optional<std::string> broker_socket;  // TOVREL_BROKER_SOCKET when set and not empty
  std::optional<std::string> profile;        // TOVREL_SANDBOX_PROFILE when set and not empty
  std::optional<fs::path> executable;        // this program's own file
  fs::path installed_app;                    // the installed app tree
  fs::path cwd;

  static Surroundings of_process();
};

// The program and its words (the program first), or what --help or --print prints.
struct Plan {
  std::optional<std::string> printed;
  std::vector<std::string> command;
  std::vector<platform::ProfileParameter> parameters;  // in the profile's order
};

// The options; errors are the messages to print after "tovrel-sandbox: ".
Expected<Parsed, std::string> parse_args(const std::vector<std::string>& args);

// The canonical form of `path`, or that of its nearest existing ancestor with the missing
// names appended, or `path` unchanged.
fs::path resolve(const fs::path& path);

// "NAME=PATH", or the complaint about a path that is not UTF-8.
Expected<std::string, std::string> param(std::string_view name, const fs::path& path);

// Each word in single quotes (a quote inside as '\''), joined by spaces, with a line feed.
std::string printable_command(const std::vector<std::string>& words);

// Everything up to the start: the settings, the vault list, the profile, the command.
Expected<Plan, std::string> plan(const std::vector<std::string>& args, const Surroundings& surroundings,
                                 const platform::AgentHostSandbox& sandbox);

// Runs the plan: prints, or becomes the sandbox program. Returns only on failure (with the
// message) or after printing (with nothing).
std::optional<std::string> run(const std::vector<std::string>& args, const Surroundings& surroundings,
                               const platform::AgentHostSandbox& sandbox);

int sandbox_main(int argc, char** argv);

}  // namespace tovrel::sandbox
