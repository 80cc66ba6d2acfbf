// The records of a remote-access node in the vault: its cloud agents (agents of a team that
// run elsewhere and get their runs decided on this computer), the node's own settings, stable
// uids for the items it shows the relay, and a journal of the runs it decided.
//
// What a restored copy does to them: cloud agents and runs are cleared and the node's
// team and routes switched off, so that a copy brought back from a backup never acts for
// a node on its own (the companion's part is vault/device_records/companion_records.hpp).
//
// The module functions run inside the caller's transaction; the operations on the open
// vault are declared in vault/vault.hpp. Not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/device_records/companion_records.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::cloud {

inline constexpr std::size_t kMaxAgentItems = 500;
inline constexpr std::size_t kMaxAgentNameBytes = 64;
inline constexpr std::size_t kMaxClientIdBytes = 255;
inline constexpr std::size_t kMaxTeamIdBytes = 64;

struct CloudAgent {
  std::int64_t id = 0;
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t relay_agent_id = 0;
  std::int64_t token_expires_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::vector<std::int64_t> items;  // what the agent may see, ascending
  friend bool operator==(const CloudAgent&, const CloudAgent&) = default;
};

struct CloudNodeSetting {
  std::optional<std::string> team_id;
  std::optional<std::string> node_origin;
  std::optional<std::string> push_gateway;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> tailnet_port;
  bool route_on = false;
  bool tailnet_on = false;
  friend bool operator==(const CloudNodeSetting&, const CloudNodeSetting&) = default;
};

enum class ConnectedWith : std::uint8_t { Oauth, Token };

struct CloudAgentLink {
  std::optional<std::string> client_id;
  ConnectedWith connected_with = ConnectedWith::Token;
  friend bool operator==(const CloudAgentLink&, const CloudAgentLink&) = default;
};

struct NewCloudRun {
  std::int64_t relay_run_id = 0;
  std::optional<std::int64_t> decision_log_id;
  std::int64_t agent_id = 0;
  std::uint64_t at = 0;
};

// The node settings that callers write, each with its own constant statement: a closed
// set, so no outside text ever names a column.
enum class NodeText : std::uint8_t { TeamId, NodeOrigin };
enum class NodeOptionalInt : std::uint8_t { TailnetPort };
enum class NodeInt : std::uint8_t { Port, RouteOn, TailnetOn };

Status prepare_restored(sql::Connection& conn);

}  // namespace tovrel::vault::cloud
