// How the command line names a credential or an agent: by its id, or by its name in any
// letter case, with a clear error when nothing or more than one thing has that name. And
// the one-line row of an agent as the owner wire sends it. The app reads the lists from
// the open vault and hands them in; nothing here keeps state. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "owner/wire/rows.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/types.hpp"

namespace tovrel::desktop {

// An unsigned 64-bit decimal with at most one leading "+"; none for anything else.
std::optional<std::uint64_t> read_id(std::string_view text);

// The credential with this id, else the one titled so (ignoring case and surrounding
// white space); "not_found" or "ambiguous" with a sentence otherwise.
Result<vault::ItemSummary> find_item(std::span<const vault::ItemSummary> items, std::string_view query);

// The same over agents, revoked ones included; of several with the name, the one that is
// not revoked when it is the only such one.
Result<vault::agents::AgentSummary> find_agent(std::span<const vault::agents::AgentSummary> agents,
                                               std::string_view query);

// The agent's row; its token counts as expired from the second it expires.
owner::wire::AgentRow agent_row(const vault::agents::AgentSummary& agent, bool sees_all, std::uint64_t now_seconds);

}  // namespace tovrel::desktop
