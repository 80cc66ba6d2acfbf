// The sign-in view of an open team: what a device's challenge and token request need of
// the team's Core, lent for one request.
#pragma once

#include "relay/device_sign_in/sign_in.hpp"
#include "relay/hub/core.hpp"

namespace tovrel_relay::server::hub {

// The view holds references into `team`, which must outlive it. Refused token requests
// are recorded as the team's throttled "device_sign_in" refusals.
devices::TeamSignIn team_sign_in(Core& team);

}  // namespace tovrel_relay::server::hub
