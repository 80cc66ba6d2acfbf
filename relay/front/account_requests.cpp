/*
 * Serves the account routes: the path is matched first, and everything else depends on what it
 * matched. Peer and group paths go to their own handlers, which match the rest of the path and
 * authenticate by themselves. Edge routes run without a caller, while the remaining routes
 * authenticate the bearer token, read the body and dispatch. Each step that fails moves the
 * request into an error answer and returns at once, so a request gets one answer and must not be
 * used after it.
 */
#include "relay/front/account_requests.hpp"

#include "relay/account_service/edge.hpp"
#include "relay/account_service/sign_in.hpp"
#include "relay/front/answers.hpp"
#include "relay/front/bodies.hpp"
#include "relay/front/principal.hpp"
#include "relay/group/groups.hpp"
#include "relay/peers/peers.hpp"

namespace tovrel_relay::server::http {
namespace {

constexpr std::uint64_t kRetrySeconds = 3600;

// Sends the failure envelope with a Retry-After of its own. Because that header is passed as an
// extra, respond_json_with leaves out the 2 seconds it would otherwise put on a 503.
void respond_retry(Request request, const error::RelayError& error, std::uint64_t seconds) {
  std::vector<Header> extra;
  if (auto header = Header::from_bytes("Retry-After", std::to_string(seconds))) extra.push_back(*header);
  const auto status = static_cast<StatusCode>(error::status_of(error.code));
  respond_json_with(std::move(request), status, failure_envelope(error), false, std::move(extra));
}

// With retry unset the answer is the ordinary error, so a 503 still gets the short default wait.
// With it set the client is told 3600 seconds.
void respond_refused(Request request, const error::RelayError& error, bool retry) {
  if (!retry) return respond_error(std::move(request), error);
  respond_retry(std::move(request), error, kRetrySeconds);
}

// The body of every account route but the reads; a DELETE carries its signed entry too.
error::RelayResult<std::string> account_body(Request& request, std::string_view method) {
  // read_body_max reads a body only for PUT and POST, so every method but GET is passed as "POST".
  // Handing over "DELETE" unchanged would give an empty string and lose the signed entry.
  return read_body_max(request, method == "GET" ? method : "POST", kBodyLimit);
}

// A peer endpoint: its own route and method checks, then the caller, then one call of the
// device's allowance before the handler.
void handle_peers(account::Accounts& accounts, std::string_view method, std::string_view path, Request request,
                  std::uint64_t now) {
  // The peer router sees the path without its first two segments. The path must have at least that
  // many, since subspan past the end is undefined, so call this only for a path that
  // account::route has matched.
  const auto segments = account::path_segments(path);
  auto matched = peers::route(method, std::span(segments).subspan(2));
  if (!matched) return respond_error(std::move(request), matched.error());
  auto caller = account::authenticate(accounts, auth::bearer(header_value(request, "Authorization")), now);
  if (!caller) return respond_error(std::move(request), caller.error());
  auto body = account_body(request, method);
  if (!body) return respond_error(std::move(request), body.error());
  // Reads draw on read_calls and other endpoints on share_calls, both keyed by the device. The
  // call is taken after the body was read, so a request refused for its token or body costs the
  // device nothing.
  auto& calls = peers::is_read(matched->endpoint) ? accounts.read_calls() : accounts.share_calls();
  if (auto taken = calls.take(caller->device_id, now); !taken) {
    return respond_retry(std::move(request), taken.error().error, taken.error().wait);
  }
  auto answer = peers::dispatch(accounts, *caller, *matched, *body, now);
  if (!answer) return respond_error(std::move(request), answer.error());
  respond_ok(std::move(request), *answer);
}

// A group endpoint: its own route and method checks, then the caller and the handler.
void handle_group(account::Accounts& accounts, std::string_view method, std::string_view path, Request request,
                  std::uint64_t now) {
  // One segment more is dropped here than for peers. No call allowance is taken in this handler,
  // and the group service gets the account's id, not the whole caller.
  const auto segments = account::path_segments(path);
  auto matched = group::route(method, std::span(segments).subspan(3));
  if (!matched) return respond_error(std::move(request), matched.error());
  auto caller = account::authenticate(accounts, auth::bearer(header_value(request, "Authorization")), now);
  if (!caller) return respond_error(std::move(request), caller.error());
  auto body = account_body(request, method);
  if (!body) return respond_error(std::move(request), body.error());
  auto answer = group::dispatch(accounts, caller->account_id, *matched, *body, now);
  if (!answer) return respond_error(std::move(request), answer.error());
  respond_ok(std::move(request), *answer);
}

}  // namespace

void handle_account(account::Accounts& accounts, std::string_view method, std::string_view path, Request request,
                    const std::optional<std::string>& network, std::uint64_t now) {
  auto matched = account::route(method, path);
  if (!matched) return respond_error(std::move(request), matched.error());
  if (matched->endpoint == account::AccountEndpoint::peers) {
    return handle_peers(accounts, method, path, std::move(request), now);
  }
  if (matched->endpoint == account::AccountEndpoint::group) {
    return handle_group(accounts, method, path, std::move(request), now);
  }
  const auto authorization = header_value(request, "Authorization");

  if (matched->access == account::Access::edge) {
    // The mere presence of the header is refused, whatever it holds, and before the body is read.
    if (authorization) {
      return respond_error(std::move(request), {"invalid_request", "An edge route of Tovrel Connect takes no "
                                                                   "Authorization."});
    }
    auto body = account_body(request, method);
    if (!body) return respond_error(std::move(request), body.error());
    // Only creation and recovery pass the network on. For other edge endpoints prefix stays empty
    // even when the network is known. It is a view into the caller's string, not a copy.
    const bool counted = matched->endpoint == account::AccountEndpoint::create ||
                         matched->endpoint == account::AccountEndpoint::recover;
    std::optional<std::string_view> prefix;
    if (counted && network) prefix = *network;
    auto answer = account::dispatch_edge(accounts, matched->endpoint, *body, now, prefix);
    if (!answer) {
      const auto& code = answer.error().code;
      // rate_limited gets the hour's wait on any edge endpoint, but busy gets it only on creation.
      // A busy recovery goes through respond_error and, as a 503, says 2 seconds.
      const bool retry = code == "rate_limited" || (code == "busy" && matched->endpoint == account::AccountEndpoint::create);
      return respond_refused(std::move(request), answer.error(), retry);
    }
    // A token's answer was written wiped; it leaves as a document like every other.
    if (answer->secret_body) {
      // respond_ok needs a Json value to place under "result", so the text is parsed back. If that
      // fails, the client gets a fixed message that holds nothing of the text.
      auto value = tovrel::json::parse_strict(answer->secret_body->view());
      if (!value) return respond_error(std::move(request), {"relay_error", "The answer cannot be written."});
      return respond_ok(std::move(request), std::move(*value));
    }
    return respond_ok(std::move(request), answer->value);
  }

  const auto token = auth::bearer(authorization);
  auto caller = account::authenticate(accounts, token, now);
  if (!caller) return respond_error(std::move(request), caller.error());
  // The body is read only once the caller is known, so a request with a refused token never gets
  // its body buffered here.
  auto body = account_body(request, method);
  if (!body) return respond_error(std::move(request), body.error());
  auto answer = account::dispatch(accounts, *caller, *matched, *body, now);
  if (!answer) return respond_error(std::move(request), answer.error());
  respond_ok(std::move(request), *answer);
}

}  // namespace tovrel_relay::server::http
