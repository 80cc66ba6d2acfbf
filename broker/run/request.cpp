/*
 * Checks a run request against its limits, builds the label it is recorded under, and finds the
 * agent that asks. `validate` looks only at the request, while `label_of` and `Caller::agent` need
 * the open vault. The raw label text can hold secrets from the command line, so it goes through
 * `label_of` to be masked.
 */
#include "broker/run/request.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "broker/decide/decide.hpp"
#include "broker/run/cloud.hpp"
#include "common/text.hpp"
#include "vault/records_usage/usage_text.hpp"

namespace tovrel::broker::run {

namespace {

// A std::string can hold a NUL byte, but a C string, as exec takes it, ends there and the rest
// would be lost.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// An id in both lists appears once: items 1, 2 and codes 2, 3 give 1, 2, 3.
std::vector<std::uint64_t> all_items(const RunRequest& request) {
  std::vector<std::uint64_t> out = request.run.items;
  for (const auto id : request.run.codes) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::optional<std::string> validate(const RunRequest& request) {
  const auto& run = request.run;
  const std::set<std::uint64_t> items(run.items.begin(), run.items.end());
  const std::set<std::uint64_t> codes(run.codes.begin(), run.codes.end());
  const auto all = all_items(request);
  // A set smaller than its list shows a duplicate: items 5, 5 make a set of one and are refused.
  // The same id in `items` and in `codes` is allowed and counts once towards the limit.
  if (all.empty() || all.size() > kMaxRunItems || items.size() < run.items.size() || codes.size() < run.codes.size()) {
    return fmt::format("Name 1 to {} different items.", kMaxRunItems);
  }
  if (!run.codes.empty() && run.access_request_id) {
    return "Scoped access consent does not cover one-time codes. Submit a code run for owner approval.";
  }
  if (run.command.empty() || run.command.size() > kMaxArguments) {
    return fmt::format("The command must have 1 to {} arguments.", kMaxArguments);
  }
  // front() needs the check above, which has refused an empty command.
  const auto& program = run.command.front();
  // A size limit says that it is one, and which: the owner and the agent read who refused.
  if (std::any_of(run.command.begin(), run.command.end(), [](const std::string& a) { return a.size() > kMaxArgumentBytes; })) {
    return fmt::format("A command argument is longer than {} bytes, Tovrel's limit for one argument. Nothing ran.",
                       kMaxArgumentBytes);
  }
  const bool bad_argument =
      std::any_of(run.command.begin(), run.command.end(), [](const std::string& a) { return has_nul(a); });
  if (program.empty() || program.starts_with("-") || bad_argument) {
    return "A command argument is empty, too long, or has a NUL byte, or the program name starts with -.";
  }
  // The limit counts the trimmed text: 500 bytes with spaces around them pass, and a purpose of
  // white space alone is refused.
  const auto purpose = text::trim_white_space(run.purpose);
  if (purpose.empty() || purpose.size() > kMaxPurposeBytes) {
    return fmt::format("State the purpose in 1 to {} bytes.", kMaxPurposeBytes);
  }
  // Only the form is checked here; whether the directory exists is not looked at.
  if (run.cwd.empty() || run.cwd.front() != '/' || has_nul(run.cwd)) {
    return "The working directory must be an absolute path.";
  }
  // A request without a PATH passes; a given one may have up to 4096 bytes.
  if (run.path && (run.path->size() > kMaxPathBytes || has_nul(*run.path))) return "The PATH value is not valid.";
  return std::nullopt;
}

// Arguments are joined without quoting, so "a b" and "a", "b" look the same. The text is for
// display and cannot be split back into the command.
std::string label_text(const RunRequest& request) { return "run " + fmt::format("{}", fmt::join(request.run.command, " ")); }

std::string label_of(const RunRequest& request, vault::Vault& vault, std::string_view label) {
  const auto ids = all_items(request);
  std::vector<std::int64_t> signed_ids;
  for (const auto id : ids) signed_ids.push_back(static_cast<std::int64_t>(id));
  auto values = vault.secret_values(signed_ids);
  // Without the values nothing can be masked, so a fixed text replaces the whole command.
  if (!values) return "run ...";
  // The mask owns the values and wipes them when it goes.
  const vault::usage::CommandMask mask(std::move(*values));
  return mask.summary(label, kLabelBytes);
}

std::expected<vault::agents::AgentSummary, WireResponse> Caller::agent(vault::Vault& vault,
                                                                       std::string_view label) const {
  // A missing token is passed on as an empty text, and `authenticate` decides on the reply.
  if (const auto* by_token = std::get_if<AgentToken>(&who)) {
    return decide::authenticate(vault, by_token->token ? by_token->token->view() : std::string_view(), label);
  }
  const auto& cloud = std::get<CloudAgent>(who);
  // Records a refused cloud agent as a Deny entry; the id stays unset when the agent is unknown.
  const auto write = [&](std::optional<std::int64_t> id, std::string name, std::string reason) {
    vault::agents::NewActivity activity;
    activity.agent_id = id;
    activity.agent_name = std::move(name);
    activity.operation = std::string(label);
    activity.decision = vault::agents::ActivityDecision::Deny;
    activity.reason = std::move(reason);
    (void)vault.record_activity_for_items(activity, {});  // the refusal stands either way
  };
  auto summary = cloud_agent_summary(vault, cloud.agent_id);
  // Two levels of result: an error here means the vault could not be read, and no entry is
  // written; an empty value below means there is no such agent.
  if (!summary) return std::unexpected(WireResponse::failure("broker_error", "The broker cannot read the vault."));
  if (!*summary) {
    write(std::nullopt, "Unknown cloud agent", "The cloud agent is revoked or not in this vault.");
    return std::unexpected(WireResponse::failure(
        "unauthenticated", "This cloud agent is revoked, or it belongs to another vault than the one open now."));
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number when cast to
  // unsigned, so it becomes 0.
  const std::uint64_t now =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  // The expiry second itself counts as expired: with an expiry of 1000, 999 passes and 1000 is
  // refused.
  if (now >= (*summary)->token_expires_at) {
    write(static_cast<std::int64_t>((*summary)->id), (*summary)->name,
          "The token of the remote agent expired. Connect the agent again: give it the MCP address of Bouncer > Agents.");
    return std::unexpected(WireResponse::failure(
        "token_expired", "The token of this cloud agent expired. Ask the owner to add the agent again in Tovrel."));
  }
  return std::move(**summary);
}

}  // namespace tovrel::broker::run
