// The cloud catalogue: which vault items the running node may offer to cloud agents, with
// their stable uids, the uids each cloud agent may use, and for every other candidate the
// short reason why it is left out. Values are only tested here (the node's `check_value`)
// and never kept: the node gets them at release time, from the host.
//
// Thread-safety: `build` runs on the caller's thread while the caller holds the node's read
// lock, the catalogue lock and the vault slot; it takes no lock itself.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "node/core/backend.hpp"
#include "vault/vault.hpp"

namespace tovrel::node::catalog {

inline constexpr std::size_t kMaxNameBytes = 64;

struct AgentItems {
  backend::NodeAgentId agent = 0;  // the node's id of the cloud agent
  std::vector<std::string> uids;
};

struct Mirror {
  std::vector<backend::CatalogItem> items;  // ascending item id
  std::vector<AgentItems> agents;           // in the vault's agent order
  std::vector<std::pair<std::int64_t, std::string>> left_out;
  std::map<std::string, std::int64_t> uid_index;
};

// Item id → revision whose value last passed the node's check.
using AcceptedValues = std::map<std::int64_t, std::int64_t>;

std::expected<Mirror, NodeError> build(vault::Vault& vault, const backend::RunningNode& node,
                                       AcceptedValues& accepted, const std::vector<std::int64_t>& extra);

// The item's name as the node shows it: no control characters, at most 64 bytes.
std::string node_name(std::string_view title, std::int64_t id);

}  // namespace tovrel::node::catalog
