// Team invites: an owner or manager makes a one-time invite code for one future member (its
// role, life, name, grants and whether it is a shared member) and lists every invite ever
// made. The team keeps only the code's SHA-256; the code is shown once, when it is made.
//
// Thread-safety: runs on the request's thread; each change is one store transaction.
#pragma once

#include <cstdint>

#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/principal/principal.hpp"
#include "relay/records_api/team.hpp"

namespace tovrel_relay::server::admin {

// An invite lives this many hours unless its request says otherwise, and at most the last.
inline constexpr std::uint32_t kInviteHours = 72;
inline constexpr std::uint32_t kMaxInviteHours = 168;

// POST "/v1/invites".
error::RelayResult<tovrel::json::Json> invite_create(Core& core, const auth::MemberAuth& caller,
                                                     const api::InviteRequest& body, std::uint64_t now);
// GET "/v1/invites".
error::RelayResult<tovrel::json::Json> invite_list(Core& core);

}  // namespace tovrel_relay::server::admin
