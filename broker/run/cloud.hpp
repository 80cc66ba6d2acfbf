// The vault's cloud agents as the run road reads them: an unrevoked agent of kind cloud
// with the expiry of its cloud token, and the stamp of its last use.
//
// Called with the vault slot's lock held; as thread-safe as the vault connection.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::run {

// The cloud agent's summary with its cloud token expiry; none when there is no such
// unrevoked cloud agent; an error for an id that is not positive or a failed read.
Result<std::optional<vault::agents::AgentSummary>> cloud_agent_summary(vault::Vault& vault, std::int64_t agent_id);

// Stamps the cloud agent as used at `at` (Unix seconds).
Status touch_cloud_agent(vault::Vault& vault, std::int64_t agent_id, std::uint64_t at);

}  // namespace tovrel::broker::run
