#include "relay/front/account_requests.hpp"

#include "relay/account/edge.hpp"
#include "relay/account/sign_in.hpp"
#include "relay/front/answers.hpp"
#include "relay/front/bodies.hpp"
#include "relay/front/principal.hpp"

namespace tovrel_relay::server::http {
namespace {

constexpr std::uint64_t kRetrySeconds = 3600;

void respond_refused(Request request, const error::RelayError& error, bool retry) {
  if (!retry) return respond_error(std::move(request), error);
  std::vector<Header> extra;
  if (auto header = Header::from_bytes("Retry-After", std::to_string(kRetrySeconds))) extra.push_back(*header);
  const auto status = static_cast<StatusCode>(error::status_of(error.code));
  respond_json_with(std::move(request), status, failure_envelope(error), false, std::move(extra));
}

// The body of every account route but the reads; a DELETE carries its signed entry too.
error::RelayResult<std::string> account_body(Request& request, std::string_view method) {
  return read_body_max(request, method == "GET" ? method : "POST", kBodyLimit);
}

}  // namespace

void handle_account(account::Accounts& accounts, std::string_view method, std::string_view path, Request request,
                    std::uint64_t now) {
  auto matched = account::route(method, path);
  if (!matched) return respond_error(std::move(request), matched.error());
  const auto authorization = header_value(request, "Authorization");

  if (matched->access == account::Access::edge) {
    if (authorization) {
      return respond_error(std::move(request), {"invalid_request", "An edge route of Tovrel Connect takes no "
                                                                   "Authorization."});
    }
    auto body = account_body(request, method);
    if (!body) return respond_error(std::move(request), body.error());
    auto answer = account::dispatch_edge(accounts, matched->endpoint, *body, now);
    if (!answer) {
      const auto& code = answer.error().code;
      const bool retry = code == "rate_limited" || (code == "busy" && matched->endpoint == account::AccountEndpoint::create);
      return respond_refused(std::move(request), answer.error(), retry);
    }
    // A token's answer was written wiped; it leaves as a document like every other.
    if (answer->secret_body) return respond_ok(std::move(request), Json::parse(answer->secret_body->view()));
    return respond_ok(std::move(request), answer->value);
  }

  const auto token = auth::bearer(authorization);
  auto caller = account::authenticate(accounts, token, now);
  if (!caller) return respond_error(std::move(request), caller.error());
  auto body = account_body(request, method);
  if (!body) return respond_error(std::move(request), body.error());
  auto answer = account::dispatch(accounts, *caller, *matched, *body, now);
  if (!answer) return respond_error(std::move(request), answer.error());
  respond_ok(std::move(request), *answer);
}

}  // namespace tovrel_relay::server::http
