// What the team administration's handlers share: the check of display names and labels,
// answers as JSON values, the refusal of a kind of record that the team's limits leave no
// room for, the audit actor of a member, and two small routes: the audit log and the
// caller's own view.
//
// Thread-safety: runs on the request's thread; store work goes through the store's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/principal/principal.hpp"
#include "relay/records_api/record.hpp"
#include "relay/records_api/team.hpp"

namespace tovrel_relay::server::admin {

using error::RelayError;
using error::RelayResult;
using error::RelayStatus;
using tovrel::json::Json;

// The trimmed text when it holds 1 to 64 bytes with no control character; else
// "The {word} name is 1 to 64 bytes with no control character.".
RelayResult<std::string> checked_label(std::string_view text, std::string_view word);

// The record's role word of a caller's role.
api::Role role_word(auth::Role role);

// A role word read from the store: "owner" and "manager" are theirs, anything else a member.
api::Role stored_role(std::string_view text);
std::string_view role_text(api::Role role);

RelayError result_unwritable();
RelayError no_such(std::string_view thing);

// An answer record as the JSON value that leaves the relay.
template <class T>
RelayResult<Json> to_json(const T& record) {
  return api::to_value(record);
}
// The answer that hands out a new secret (an invite code, an agent token, a link code),
// written from its wiped text like the sign-in answers.
template <class T>
RelayResult<Json> secret_json(const T& answer) {
  const auto text = api::secret_answer_text(answer);
  return tovrel::json::parse_or_discarded(text.view());
}
// {"id": id}.
RelayResult<Json> created(std::uint64_t id);

// The `team_limit` refusal of "members" while the limit is below 2 and of "items" while it
// is 0 (audited at most once per 10 seconds); nothing otherwise.
RelayStatus refuse_unused(Core& core, std::uint64_t now, std::string_view kind);

// "member:" and the member's id.
std::string actor(std::uint64_t member);

// GET "/v1/audit": entries after `after`, oldest first, at most `limit`.
RelayResult<Json> audit_list(Core& core, std::uint64_t after, std::uint64_t limit);
// GET "/v1/me".
RelayResult<Json> me(Core& core, const auth::Principal& caller);

}  // namespace tovrel_relay::server::admin
