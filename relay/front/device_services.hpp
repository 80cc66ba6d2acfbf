// The devices service of a team as far as enrolment and the host endpoints go: a member
// trades its member token for its first device, and the host endpoints (where sealed item
// values are released to runs) answer only the owner's key-holder device, or the owner's
// member token while the bootstrap window is open: until the first owner device exists.
// The window never opens again.
//
// Thread-safety: runs on the request's thread; each operation is one store transaction.
#pragma once

#include <cstdint>

#include "relay/audit/audit.hpp"
#include "relay/front/principal.hpp"
#include "relay/front/services.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::http {

// POST "/v1/devices/enroll".
error::RelayResult<Json> enroll_device(const ServiceCall& call);
// POST "/v1/devices/{n}/key-holder": the holder moves the flag, or an owner device claims
// it for itself while no device holds it.
error::RelayResult<Json> set_key_holder(const ServiceCall& call);

// The host rule on a connection the caller holds.
error::RelayStatus authorize_host_on(tovrel::sql::Connection& conn, const auth::MemberAuth& member, std::uint64_t now);
// Writes the team's one "host_bootstrap_ended" row unless it has one.
error::RelayStatus end_host_bootstrap_on(tovrel::sql::Connection& conn, const audit::Audit& audit, std::uint64_t now);

}  // namespace tovrel_relay::server::http
