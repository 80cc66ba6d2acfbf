/*
 * Maps the enum values that describe a run's course to fixed texts. Each lookup takes the enum's
 * number as an index into a constant table, so the tables must keep the order of the enums. The
 * views returned point to string literals and stay valid for the whole program.
 */
#include "broker/run/reason.hpp"

#include <array>

namespace tovrel::broker::run {

namespace {

struct Reason {
  std::string_view name;
  std::string_view headline;
};

// The row number is the enum value: number 10 gives "Production". A row put in the middle shifts
// the texts of the kinds after it. One row too many does not compile, but a missing row leaves the
// last kind with an empty name and headline.
constexpr std::array<Reason, route_diagnostics::kReasonKinds> kReasons = {{
    {"Other", "This request needs your approval."},
    {"MissingTask", "The agent didn't say what you asked it to do."},
    {"LowTaskMatch", "The bouncer brain wasn't sure this fits your task."},
    {"ModelUnavailable", "The bouncer brain is not running."},
    {"ModelTimeout", "The bouncer brain didn't answer in time."},
    {"HookFlags", "The command or task context needs your review."},
    {"HookUnverified", "The agent task could not be verified in the host transcript."},
    {"HookAmbiguous", "More than one agent session could be the source of this task."},
    {"NotProject", "This folder isn't a project."},
    {"AlwaysAsk", "This credential is marked Always ask."},
    {"Production", "Production credential."},
    {"ForeignHost", "This host isn't declared for this credential."},
    {"ForeignProject", "This credential belongs to another project."},
    {"MissingDeclaration", "This credential has no declaration."},
    {"UnfitAnswer", "Your earlier answer doesn't cover this run."},
    {"OneTimeCode", "This run needs a one-time code."},
    {"ModelUnsure", "The bouncer brain wasn't sure this run is safe."},
    {"AccessCheck", "This request didn't pass the access checks."},
    {"Connector", "This connector operation needs your approval."},
    {"BrowserFill", "The agent wants to fill a credential in your browser."},
    {"CloudAgent", "A cloud agent wants to use a credential. Its request is not verified."},
    {"ModelAllowed", "The bouncer gate allowed this run."},
    {"RememberedAnswer", "Your earlier answer covers this run."},
    {"RememberedPattern", "An approved pattern covers this run."},
}};

}  // namespace

// A number beyond the table makes `at` throw std::out_of_range instead of reading past the end.
std::string_view reason_name(ReasonKind kind) { return kReasons.at(static_cast<std::size_t>(kind)).name; }
std::string_view headline(ReasonKind kind) { return kReasons.at(static_cast<std::size_t>(kind)).headline; }

std::string_view route_name(RouteKind kind) {
  // Value 1 gives "Owner"; 6 or more throws.
  static constexpr std::array<std::string_view, 6> kNames = {"Bouncer", "Owner", "Answer", "Pattern", "Connector", "Refused"};
  return kNames.at(static_cast<std::size_t>(kind));
}

std::string_view long_name(vault::ActionKind kind) {
  // Indexed by the vault's numbering, which `stored_kind` relies on too: 0 is "reading", 3 the
  // irreversible actions.
  static constexpr std::array<std::string_view, 4> kNames = {"reading", "changes", "deploys",
                                                             "deleting or irreversible actions"};
  return kNames.at(static_cast<std::size_t>(kind));
}

}  // namespace tovrel::broker::run
