// The access request actions: an agent leaves a note asking for a credential, or asks for
// a scoped one-time access that the owner answers; it reads and withdraws its scoped
// requests. None of them runs a command or reads a secret, and none waits for the owner.
//
// Run on broker connection threads; each holds the vault slot from its gate to its last
// vault write and tells the owner afterwards.
#pragma once

#include <string_view>

#include "agent/wire.hpp"
#include "broker/decide/decide.hpp"

namespace tovrel::broker::decide {

WireResponse request_access(const BrokerContext& context, std::string_view token,
                            const agent::wire::RequestAccess& action);
WireResponse access_request_status(const BrokerContext& context, std::string_view token, std::uint64_t request_id,
                                   bool cancel);

}  // namespace tovrel::broker::decide
