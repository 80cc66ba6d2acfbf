// The devices service's handlers: enrolment, the key-holder flag, and the team's device
// list and revocation.
#include "relay/front/device_services.hpp"
#include "relay/front/services.hpp"
#include "relay/joins/team_devices.hpp"

namespace tovrel_relay::server::http {
namespace {

using E = Endpoint;
using error::RelayResult;

RelayResult<Json> list_devices(const ServiceCall& call) { return devices::list(call.core, *call.member); }

RelayResult<Json> revoke_device(const ServiceCall& call) {
  return devices::revoke(call.core, *call.member, call.endpoint.id, call.now);
}

constexpr ServiceHandler kDevices[] = {
    {E::EnrollDevice, enroll_device},
    {E::ListDevices, list_devices},
    {E::RevokeDevice, revoke_device},
    {E::SetKeyHolder, set_key_holder},
};

}  // namespace

std::span<const ServiceHandler> device_handlers() { return kDevices; }

}  // namespace tovrel_relay::server::http
