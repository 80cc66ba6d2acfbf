// One live device of a live member as the team's device records show it. Runs on a
// connection the caller holds.
#pragma once

#include <cstdint>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/records_api/enrolment.hpp"

namespace tovrel_relay::server::devices {

// "No such device." when the device or its member is revoked or was never there.
error::RelayResult<api::DeviceView> view(tovrel::sql::Connection& conn, std::uint64_t device);

}  // namespace tovrel_relay::server::devices
