// Obtaining the value of an agent-credential action: running a capture command, reading a
// file or generating a value, and asking the owner first when the command is not a known
// token command or the file lies outside the agent's project. The value never leaves the
// broker; the caller stores it.
//
// Runs on the request's connection thread without the vault slot, except for the two
// short checks of `ask_first`; the wait for the owner holds no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/wire.hpp"
#include "broker/actions/agent_items.hpp"
#include "broker/decide/decide.hpp"
#include "common/secret.hpp"

namespace tovrel::broker::agent_items {

struct CommandSource {
  std::vector<std::string> command;
};
struct FileSource {
  std::string path;
};
struct GenerateSource {
  agent::wire::GenerateSpec spec;
};
using Source = std::variant<CommandSource, FileSource, GenerateSource>;

struct Obtained {
  SecretText value;
  bool owner_allowed = false;
};

std::expected<Obtained, WireResponse> obtain(const decide::BrokerContext& context, std::string_view token,
                                             const Caller& caller, const Source& source, std::string_view purpose,
                                             const std::optional<std::string>& path_value,
                                             const std::optional<agent::wire::Extract>& extract,
                                             std::string_view label);

// Asks the owner about a capture; nothing when the owner allowed it.
std::expected<void, WireResponse> ask_first(const decide::BrokerContext& context, std::string_view token,
                                            const Caller& caller, const std::vector<std::string>& subject,
                                            bool file, std::string_view purpose, std::string_view label);

// The refusal text while one of the agent's credential requests still waits for the owner.
std::optional<std::string> busy_request(vault::Vault& vault, std::chrono::seconds window, std::uint64_t agent_id);

// The digests an owner's approval of a capture question names.
approvals::Digest capture_request_digest(const std::vector<std::string>& command);

}  // namespace tovrel::broker::agent_items
