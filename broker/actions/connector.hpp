// Connector calls: an agent reads one record from an outside HTTP API with a credential
// of the vault, without ever seeing the credential. The broker checks the agent's rights,
// asks the owner when the credential or the agent's standing needs it, re-checks after the
// answer, sends one GET with the secret as a bearer token, and gives back only the
// operation's output fields, cleaned, and never anything that holds the secret.
//
// Runs on the broker connection thread of its request. The vault slot is the only lock
// taken, never while the owner is asked or the destination called.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/wire.hpp"
#include "broker/actions/profile.hpp"
#include "broker/decide/decide.hpp"
#include "common/http.hpp"
#include "common/secret.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/records_usage/usage.hpp"

namespace tovrel::broker::decide {

// Everything the checks of one call decided, compared again after the owner's answer.
struct CallChecked {
  std::uint64_t agent_id = 0;
  std::string agent_name;
  vault::Epoch epoch{};
  std::filesystem::path vault_file;
  std::string destination;  // the normalized host of the base URL; empty when it has none
  std::string profile;
  std::string secret_field;
  std::string op_name;
  std::int64_t revision = 0;
  std::string name;
  std::optional<vault::agents::Declaration> declaration;
  vault::policy::DeclarationSources sources;
  vault::exceptions::Standing standing = vault::exceptions::Standing::Normal;
  bool always_ask = false;

  bool same_as(const CallChecked& other) const;
  // A stable text of every field, for the owner question's baseline.
  std::string text() const;
};

struct Prepared {
  http::DestinationUrl destination;
  std::string path;
  SecretText secret;
  const profile::OperationSpec* operation = nullptr;
};

// The digest of the exact request an owner question about a call names.
approvals::Digest call_request_digest(const std::vector<std::string>& words, std::uint64_t item_id);

// The call handler.
WireResponse call(const BrokerContext& context, std::string_view token, const agent::wire::Call& action);

// The checks of a call, with the vault slot held.
std::expected<CallChecked, WireResponse> check_call(vault::Vault& vault, std::string_view token,
                                                    const agent::wire::Call& action);

// Sends the request and builds the output record the agent sees.
std::expected<json::Json, WireResponse> execute(const Prepared& prepared, const SharedTls& tls);

// The output fields of `body` as the agent sees them, or output_blocked when any raw value
// holds the secret (checked before cleaning and cutting, so no part of it gets through).
std::expected<json::Json, WireResponse> output_record(const json::Json& body, const profile::OperationSpec& operation,
                                                      std::string_view secret);

}  // namespace tovrel::broker::decide
