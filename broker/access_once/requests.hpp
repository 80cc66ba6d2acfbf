// Creating a scoped one-time access request: an agent asks to use one item for one run in
// one folder of one project, towards a fixed list of hosts, for one kind of action. The
// request card that the owner answers is built here, stored by the vault (which
// deduplicates it and enforces the request budget), and the agent gets its id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/wire.hpp"
#include "questions/approval_records/project.hpp"
#include "vault/access/access_request_card.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::access_once {

inline constexpr std::string_view kLocalReviewReason =
    "This request does not specify a lossless canonical project, folder and destination hosts.";

struct AgentRef {
  std::int64_t id = 0;
  std::string name;
};

// The project of a canonical folder, given the HOME directory; the broker's project lookup.
using ProjectOf = std::function<std::optional<project::Project>(const std::filesystem::path& folder,
                                                                const std::optional<std::string>& home)>;

struct ScopedRequest {
  AgentRef agent;
  std::int64_t item_id = 0;
  std::string reason;
  std::optional<std::filesystem::path> cwd;
  agent::wire::AccessScope scope;
  vault::access_request::ScopeSource source = vault::access_request::ScopeSource::AgentRequestedMacChecked;
};

// Runs on the vault taken from the slot while the caller holds the slot's mutex.
agent::wire::WireResponse create_with_source(vault::Vault& vault, const ScopedRequest& request,
                                             const ProjectOf& project_of, const std::optional<std::string>& home);

// Open older requests that a conversion looks through, newest first.
inline constexpr std::int64_t kLegacyListed = 1000;

// Turns an older, still open access request without a scoped record into a scoped request
// for reading, without hosts; such a request can only be denied through scoped access.
agent::wire::WireResponse dispatch_legacy(vault::Vault& vault, std::int64_t request_id,
                                          const ProjectOf& project_of = {},
                                          const std::optional<std::string>& home = std::nullopt);

}  // namespace tovrel::broker::access_once
