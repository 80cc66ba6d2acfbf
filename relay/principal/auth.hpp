// Principal lookup in a team's store: a bearer token becomes a member or an agent of that
// team, and the checks that the team services repeat inside their own transactions, so that
// a revocation committed a moment earlier also refuses a request already authenticated.
// Tokens are never stored; a lookup binds the SHA-256 of the whole token text.
//
// Each function runs on a connection that the caller holds (inside `Store::with` or `tx`).
#pragma once

#include <cstdint>

#include "common/sqlite.hpp"
#include "relay/principal/principal.hpp"
#include "relay/hub/core.hpp"

namespace tovrel_relay::server::auth {

using tovrel::sql::Connection;

// A member or agent token of this store's team (device access tokens are resolved by the
// team's device sign-in state, not here).
error::RelayResult<Principal> authenticate(Connection& conn, std::string_view token, std::uint64_t now);
// Refuses member tokens once the team's `member_tokens_until` has come.
error::RelayStatus check_member_token_deadline(Connection& conn, std::uint64_t now);
error::RelayResult<AgentAuth> agent_by_id(Connection& conn, std::uint64_t agent, std::uint64_t now);
// The live member of a live device, signed in with that device.
error::RelayResult<MemberAuth> device_member(Connection& conn, std::uint64_t device);
// The member as the store holds it now must still be the one the request authenticated,
// and must meet the need.
error::RelayStatus require_member(Connection& conn, const MemberAuth& member, Need need, std::uint64_t now);

// A token of this open team: refused when it names another team, when the relay stops or
// when the team was taken out of service; then looked up in one read of the team's store.
error::RelayResult<Principal> authenticate_core(Core& core, std::string_view token, std::uint64_t now);

}  // namespace tovrel_relay::server::auth

namespace tovrel_relay::server::http {

// The need check of every team route: no principal for a public route (its token is not
// looked at), else the token's principal, which must meet the need.
error::RelayResult<std::optional<auth::Principal>> authenticate(Core& core, auth::Need need,
                                                                std::optional<std::string_view> token,
                                                                std::uint64_t now);

}  // namespace tovrel_relay::server::http
