// The devices of a team as its members see and end them: the list (an owner sees every
// live device, others their member's own), the revocation of one device with everything
// that ends with it, and the team's periodic device maintenance. They sit above the team
// administration, whose guards and revocation steps they share.
//
// Thread-safety: runs on the request's or the maintenance thread; a revocation is one store
// transaction followed by the in-memory cleanup.
#pragma once

#include <cstdint>

#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/principal/principal.hpp"

namespace tovrel_relay::server::devices {

// GET "/v1/devices": the caller's own device marked `current`.
error::RelayResult<tovrel::json::Json> list(Core& core, const auth::MemberAuth& caller);
// DELETE "/v1/devices/{n}": {"id"}, with the key-holder message when the device held the keys.
error::RelayResult<tovrel::json::Json> revoke(Core& core, const auth::MemberAuth& caller, std::uint64_t device,
                                              std::uint64_t now);
// Expired sign-in state goes, and waiting joins and links past their time expire.
error::RelayStatus maintenance(Core& core, std::uint64_t now);

}  // namespace tovrel_relay::server::devices
