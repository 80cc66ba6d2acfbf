// The run road of one agent command: the first checks under the vault lock, the command
// analysis, the remembered answers and patterns, the routing and the bouncer model, the
// owner question through the approval queue, the final checks under the vault lock, the
// secrets, the command, and the masked answer. Each stage has its file beside this one.
#include "broker/run/run.hpp"

#include "broker/run/road.hpp"

namespace tovrel::broker::run {

namespace {

// The whole road of one run: checks, routing, the owner when needed, and the run or the fill.
WireResponse decide_and_run(Road& road) {
  if (auto refused = first_checks(road)) return *refused;
  analyse(road);
  if (auto refused = admit(road)) return *refused;
  read_remembered(road);
  prepare_line(road, ask_model(road, route(road)));
  const Basis basis = Basis::of(road.checked, road.binding, road.admission);
  std::optional<approvals::Classification> classification;
  if (road.route_taken == Route::Owner) {
    if (auto ended = ask_owner(road, basis, classification)) return *ended;
  } else {
    road.log("allowed");
    finish_shadow(road, false, shadow::OwnerDecision::None);
  }
  return run_allowed(road, basis, classification);
}

}  // namespace

WireResponse run_inner(const decide::BrokerContext& context, const SecretText& caller, const RunRequest& request,
                       std::optional<CloudEvaluation> cloud, std::optional<CloudApproval>* approval) {
  Road road(context, caller, request);
  road.cloud = std::move(cloud);
  road.approval = approval;
  return decide_and_run(road);
}

std::expected<CloudApproval, agent::wire::WireError> evaluate_cloud(const decide::BrokerContext& context,
                                                                   std::int64_t agent_id, const CloudRun& run,
                                                                   CloudContext run_context) {
  RunRequest request;
  request.run.items = run.items;
  request.run.command = run.command;
  request.run.cwd = "/";
  request.run.purpose = run.purpose;
  request.run.user_request = run.user_request;
  std::optional<CloudApproval> approval;
  const SecretText no_token;
  auto answer = run_inner(context, no_token, request, CloudEvaluation{agent_id, std::move(run_context)}, &approval);
  if (answer.ok) {
    if (!approval) return std::unexpected(agent::wire::WireError{"broker_error", "The broker did not decide this cloud run."});
    return std::move(*approval);
  }
  if (answer.error) return std::unexpected(*answer.error);
  return std::unexpected(agent::wire::WireError{"broker_error", "The broker refused this cloud run."});
}

WireResponse fill_browser(const decide::BrokerContext& context, const SecretText& token,
                          const FillRunRequest& request, browser_fill::Fill& fill) {
  RunRequest run;
  run.run.items = request.items;
  run.run.codes = request.codes;
  run.run.command = request.command;
  run.run.cwd = request.cwd;
  run.run.purpose = request.purpose;
  run.run.user_request = request.user_request;
  run.host_session = request.host_session;
  Road road(context, token, run, &fill);
  return decide_and_run(road);
}

}  // namespace tovrel::broker::run
