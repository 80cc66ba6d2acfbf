// The calling agent of a run request, as the run road checks it again inside its
// transaction: the same agent of the same member, role and device as authenticated.
#pragma once

#include <cstdint>

#include "relay/front/principal.hpp"
#include "relay/runs/requests.hpp"

namespace tovrel_relay::server::http {

decide::Caller run_caller(const auth::AgentAuth& agent, std::uint64_t now);

}  // namespace tovrel_relay::server::http
