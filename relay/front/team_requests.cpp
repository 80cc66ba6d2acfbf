/*
 * Answers a relay request whose origin, path, time and failure key are already derived, by one of
 * three routes: proxied session requests, token-less edge endpoints, and team endpoints. The team
 * route finds the team and principal from the bearer token, takes the team's window and, for agent
 * paths, a slot, then hands sync requests on unread. Other requests have their body read, PUT and
 * POST are authenticated a second time, and the result goes to MCP or to the dispatch table. The
 * request is moved into whichever call answers it, so each branch must return once it has handed
 * the request on.
 */
#include "relay/front/team_requests.hpp"

#include <optional>

#include "relay/admin/agents.hpp"
#include "relay/front/answers.hpp"
#include "relay/front/auth.hpp"
#include "relay/front/bodies.hpp"
#include "relay/front/client_prefix.hpp"
#include "relay/front/dispatch.hpp"
#include "relay/front/edge.hpp"
#include "relay/front/modes.hpp"
#include "relay/front/run_caller.hpp"
#include "relay/front/services.hpp"
#include "relay/front/sync_requests.hpp"
#include "relay/mcp/mcp.hpp"
#include "relay/oauth/connections.hpp"
#include "relay/proxy_swap/proxy.hpp"
#include "relay/push/push.hpp"
#include "relay/runs/run_tables.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::http {
namespace {

using plainhttp::Request;

// The result is a view, not a copy. handle_team turns it into a string because it needs the token
// again after the body was read.
std::optional<std::string_view> bearer_of(const Request& request) {
  return auth::bearer(plainhttp::header_value(request.headers(), "Authorization"));
}

// Answers with the error's own status and a Retry-After in whole seconds, so 30 is sent as "30".
// If the header cannot be built, the answer still goes out without it.
void respond_retry(Request request, const error::RelayError& error, std::uint64_t seconds) {
  const auto status = static_cast<std::uint16_t>(error::status_of(error.code));
  std::vector<plainhttp::Header> extra;
  if (auto header = plainhttp::Header::from_bytes("Retry-After", std::to_string(seconds))) extra.push_back(*header);
  respond_json_with(std::move(request), status, failure_envelope(error), false, std::move(extra));
}

// The MCP endpoint's view of the calling agent: reloaded by every tool, its access read as
// GET "/v1/access" reads it, and its runs requested as POST "/v1/runs" requests them.
mcp::Agent mcp_agent(Core& core, const auth::AgentAuth& agent) {
  // The callbacks hold the agent by value but the core by reference, so the result must not
  // outlive the team. respond_mcp keeps to this by passing it straight into mcp::handle.
  return mcp::Agent{
      ids::AgentId(agent.id),
      [id = agent.id](tovrel::sql::Connection& conn, std::uint64_t now) -> error::RelayStatus {
        // Only success or failure is taken from the reload; the fresh row is dropped, and the
        // other callbacks keep working from the agent captured at the start.
        auto live = auth::agent_by_id(conn, id, now);
        if (!live) return tovrel::fail(live.error());
        return {};
      },
      [&core, agent]() { return admin::access_view(core, agent); },
      [agent](std::uint64_t now) { return run_caller(agent, now); }};
}

// Checks run from cheap to costly: the Origin header, the kind of principal, the agent's
// registered origin, and only then the MCP message itself.
void respond_mcp(const RequestContext& context, const CoreHandle& team, const std::optional<auth::Principal>& principal,
                 std::string_view body, Request request) {
  // A request without an Origin header passes, since clients other than browsers commonly send
  // none.
  if (auto browser = plainhttp::header_value(request.headers(), "Origin")) {
    // Trailing slashes are cut from the header's value only, so context.origin must itself end
    // without one or nothing would ever match.
    auto given = *browser;
    while (given.ends_with('/')) given.remove_suffix(1);
    if (given != context.origin) {
      return respond_error(std::move(request), {"forbidden", "The Origin header is not the origin of this relay."});
    }
  }
  // A valid token of another kind, such as a member's, is answered as unauthenticated here, not as
  // forbidden. The true argument says that a token was presented, as token.has_value() does in
  // handle_team.
  if (!auth::agent_of(principal)) {
    return respond_auth_error(context.hub->config(), context.listener.scope, Endpoint(Endpoint::Mcp),
                              std::move(request), auth::unauthenticated(), true, context.origin);
  }
  const auto& agent = *auth::agent_of(principal);
  // An agent connected by OAuth is used only at the origin its client registered at.
  auto connected_at = oauth::agent_origin(*context.hub, *team, agent.id);
  // Two layers are told apart: an outer error means the lookup failed and ends the request, while
  // an empty inner value means no origin is recorded and leaves the agent unrestricted.
  if (!connected_at) return respond_error(std::move(request), connected_at.error());
  if (*connected_at && **connected_at != context.origin) {
    return respond_auth_error(context.hub->config(), context.listener.scope, Endpoint(Endpoint::Mcp),
                              std::move(request), auth::unauthenticated(), true, context.origin);
  }
  const auto answer = mcp::handle(*team, mcp_agent(*team, agent), body);
  // No answer means the message calls for none, as with a JSON-RPC notification, so the reply is
  // 202 with an empty body of length 0.
  if (!answer) {
    plainhttp::Response response(202, {}, std::make_unique<plainhttp::MemoryReader>(std::string()), 0);
    if (auto header = plainhttp::Header::from_bytes("Cache-Control", "no-store")) response.add_header(std::move(*header));
    (void)request.respond(std::move(response));
    return;
  }
  respond_json_with(std::move(request), 200, *answer, false, {});
}

// Records a failed token and writes its refusal row.
void count_failure(const RequestContext& context, std::string_view kind, std::string_view code,
                   Core* team) {
  // The failure is counted against the client's key whether or not a team is known. Only the place
  // of the audit row differs: the team's own record, or the directory's when the token led to no
  // team.
  context.listener.record_failure(context.key, context.now);
  const Json detail{{"code", code}, {"path_kind", kind}};
  if (team) {
    team->outside_refusal(context.now, "token", "auth_failed", detail);
    return;
  }
  auto& directory = context.hub->directory();
  directory.audit().refusal(*directory.store(), context.now, "token", "auth_failed", detail);
}

// Picks the endpoints whose handler gets the clock as read after the body arrived. If a request
// starts at 100 and its body is complete at 130, PostQuestion is dispatched with 130 and an
// endpoint outside this list with 100.
bool takes_second_reading(Endpoint::Tag tag) {
  switch (tag) {
    case Endpoint::PostQuestion: case Endpoint::PostAnswer: case Endpoint::SettleQuestion: case Endpoint::PutPushToken:
    case Endpoint::PutPushHandle: case Endpoint::PutFeed: case Endpoint::PostAction: case Endpoint::SettleAction:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view path_kind(const Endpoint& endpoint) {
  switch (endpoint.tag) {
    case Endpoint::Access: case Endpoint::RequestRun: case Endpoint::GetRun: case Endpoint::EndRun: return "agent";
    case Endpoint::Mcp: return "mcp";
    default: return "v1";
  }
}

// A session that is not found is counted as a failure but still goes on to the proxy, which gives
// the answer. Only a session recorded under another origin is turned away here.
void handle_proxied(const RequestContext& context, Request request) {
  if (!context.listener.proxy) return respond_error(std::move(request), hosted_retired());
  // Skips a three-character prefix and takes the text up to the next slash, or all of the rest if
  // there is none: "abc/v1" after the prefix gives "abc". The path must hold at least three
  // characters, or substr throws.
  std::string_view token = std::string_view(context.path).substr(3);
  token = token.substr(0, token.find('/'));
  const auto parsed = secret::parse_token(token);
  const CoreHandle team = parsed && parsed->team ? context.hub->team(*parsed->team) : nullptr;
  const bool known = team && parsed->kind == secret::TokenKind::session &&
                     approvals::tables(*team).sessions.find(token, context.now);
  if (!known) context.listener.record_failure(context.key, context.now);
  // A team is set only when the token parsed, so parsed needs no check of its own here.
  if (team && parsed->kind == secret::TokenKind::session) {
    // A session made under another public origin is not this request's to use.
    if (auto origin = approvals::tables(*team).sessions.origin_of(token); origin && *origin != context.origin) {
      return context.listener.proxy->refuse_unknown_session(std::move(request), context.now);
    }
  }
  // Without a team there is nobody whose slots could be charged, so the proxy answers without one.
  if (!team) return context.listener.proxy->handle(std::move(request), context.now);
  // The guard lives to the end of the function, so the slot stays taken for as long as the proxy
  // works on the request.
  const auto slot = TeamSlotGuard::take(team, context.now, true);
  if (!slot) return respond_busy(std::move(request));
  context.listener.proxy->handle(std::move(request), context.now);
}

void handle_edge(const RequestContext& context, const Endpoint& endpoint, Request request) {
  // These endpoints take no token, and a request that brings one is refused before its body is
  // read.
  if (bearer_of(request)) return respond_error(std::move(request), auth::unauthenticated());
  auto body = read_body_max(request, context.method, kBodyLimit);
  if (!body) return respond_error(std::move(request), body.error());
  // A client prefix counts only when the edge proxy signed it under the relay's edge secret.
  std::optional<std::string> prefix;
  const auto& edge_secret = context.hub->config().edge_secret;
  if (endpoint.tag == Endpoint::CreateConnectTeam && edge_secret) {
    prefix = tovrel_relay::connect::verified_prefix(edge_secret->bytes(), header_value(request, "X-Tovrel-Client-Prefix"),
                                                    header_value(request, "X-Tovrel-Client-Prefix-Mac"));
  }
  std::optional<std::string> host;
  // Read for AuthChallenge alone; for the other endpoints the service sees no host.
  if (endpoint.tag == Endpoint::AuthChallenge) host = header_value(request, "Host");
  auto value = dispatch_edge({*context.hub, endpoint.tag, *body, std::move(prefix), std::move(host), context.now});
  if (value) return respond_ok(std::move(request), *value);
  const auto& code = value.error().code;
  const bool connect = endpoint.tag == Endpoint::CreateConnectTeam || endpoint.tag == Endpoint::ConnectChallenge;
  // Only these two refusals of the connect endpoints carry a waiting time, which is worked out
  // from the endpoint, the code and the body.
  if (connect && (code == "rate_limited" || code == "busy")) {
    return respond_retry(std::move(request), value.error(),
                         connect_retry_after(endpoint.tag, code, *body, context.now));
  }
  respond_error(std::move(request), value.error());
}

void handle_team(const RequestContext& context, const Route& route, Request request) {
  const Endpoint& endpoint = route.endpoint;
  const std::string_view kind = path_kind(endpoint);
  // A feed upload with an unacceptable length is refused first, before the token is looked up and
  // before any of the body is read.
  if (endpoint.tag == Endpoint::PutFeed) {
    if (auto length = feed_length(request); !length) return respond_error(std::move(request), length.error());
  }
  const auto bearer = bearer_of(request);
  const std::optional<std::string> token = bearer ? std::optional<std::string>(*bearer) : std::nullopt;
  // A missing token and one that leads to no team both end as a null team, and both count as a
  // failure.
  CoreHandle team = token ? context.hub->for_token(*token) : nullptr;
  if (!team) {
    count_failure(context, kind, "unauthenticated", nullptr);
    return respond_auth_error(context.hub->config(), context.listener.scope, endpoint, std::move(request),
                              auth::unauthenticated(), token.has_value(), context.origin);
  }
  auto principal = authenticate(*team, route.need, token, context.now);
  if (!principal) {
    const auto& code = principal.error().code;
    // Only an expired or unknown token counts as a failed attempt. A principal refused for another
    // reason, such as lacking what the route needs, is answered without being counted.
    if (code == "token_expired" || code == "unauthenticated") count_failure(context, kind, code, team.get());
    return respond_auth_error(context.hub->config(), context.listener.scope, endpoint, std::move(request),
                              principal.error(), true, context.origin);
  }
  if (team->kind() == TeamKind::account) {
    if (auto allowed = vault_store_allows(endpoint.tag); !allowed) {
      return respond_error(std::move(request), allowed.error());
    }
  }
  // Taken only after authentication, so requests with a bad token do not use up the team's window.
  if (auto window = team->take_request(context.now); !window) {
    return respond_retry(std::move(request), window.error().error, window.error().retry_after);
  }
  // Held until the answer is written.
  const bool agent = is_agent_path(context.path);
  const auto slot = agent ? TeamSlotGuard::take(team, context.now, true) : std::nullopt;
  // An empty guard has two meanings: no slot is needed, or none was free. Only the second is busy,
  // hence the test of both values.
  if (agent && !slot) return respond_busy(std::move(request));
  // Must come before the body is read, because sync streams its bodies. The token goes along so
  // that an upload can be authenticated again later.
  if (is_sync(endpoint.tag)) return respond_sync(context, team, route, token, *principal, std::move(request));

  auto body = read_body_max(request, context.method, endpoint.tag == Endpoint::PutFeed ? kFeedBodyLimit : kBodyLimit);
  if (!body) return respond_error(std::move(request), body.error());
  // The principal may have been revoked or expired while the body arrived.
  const std::uint64_t later = now_unix();
  // Other methods go on with the principal of the first check. For PUT and POST the second
  // principal replaces the first, so dispatch works with the current standing.
  if (context.method == "PUT" || context.method == "POST") {
    auto again = authenticate(*team, route.need, token, later);
    if (!again) {
      return respond_auth_error(context.hub->config(), context.listener.scope, endpoint, std::move(request),
                                again.error(), true, context.origin);
    }
    principal = std::move(again);
  }
  if (endpoint.tag == Endpoint::Mcp) return respond_mcp(context, team, *principal, *body, std::move(request));

  // The summary travels to the push gateway only, so it is read only in that mode.
  std::optional<std::string> push_summary;
  if (endpoint.tag == Endpoint::PostQuestion && push::Push::of(team->config())->mode() == push::Mode::gateway) {
    auto summary = push::checked_summary(plainhttp::header_value(request.headers(), "X-Tovrel-Push-Summary"));
    if (!summary) return respond_error(std::move(request), summary.error());
    push_summary = std::move(*summary);
  }
  auto value = dispatch({*team, endpoint, *principal, context.query, *body, push_summary, context.may_wait,
                         takes_second_reading(endpoint.tag) ? later : context.now});
  if (!value) return respond_error(std::move(request), value.error());
  respond_ok(std::move(request), *value);
}

}  // namespace tovrel_relay::server::http
