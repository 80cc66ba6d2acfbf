/*
 * Answers the team calls that arrive without a bearer token. `dispatch_edge` picks a handler by
 * tag; the handler parses the body first, then finds the team through the code or the team id in
 * it, and passes the record to the joins, links or device service. The creation calls and the
 * connect challenge have no team yet and go to the hub itself. A failure at any step returns at
 * once as the error answer. `connect_retry_after` stands apart and works out how long a refused
 * connect caller should wait.
 */
#include "relay/front/edge.hpp"

#include "relay/device_sign_in/sign_in.hpp"
#include "relay/front/bodies.hpp"
#include "relay/front/principal.hpp"
#include "relay/front/services.hpp"
#include "relay/hub/team_sign_in.hpp"
#include "relay/joins/joins.hpp"
#include "relay/joins/links.hpp"
#include "relay/records_api/enrolment.hpp"
#include "relay/records_api/joins.hpp"
#include "relay/records_api/links.hpp"
#include "relay/records_api/team_creation.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::http {
namespace {

using E = Endpoint;
using error::RelayResult;
using secret::TokenKind;

constexpr std::uint64_t kBusyRetrySeconds = 3600;

// The open team that a code of `kind` names, or null.
CoreHandle team_of_code(hub::Hub& hub, std::string_view code, TokenKind kind) {
  // A malformed code, one of another kind and one that names no team all end as null, just like a
  // team the hub does not find, so callers cannot tell these cases apart. The test of `parsed`
  // must stay first, since the others dereference it.
  const auto parsed = secret::parse_token(code);
  if (!parsed || parsed->kind != kind || !parsed->team) return nullptr;
  return hub.team(*parsed->team);
}

RelayResult<tovrel::json::Json> join(const EdgeCall& call) {
  auto record = parse_body<api::JoinRequest>(call.body);
  if (!record) return tovrel::fail(record.error());
  const auto team = team_of_code(call.hub, record->code.view(), TokenKind::invite);
  // An unknown team and a code that `for_token` does not accept get the same answer, so the reply
  // does not reveal which teams exist.
  if (!team || !call.hub.for_token(record->code.view())) return tovrel::fail(joins::invite_invalid());
  return joins::join(*team, *record, call.now);
}

RelayResult<tovrel::json::Json> challenge(const EdgeCall& call) {
  auto record = parse_body<api::ChallengeRequest>(call.body);
  if (!record) return tovrel::fail(record.error());
  const auto team = call.hub.team(record->team_id);
  if (!team) return tovrel::fail(auth::unauthenticated());
  // The view points into the string held by `call`, so it is valid for the length of this call; an
  // absent host stays absent and does not become an empty one.
  const std::optional<std::string_view> host = call.host ? std::optional<std::string_view>(*call.host) : std::nullopt;
  return devices::challenge_for(hub::team_sign_in(*team), *record, host, call.now);
}

RelayResult<tovrel::json::Json> token(const EdgeCall& call) {
  auto record = parse_body<api::TokenRequest>(call.body);
  if (!record) return tovrel::fail(record.error());
  const auto team = call.hub.team(record->team_id);
  if (!team) return tovrel::fail(auth::unauthenticated());
  // The service returns finished JSON text, while every edge handler returns a document, so the
  // text is parsed again below.
  auto granted = devices::token(hub::team_sign_in(*team), *record, call.now);
  if (!granted) return tovrel::fail(granted.error());
  // The answer leaves as a document like every other; its text was written wiped.
  auto value = tovrel::json::parse_strict(granted->body.view());
  if (!value) return tovrel::fail("relay_error", "The answer cannot be written.");
  return std::move(*value);
}

RelayResult<tovrel::json::Json> request_link(const EdgeCall& call) {
  auto record = parse_body<api::LinkRequest>(call.body);
  if (!record) return tovrel::fail(record.error());
  // Only a link code passes; an invite code of the same team is refused as `unauthenticated`, like
  // a team that is not found.
  const auto team = team_of_code(call.hub, record->code.view(), TokenKind::link);
  if (!team) return tovrel::fail(auth::unauthenticated());
  return joins::link(*team, *record, call.now);
}

RelayResult<tovrel::json::Json> cancel_link(const EdgeCall& call) {
  auto record = parse_body<api::LinkCancel>(call.body);
  if (!record) return tovrel::fail(record.error());
  const auto team = team_of_code(call.hub, record->code.view(), TokenKind::link);
  if (!team) return tovrel::fail(auth::unauthenticated());
  return joins::link_cancel(*team, *record, call.now);
}

// The answer of both creations: the team, its first member and device; a connect team
// also says its kind.
RelayResult<tovrel::json::Json> created(const hub::CreatedTeam& team, std::optional<api::TeamKind> kind) {
  return http::to_value(api::TeamCreatedRef{team.team, team.member, std::nullopt, team.device, kind});
}

RelayResult<tovrel::json::Json> create_team(const EdgeCall& call) {
  auto record = parse_body<api::TeamCreate>(call.body);
  if (!record) return tovrel::fail(record.error());
  auto team = call.hub.create_team(*record, call.now);
  if (!team) return tovrel::fail(team.error());
  // Without a kind, the answer is that of an ordinary team; `create_connect_team` passes `connect`
  // here.
  return created(*team, std::nullopt);
}

RelayResult<tovrel::json::Json> create_connect_team(const EdgeCall& call) {
  auto record = parse_body<api::ConnectCreate>(call.body);
  if (!record) return tovrel::fail(record.error());
  // Callers without a verified prefix are all handed to the hub under the one name `unknown`.
  auto team = call.hub.create_connect_team(*record, call.client_prefix.value_or("unknown"), call.now);
  if (!team) return tovrel::fail(team.error());
  return created(*team, api::TeamKind::connect);
}

RelayResult<tovrel::json::Json> connect_challenge(const EdgeCall& call) {
  auto record = parse_body<api::ConnectChallenge>(call.body);
  if (!record) return tovrel::fail(record.error());
  auto value = call.hub.connect_challenge(record->public_key, call.now);
  if (!value) return tovrel::fail(value.error());
  return tovrel::json::Json(*value);
}

}  // namespace

