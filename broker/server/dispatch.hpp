// The one place where a decoded agent-wire request becomes an answer: the version check,
// then the handler of the action's outer kind.
//
// Called on broker connection threads, several at once; nothing is kept between calls.
// A handler may block for minutes waiting for the owner, never while holding the vault.
#pragma once

#include "agent/wire.hpp"
#include "broker/decide/decide.hpp"

namespace tovrel::broker::decide {

// The answer to one request. Envelope kinds are refused here: only the operation table
// unwraps them.
WireResponse handle(const BrokerContext& context, const agent::wire::WireRequest& request);

}  // namespace tovrel::broker::decide
