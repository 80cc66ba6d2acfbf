// The actions folder holds the agents' actions other than a run: listing, the credential
// actions, obtain and capture, connector calls by profile, agent items with the protected
// paths, and access requests.
//
// The agent-credential wire actions that add a credential: capturing one from a command's
// output or a file (asking the owner first where the rules say so), generating a new
// random one, and saving a value that the agent already holds. Each stores the value as
// the agent's own item and answers with the item, never with the value.
//
// Run on broker connection threads inside an operation; each takes the vault slot itself.
#pragma once

#include <string_view>

#include "agent/wire.hpp"
#include "broker/decide/decide.hpp"

namespace tovrel::broker::decide {

WireResponse generate_credential(const BrokerContext& context, std::string_view token,
                                 const agent::wire::GenerateCredential& action);
WireResponse capture_credential(const BrokerContext& context, std::string_view token,
                                const agent::wire::CaptureCredential& action);
WireResponse save_credential(const BrokerContext& context, std::string_view token,
                             const agent::wire::SaveCredential& action);
// Changing a credential the agent made: a new value, or its name, notes, variable and hosts.
WireResponse update_credential(const BrokerContext& context, std::string_view token,
                               const agent::wire::UpdateCredential& action);
// Asks the owner to save a credential that is not in the vault, and waits for it.
WireResponse ask_owner_for_credential(const BrokerContext& context, std::string_view token,
                                      const agent::wire::AskOwnerForCredential& action);
WireResponse describe_credential(const BrokerContext& context, std::string_view token,
                                 const agent::wire::DescribeCredential& action);

}  // namespace tovrel::broker::decide
