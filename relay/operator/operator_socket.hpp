// The operator socket "admin.sock" in the relay's data directory: the local operator's
// control channel. Each connection carries one JSON command line and gets one JSON answer
// line in the wire envelope; then the relay closes it. Whoever may open the socket file
// may run every command, so the file is private (0600) from the moment it is bound, and
// a peer of another user is refused besides. `send` is the client the node's own
// commands use.
//
// Thread-safety: one thread, "relay-operator", serves connections one after another;
// the commands run in parallel with the relay's request threads and take the hub's locks.
#pragma once

#include <filesystem>

#include "common/json.hpp"
#include "common/thread.hpp"
#include "common/unique_fd.hpp"
#include "relay/hub/hub.hpp"
#include "relay/operator/command.hpp"

namespace tovrel_relay::server::operator_commands {

// A command line is read up to this many bytes, for at most this long.
inline constexpr std::size_t kMaxCommandBytes = 4096;
inline constexpr std::chrono::seconds kConnectionTimeout{5};
inline constexpr std::chrono::seconds kClientTimeout{30};

std::filesystem::path socket_path(const config::RelayConfig& config);

// Removes a socket file that an earlier run left; refuses any other kind of file.
error::RelayStatus remove_stale(const std::filesystem::path& path);
// Binds "admin.sock" and starts the operator thread, which ends when `stop` is set.
error::RelayResult<tovrel::NamedThread> listen(const hub::HubHandle& hub, const hub::StopFlag& stop);
// Reads one command from the connection, runs it and writes the answer.
void serve_one(hub::Hub& hub, tovrel::files::UniqueFd connection);
// Runs one command; its result value (members in the order the result gives them) or the
// hub's error.
error::RelayResult<tovrel::json::OrderedJson> run(hub::Hub& hub, const Command& command, std::uint64_t now);
// The client: sends the command to the relay at `path` and gives its result.
error::RelayResult<tovrel::json::Json> send(const std::filesystem::path& path, const Command& command);

}  // namespace tovrel_relay::server::operator_commands
