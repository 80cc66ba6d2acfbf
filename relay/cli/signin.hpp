// A team device's sign-in: a challenge for its public key, then the sign-in statement
// signed with its key, which the relay answers with an access token.
// Thread-safe (the client's own rules).
#pragma once

#include <chrono>

#include "relay/cli/client.hpp"
#include "relay/device/keys.hpp"
#include "relay/ids/ids.hpp"
#include "relay/records/enrolment.hpp"

namespace tovrel_relay::cli::signin {

// Signs in on `client` (a client without token) within `limit`.
client::CallResult<api::AccessGranted> sign_in_timeout(const client::Client& client, const ids::TeamId& team,
                                                       const device::DeviceKey& key, std::chrono::seconds limit);

}  // namespace tovrel_relay::cli::signin
