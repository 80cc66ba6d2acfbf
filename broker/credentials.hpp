// The agent-credential wire actions that need no owner answer: generating a new random
// credential and saving a value that the agent already holds. Both store the value as the
// agent's own item and answer with the item, never with the value.
//
// Run on broker connection threads inside an operation; each takes the vault slot itself.
#pragma once

#include <string_view>

#include "agent/wire.hpp"
#include "broker/decide.hpp"

namespace tovrel::broker::decide {

WireResponse generate_credential(const BrokerContext& context, std::string_view token,
                                 const agent::wire::GenerateCredential& action);
WireResponse save_credential(const BrokerContext& context, std::string_view token,
                             const agent::wire::SaveCredential& action);

}  // namespace tovrel::broker::decide
