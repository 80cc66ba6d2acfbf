// A team device's sign-in: a challenge for its public key, then the sign-in statement
// signed with its key, which the relay answers with an access token. Every exchange runs
// against one deadline in monotonic time, so a caller bounds both calls by one limit.
// Nothing is stored; the caller keeps the token in memory.
// Thread-safe (the client's own rules).
#pragma once

#include <chrono>

#include "relay/cli_team/client.hpp"
#include "relay/device/keys.hpp"
#include "relay/ids/ids.hpp"
#include "relay/records_api/enrolment.hpp"

namespace tovrel_relay::cli::signin {

using Deadline = std::chrono::steady_clock::time_point;

// A challenge within 60 seconds, or before `deadline`; its origin must be the client's.
client::CallResult<api::Challenge> challenge(const client::Client& client, const ids::TeamId& team,
                                             const device::DeviceKey& key);
client::CallResult<api::Challenge> challenge_before(const client::Client& client, const ids::TeamId& team,
                                                    const device::DeviceKey& key, Deadline deadline);
// The signed answer to `challenge` before `deadline`, or within 60 seconds.
client::CallResult<api::AccessGranted> token_before(const client::Client& client, const ids::TeamId& team,
                                                    const device::DeviceKey& key, const api::Challenge& challenge,
                                                    Deadline deadline);
client::CallResult<api::AccessGranted> sign_in_with_challenge(const client::Client& client, const ids::TeamId& team,
                                                              const device::DeviceKey& key,
                                                              const api::Challenge& challenge);
// Both calls within `limit`; a grant that arrives after it is dropped. A refused answer to
// a challenge just given is tried again with a fresh one, three times in all.
client::CallResult<api::AccessGranted> sign_in_timeout(const client::Client& client, const ids::TeamId& team,
                                                       const device::DeviceKey& key, std::chrono::nanoseconds limit);

}  // namespace tovrel_relay::cli::signin
