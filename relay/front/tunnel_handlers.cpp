/*
 * Routes a tunnel request either to the broker, which takes over the WebSocket connection, or
 * through the account service to a JSON answer.
 */
#include "relay/front/tunnel_handlers.hpp"

#include "relay/account_service/sign_in.hpp"
#include "relay/front/answers.hpp"
#include "relay/front/bodies.hpp"
#include "relay/front/principal.hpp"
#include "relay/front/services.hpp"
#include "relay/tunnel_broker/routes.hpp"

namespace tovrel_relay::server::http {

void handle_tunnel(hub::Hub& hub, account::Accounts* accounts, std::string_view method, std::string_view path,
                   plainhttp::Request request, std::uint64_t now) {
  auto endpoint = tunnel::route(method, path);
  const auto broker = hub.broker();
  if (endpoint && !broker) return respond_error(std::move(request), {"not_found", "No such path."});
  if (!endpoint) return respond_error(std::move(request), endpoint.error());
  // The two WebSocket paths branch off before the accounts check, so they are served even when no
  // account service is given.
  if (endpoint->tag == tunnel::TunnelEndpoint::NodeLink) {
    (void)broker->serve_node(std::move(request));
    return;
  }
  if (endpoint->tag == tunnel::TunnelEndpoint::Dial) {
    (void)broker->serve_dial(std::move(request), endpoint->id);
    return;
  }
  if (!accounts) return respond_error(std::move(request), service_unavailable());
  // Kept in a local because the token is used again after the body was read.
  const auto authorization = header_value(request, "Authorization");
  const auto token = auth::bearer(authorization);
  // This first check keeps a caller without a valid token from having its body read; its result is
  // otherwise dropped.
  if (auto caller = account::authenticate(*accounts, token, now); !caller) {
    return respond_error(std::move(request), caller.error());
  }
  // Any method but GET is read under the rules for POST, so a DELETE may bring a body too.
  auto body = read_body_max(request, method == "GET" ? method : "POST", kBodyLimit);
  if (!body) return respond_error(std::move(request), body.error());
  // The token may have expired or been revoked while the body arrived.
  const auto later = now_unix();
  // The account and device passed to dispatch come from this second check, not the first.
  auto caller = account::authenticate(*accounts, token, later);
  if (!caller) return respond_error(std::move(request), caller.error());
  auto answer = tunnel::dispatch(hub, *broker, {caller->account_id, caller->device_id}, *endpoint, *body, later);
  if (!answer) return respond_error(std::move(request), answer.error());
  respond_ok(std::move(request), *answer);
}

}  // namespace tovrel_relay::server::http