RelayResult<tovrel::json::Json> dispatch_edge(const EdgeCall& call) {
  switch (call.tag) {
    case E::CreateTeam: return create_team(call);
    case E::CreateConnectTeam: return create_connect_team(call);
    case E::ConnectChallenge: return connect_challenge(call);
    case E::Join: return join(call);
    case E::AuthChallenge: return challenge(call);
    case E::AuthToken: return token(call);
    case E::RequestLink: return request_link(call);
    case E::CancelLink: return cancel_link(call);
    // Reached by a tag that is not an edge endpoint, such as `Me`; an edge endpoint added to the
    // routes needs its own case above.
    default: return tovrel::fail("relay_error", "This endpoint needs a bearer token.");
  }
}

std::uint64_t connect_retry_after(Endpoint::Tag tag, std::string_view code, std::string_view body, std::uint64_t now) {
  // From 1 to 60, never 0: at the exact start of a minute the whole next minute is waited.
  const auto to_next_minute = 60 - now % 60;
  if (tag == E::ConnectChallenge) return to_next_minute;
  // This stands before the busy check, so a recovery waits for the minute whatever the code. A
  // body that does not read as a record is no error here and falls through to the rules below.
  if (auto record = api::read_body<api::ConnectCreate>(body); record && record->recovery_nonce) return to_next_minute;
  if (code == "busy") return kBusyRetrySeconds;
  // Unix time has no leap seconds, so the remainder is the time since midnight UTC. At 23:59:30 it
  // is 86370, which leaves 30; at midnight itself the wait is a full 86400.
  return 86400 - now % 86400;
}

}  // namespace tovrel_relay::server::http
