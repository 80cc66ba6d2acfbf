/*
 * Lists the runs that wait for a decision and sends a decision on one of them. Both commands open
 * a member client from the settings, make one call and turn its reply into JSON or readable lines.
 * Errors pass up as `CliError`, and success is exit code 0.
 */
#include "relay/cli_team/decisions.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/shown_command.hpp"
#include "relay/cli_team/client.hpp"
#include "relay/cli_team/commands.hpp"
#include "relay/cli_team/output.hpp"
#include "relay/cli_team/reply.hpp"
#include "relay/records_api/approvals.hpp"
#include "relay/records_api/runs.hpp"

namespace tovrel_relay::cli::commands {
namespace {

using client::Client;
using client::Method;
using tovrel::json::Json;

// Free text from the relay goes through `clean`, which escapes control characters, so a run cannot
// move the cursor or forge extra lines in its block. The command is quoted as shell words instead.
void print_waiting(const api::ApprovalView& run) {
  output::line(fmt::format("run {}  agent {} of {}  asked {}  times out {}", run.run_id.value, clean(run.agent),
                           clean(run.member), fmt_time(run.created_at), fmt_time(run.expires_at)));
  output::line("  command:  " + tovrel::text::shell_words(run.command));
  output::line("  purpose:  " + clean(run.purpose));
  // A missing request is stated, while a missing working directory or flag list just leaves its
  // line out.
  output::line(run.user_request ? "  request:  " + clean(*run.user_request) : std::string("  request:  (none)"));
  if (run.cwd) output::line("  cwd:      " + clean(*run.cwd));
  for (const auto& item : run.items) {
    output::line(fmt::format("  item {}:  {} ({}, {})", item.id.value, clean(item.name), clean(item.collection),
                             clean(item.environment)));
  }
  if (!run.flags.empty()) output::line("  flags:    " + clean(fmt::format("{}", fmt::join(run.flags, ", "))));
  output::line("  note:     " + clean(run.note));
}

// The other statuses index the word table by their enum value, so the table must keep the enum's
// order.
std::string_view status_text(api::RunStatus status) {
  return status == api::RunStatus::timed_out ? "timed out" : api::kRunStatusWords[static_cast<std::size_t>(status)];
}

}  // namespace

std::expected<std::int32_t, CliError> pending(const settings::Settings& settings) {
  auto relay = Client::member(settings);
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto waiting = relay->ok<std::vector<api::ApprovalView>>(Method::Get, "/v1/approvals");
  if (!waiting) return std::unexpected(std::move(waiting.error()));
  // JSON mode returns here, so an empty list is printed as JSON and not as the sentence below.
  if (output::enabled()) {
    if (auto kept = print_json(*waiting); !kept) return std::unexpected(std::move(kept.error()));
    return 0;
  }
  if (waiting->empty()) output::line("No runs are waiting.");
  for (const auto& run : *waiting) print_waiting(run);
  return 0;
}

std::expected<std::int32_t, CliError> decide(const settings::Settings& settings, std::uint64_t run_id,
                                             const std::optional<std::string>& reason, std::string_view verb) {
  auto request = body(api::DecisionRequest{reason});
  if (!request) return std::unexpected(CliError::usage("Cannot encode the request."));
  auto relay = Client::member(settings);
  if (!relay) return std::unexpected(std::move(relay.error()));
  // The verb is the last path segment: run 7 with "deny" posts to /v1/approvals/7/deny.
  auto run = relay->call<api::RunView>(Method::Post, fmt::format("/v1/approvals/{}/{}", run_id, verb), *request,
                                       client::kCallLimit);
  if (!run) {
    // The relay explains that the key holder's host decides: the user's to act on.
    const bool on_host = run.error().api() && run.error().api()->code == "approve_on_host";
    // The conversion consumes the error, so its API code had to be looked at first.
    CliError failure = std::move(run.error()).into_cli();
    if (on_host) {
      failure.message = clean(failure.message);
      failure.exit_code = kExitUsage;
    }
    return std::unexpected(std::move(failure));
  }
  // A run without a code still gets the "code" key, as null, so readers of the JSON find the same
  // four keys each time.
  const Json answer{{"code", run->code ? Json(*run->code) : Json(nullptr)},
                    {"note", run->note},
                    {"run_id", run->run_id.value},
                    {"status", api::kRunStatusWords[static_cast<std::size_t>(run->status)]}};
  if (auto kept = output::result(answer); !kept) return std::unexpected(std::move(kept.error()));
  output::line(fmt::format("Run {}: {}. {}", run->run_id.value, status_text(run->status), clean(run->note)));
  return 0;
}

}  // namespace tovrel_relay::cli::commands
