/*
 * Fills the view with the Core's own objects and with callbacks that capture the Core by
 * reference, so closing, stopping and device state are read when a callback runs, not when the
 * view is made.
 */
#include "relay/hub/team_sign_in.hpp"

namespace tovrel_relay::server::hub {

devices::TeamSignIn team_sign_in(Core& team) {
  return devices::TeamSignIn{
      team.id(),
      team.kind(),
      *team.store(),
      team.audit(),
      team.config(),
      team.device_auth(),
      [&team] { return !team.closed() && !team.stopping(); },
      [&team](std::uint64_t now) {
        team.outside_refusal(now, "device_sign_in", "device_sign_in_refused", tovrel::json::Json::object());
      },
      [&team](ids::DeviceId device) { return team.store_device_live(device); },
      [&team] { return team.stopping(); },
  };
}

}  // namespace tovrel_relay::server::hub
