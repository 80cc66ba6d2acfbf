// Until the decision road is built, the broker answers every run with a plain refusal
// rather than running anything.
#include "broker/run.hpp"

namespace tovrel::broker::run {
namespace {

WireResponse not_available() {
  return WireResponse::failure("run_unavailable", "This broker cannot run commands yet. Nothing was run.");
}

}  // namespace

WireResponse run_inner(const decide::BrokerContext&, const SecretText&, const RunRequest&,
                       std::optional<CloudEvaluation>, std::optional<CloudApproval>) {
  return not_available();
}

WireResponse fill_browser(const decide::BrokerContext&, const SecretText&, const FillRunRequest&,
                          browser_fill::Fill&) {
  return not_available();
}

void log_decision(const vault::SharedVaultSlot&, std::span<const std::uint64_t>, decision_log::Line) {}

}  // namespace tovrel::broker::run
