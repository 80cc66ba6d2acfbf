// The members of a team: the list, role changes and revocation (by an owner, or a member
// leaving), with the guards that keep a team administrable: at least one live owner, at
// least one live owner who can still sign in, and no role change of the member that holds
// the key-holder device. Also the member name rule and the member row that the invites and
// joins reuse.
//
// Thread-safety: runs on the request's thread; each change is one store transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/principal/principal.hpp"
#include "relay/records_api/team.hpp"

namespace tovrel_relay::server::admin {

using error::RelayError;
using error::RelayResult;
using error::RelayStatus;
using tovrel::json::Json;
using tovrel::sql::Connection;

// 1 to 64 bytes of ASCII letters, digits, ".", "-" and "_"; not trimmed.
RelayResult<std::string> checked_member_name(std::string_view name);

// The member is live, an owner, and no other live member is.
RelayResult<bool> last_owner(Connection& conn, std::uint64_t member);
// Some live owner other than `excluded_member` has a live device other than
// `excluded_device`, or signs in with a member token that is still accepted.
RelayResult<bool> owner_can_sign_in_after(Connection& conn, std::uint64_t now,
                                          std::optional<std::uint64_t> excluded_member,
                                          std::optional<std::uint64_t> excluded_device);
RelayError no_owner_left();
// The revocation answer's word when the revoked device (or member) held the team's keys.
inline constexpr std::string_view kNoKeyHolder = "The team has no key holder. An owner device must claim the keys.";

// The columns of the member query, for `member_from_row`.
inline constexpr std::string_view kMemberQuery =
    "SELECT m.id, m.name, m.role, m.created_at, m.revoked_at, m.kind, (SELECT count(*) FROM device d WHERE "
    "d.member_id = m.id AND d.revoked_at IS NULL) FROM member m";
api::MemberView member_from_row(const tovrel::sql::Statement& row);

// GET "/v1/members".
RelayResult<Json> member_list(Core& core);
// PUT "/v1/members/{n}/role".
RelayResult<Json> role_change(Core& core, const auth::MemberAuth& caller, std::uint64_t member, api::Role role,
                              std::uint64_t now);
// DELETE "/v1/members/{n}": only an owner.
RelayResult<Json> member_revoke(Core& core, const auth::MemberAuth& caller, std::uint64_t member, std::uint64_t now);
// The revocation of DELETE "/v1/members/{n}" and of POST "/v1/leave" (the caller itself):
// the member, its devices, open invites, the joins waiting on them, open device links,
// agents, grants, pending runs and proxy sessions end in one commit; then its devices'
// access tokens are dropped and long polls woken.
RelayResult<Json> revoke_member(Core& core, const auth::MemberAuth& caller, std::uint64_t member, std::uint64_t now);

}  // namespace tovrel_relay::server::admin
