// Device links: a member's device asks for a one-time link code, the member's new device
// presents it with its key and name and gets the safety words, and the member confirms
// with the same words on the existing device (which adds the new device) or refuses; the
// new device may cancel its request. A link lives 600 seconds in each phase.
//
// Thread-safety: runs on the request's thread; each change is one store transaction.
#pragma once

#include <cstdint>

#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/principal/principal.hpp"
#include "relay/records_api/joins.hpp"
#include "relay/records_api/links.hpp"

namespace tovrel_relay::server::joins {

inline constexpr std::uint64_t kLinkSeconds = 600;

error::RelayError link_invalid();

// POST "/v1/devices/links": a member signed in from a device.
error::RelayResult<tovrel::json::Json> links_create(Core& core, const auth::MemberAuth& caller, std::uint64_t now);
// GET "/v1/devices/links": the member's links that wait, without their safety words.
error::RelayResult<tovrel::json::Json> links_list(Core& core, const auth::MemberAuth& caller, std::uint64_t now);
// POST "/v1/devices/link" (edge): the new device asks.
error::RelayResult<tovrel::json::Json> link(Core& core, const api::LinkRequest& body, std::uint64_t now);
// POST "/v1/devices/link/cancel" (edge): the new device withdraws.
error::RelayResult<tovrel::json::Json> link_cancel(Core& core, const api::LinkCancel& body, std::uint64_t now);
// POST "/v1/devices/links/{n}/confirm".
error::RelayResult<tovrel::json::Json> links_confirm(Core& core, const auth::MemberAuth& caller, std::uint64_t link,
                                                     const api::ConfirmRequest& body, std::uint64_t now);
// POST "/v1/devices/links/{n}/refuse".
error::RelayResult<tovrel::json::Json> links_refuse(Core& core, const auth::MemberAuth& caller, std::uint64_t link,
                                                    std::uint64_t now);

}  // namespace tovrel_relay::server::joins
