// The commands of the operator socket "admin.sock": one JSON object per connection whose
// member "command" names the variant, written by the operator's command line and read by
// the relay; and the loop of the thread that accepts operator connections.
// Values are plain data; the listener loop runs on the one thread that calls it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "relay/directory/team_limits.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::server::operator_commands {

struct TeamCode {
  std::uint64_t hours = 0;
};
struct NodeCode {
  std::uint64_t minutes = 0;
};
struct Teams {};
struct Readiness {};
struct Limits {
  ids::TeamId team;
  std::optional<directory::TeamLimitsUpdate> set;
};
struct Suspend {
  ids::TeamId team;
};
struct Resume {
  ids::TeamId team;
};
struct Delete {
  ids::TeamId team;
  bool free_connect_key = false;
};
struct Backup {};
struct ConnectSweep {
  std::uint64_t idle_days = 0;
  std::uint64_t delete_days = 0;
  bool dry_run = false;
};

// A family or team group of hosted accounts, opened for its owner account.
struct GroupCreate {
  std::string owner;  // the owner's account id
  std::string kind;   // "family" or "team"
};
// The families and teams with their members.
struct Groups {};

using Command = std::variant<TeamCode, NodeCode, Teams, Readiness, Limits, Suspend, Resume, Delete, Backup, ConnectSweep,
                             GroupCreate, Groups>;

// Reads one command. A variant with fields refuses a member that is not one of them: an
// operator's typo ("hours" misspelt) must not pass as a command with a default.
tovrel::Result<Command> read_command(std::string_view text);
// One JSON object on one line, "command" first, ended by a line feed.
std::string write_command(const Command& command);

// The sleep between accept attempts while no operator connects.
inline constexpr std::chrono::milliseconds kAcceptPause{200};

// Accepts operator connections on the non-blocking `listener` until `stop` is set, serving
// each one with `serve` in turn; then removes the socket file at `path`.
void run_operator_listener(int listener, const std::filesystem::path& path,
                           const std::function<void(tovrel::files::UniqueFd)>& serve, const std::atomic<bool>& stop);

}  // namespace tovrel_relay::server::operator_commands
