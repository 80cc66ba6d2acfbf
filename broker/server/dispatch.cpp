/*
 * Turns one decoded request into an answer by choosing a handler from the kind of its action. The
 * version is checked first, and the chosen handler's answer is returned unchanged. Handlers get
 * the token from the request and do their own work with it, since nothing is authenticated here.
 * Operations::handle calls in directly for requests that need no operation record, and through
 * run_new for the action inside an envelope.
 */
#include "broker/server/dispatch.hpp"

#include "agent/wire_errors.hpp"
#include "broker/actions/access_requests.hpp"
#include "broker/actions/connector.hpp"
#include "broker/actions/credentials.hpp"
#include "broker/actions/list_access.hpp"
#include "broker/decide/wire_checks.hpp"
#include "broker/run/browser_fill.hpp"
#include "broker/run/prompts.hpp"
#include "broker/run/run.hpp"

namespace tovrel::broker::decide {
namespace {

namespace wire = agent::wire;
namespace vocab = agent::wire::vocabulary;

// Joins a copy of the action with the host session, because run_inner takes both as one value. The
// last two arguments are empty: this path brings no evaluation or approval of its own.
WireResponse dispatch_run(const BrokerContext& context, const wire::WireRequest& request, const wire::Run& action) {
  run::RunRequest run_request{action, request.host_session};
  return run::run_inner(context, request.token, run_request, std::nullopt, nullptr);
}

}  // namespace

WireResponse handle(const BrokerContext& context, const wire::WireRequest& request) {
  if (auto refusal = version_refusal(request)) return std::move(*refusal);
  const wire::Action& action = request.action;
  // Each case fixes the kind, which is why the get_if results are dereferenced without a null
  // check. A new kind needs its own case here, or it ends in the broker error at the bottom.
  switch (action.kind()) {
    case wire::Kind::Tracked:
    case wire::Kind::OperationStatus:
    case wire::Kind::CancelOperation:
      return vocab::refuse(vocab::kEnvelopeNeedsSocketServer);
    case wire::Kind::Run:
      return dispatch_run(context, request, *action.get_if<wire::Run>());
    case wire::Kind::Call:
      return call(context, request.token.view(), *action.get_if<wire::Call>());
    case wire::Kind::CaptureCredential:
      return capture_credential(context, request.token.view(), *action.get_if<wire::CaptureCredential>());
    case wire::Kind::AskOwnerForCredential:
      return ask_owner_for_credential(context, request.token.view(), *action.get_if<wire::AskOwnerForCredential>());
    case wire::Kind::UpdateCredential:
      return update_credential(context, request.token.view(), *action.get_if<wire::UpdateCredential>());
    case wire::Kind::DescribeCredential:
      return describe_credential(context, request.token.view(), *action.get_if<wire::DescribeCredential>());
    case wire::Kind::GenerateCredential:
      return generate_credential(context, request.token.view(), *action.get_if<wire::GenerateCredential>());
    case wire::Kind::SaveCredential:
      return save_credential(context, request.token.view(), *action.get_if<wire::SaveCredential>());
    case wire::Kind::RequestAccess:
      return request_access(context, request.token.view(), *action.get_if<wire::RequestAccess>());
    // Status and cancel share one function; its last argument is false for a plain look and true
    // to cancel.
    case wire::Kind::AccessRequestStatus:
      return access_request_status(context, request.token.view(),
                                   action.get_if<wire::AccessRequestStatus>()->request_id, false);
    case wire::Kind::CancelAccessRequest:
      return access_request_status(context, request.token.view(),
                                   action.get_if<wire::CancelAccessRequest>()->request_id, true);
    case wire::Kind::ListAccess:
      return list_access(context.vault, request.token.view());
    case wire::Kind::SubmitUserRequest:
      return prompts::submit(context, request.token.view(), request.host_session,
                             *action.get_if<wire::SubmitUserRequest>());
    case wire::Kind::FillInBrowser:
      return browser_fill::run(context, request.token, *action.get_if<wire::FillInBrowser>(), request.host_session);
  }
  // Reached only when the kind matches none of the cases above.
  return broker_error();
}

}  // namespace tovrel::broker::decide
