// Demo requests and the fixture bouncer: a request is decided against the sample rule and
// lands in the inbox with an alert; a waiting one can be approved once, bound to that exact
// request. Nothing is run and no credential is used.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "owner/model/desktop_model.hpp"

namespace tovrel::owner::model {

namespace {

// Outcome takes the message before the code, the reverse of the parameters here. The status Denied
// makes approve_once refuse the request as not pending.
Outcome deny(std::string_view code, std::string message) {
  return Outcome{std::move(message), std::string(code), false, Decision::Deny, RequestStatus::Denied};
}

// The bouncer's denial codes as literals, since an error's code outlives the outcome.
std::string_view denial_code(std::string_view code) {
  // Holds every code that decide() passes to deny(). A new denial needs its code here as well, or
  // approve_once reports it as plain "denied".
  static constexpr std::string_view kCodes[] = {"vault_locked", "agent_revoked",         "no_grant",
                                                "item_missing", "expired",               "usage_limit",
                                                "unsupported_operation", "explicit_denial", "destination_not_permitted"};
  for (std::string_view c : kCodes) {
    if (c == code) return c;
  }
  return "denied";
}

// An unknown id comes back as a view of the argument, so the caller has to copy it while the id is
// alive, as submit_request does.
std::string_view catalog_name(std::string_view id) {
  if (id == "reporting-agent") return "Reporting agent";
  if (id == "other-agent") return "Other agent";
  return id;
}

}  // namespace

// Judges a request without changing the model, so approve_once can run it again. The first failing
// test sets the reason, which makes the order part of the result: when the use limit is reached
// and the operation is wrong too, the code is "usage_limit".
Outcome DesktopModel::decide(const DemoRequest& request) const {
  if (locked_) return deny("vault_locked", "The vault is locked. The demo did not use a credential.");
  const Agent* connected = nullptr;
  const Agent* listed = nullptr;
  // The list may hold several records with one id. A connected one counts even if a revoked one
  // stands before it; "agent_revoked" is given only when records exist and none is connected.
  for (const auto& a : agents_) {
    if (a.id != request.agent_id) continue;
    if (!listed) listed = &a;
    if (!connected && a.connected) connected = &a;
  }
  if (!connected && listed) return deny("agent_revoked", "The agent is revoked. The demo did not use a credential.");
  if (!listed) return deny("no_grant", "There is no connected agent grant for this request.");
  if (!find(request.item_id)) return deny("item_missing", "The item is not in the vault.");
  // connected is not null from here on, since the cases without it have returned. The generation
  // ties the rule to the agent as it was at activation: a rule made at generation 1 grants nothing
  // at generation 2.
  if (!active_rule_ || active_rule_->first.status != "active" || active_rule_->first.agent_id != request.agent_id ||
      active_rule_->first.item_id != request.item_id || connected->generation != active_rule_->first.agent_generation) {
    return deny("no_grant", "There is no active grant for this agent and item.");
  }
  const ActiveRule& rule = active_rule_->first;
  if (clock_ms_ >= active_rule_->second) {
    return deny("expired", fmt::format("The sample rule expired at {}.", rule.expires_at));
  }
  // With a limit of 3, counts of 0, 1 and 2 pass and the fourth use is denied.
  if (rule.uses >= rule.use_limit) {
    return deny("usage_limit", fmt::format("The sample usage limit of {} is reached.", rule.use_limit));
  }
  if (request.operation != rule.operation) {
    return deny("unsupported_operation", "The operation is not the sample report operation.");
  }
  // Tested before the permitted destination, so a name in both places is denied.
  if (std::find(rule.denied_destinations.begin(), rule.denied_destinations.end(), request.destination) !=
      rule.denied_destinations.end()) {
    return deny("explicit_denial", "The rule blocks production. This denial cannot be approved.");
  }
  if (request.destination == rule.destination) {
    // Lower case makes "Unclear task" match too. One of the phrases anywhere in the purpose is
    // enough to make the request wait.
    const std::string purpose = text::to_lower(request.purpose);
    for (std::string_view words : {"unclear", "uncertain", "does not fit"}) {
      if (purpose.find(words) != std::string::npos) {
        return Outcome{"The task fit is unclear. The request waits for an owner decision.", "uncertain_task", true,
                       Decision::RequireApproval, RequestStatus::Pending};
      }
    }
    return Outcome{"The fixture bouncer permitted this normal request. The request did not need extra approval.",
                   "automatic_permit", false, Decision::Allow, RequestStatus::Completed};
  }
  return deny("destination_not_permitted", "The destination is not staging.");
}

// Charges one use to the rule. A request that does not fit the active rule is skipped in silence,
// so callers learn whether it is permitted from decide(), not from here.
void DesktopModel::consume_use(const DemoRequest& request) {
  const auto agent = std::find_if(agents_.begin(), agents_.end(),
                                  [&](const Agent& a) { return a.id == request.agent_id && a.connected; });
  if (agent == agents_.end() || !active_rule_) return;
  ActiveRule& rule = active_rule_->first;
  if (rule.status != "active" || rule.agent_id != agent->id || rule.item_id != request.item_id ||
      rule.agent_generation != agent->generation) {
    return;
  }
  // The count stops at its maximum instead of wrapping to 0. Remaining is derived from it and
  // never drops below 0: with a limit of 3, going from 2 uses to 3 leaves 0.
  rule.uses = saturating_add(rule.uses);
  rule.remaining = rule.use_limit > rule.uses ? rule.use_limit - rule.uses : 0;
}

// A denied request is still a successful result: it gets an id, enters the inbox with an alert and
// is returned. Only blank arguments are refused, before an id is taken.
DemoResult<DemoRequest> DesktopModel::submit_request(std::string_view agent, std::string_view item,
                                                     std::string_view destination, std::string_view operation,
                                                     std::string_view purpose) {
  for (std::string_view t : {agent, item, destination, operation, purpose}) {
    if (text::trim_white_space(t).empty()) {
      return refuse("invalid_request", "Agent, item, destination, operation, and purpose are required.");
    }
  }
  DemoRequest r;
  r.agent_id = std::string(agent);
  r.agent_name = std::string(catalog_name(agent));
  for (const auto& a : agents_) {
    if (a.id == agent) {
      r.agent_name = a.name;
      break;
    }
  }
  r.item_id = std::string(item);
  r.item_name = std::string(item);
  if (const Item* found = find(item)) {
    r.item_name = found->name;
    r.item_revision = found->revision;
  }
  std::optional<std::uint32_t> generation;
  for (const auto& a : agents_) {
    if (a.id == agent && a.connected) {
      generation = a.generation;
      break;
    }
  }
  r.id = next_id("req-", next_request_);
  r.destination = std::string(destination);
  r.operation = std::string(operation);
  r.purpose = std::string(purpose);
  // Seven fields joined by a bar; a missing revision or generation leaves its place empty. The
  // request id is not part of it, so two equal submissions share a digest while nothing else
  // changes.
  r.digest = fmt::format("{}|{}|{}|{}|{}|{}|{}", r.agent_id, r.item_id,
                         r.item_revision ? std::to_string(*r.item_revision) : std::string(), r.destination,
                         r.operation, r.purpose, generation ? std::to_string(*generation) : std::string());
  const Outcome outcome = decide(r);
  // The initial pair keeps the first verdict when approve_once overwrites decision and
  // reason_code.
  r.decision = r.initial_decision = outcome.decision;
  r.reason_code = r.initial_reason_code = outcome.reason_code;
  r.message = outcome.message;
  r.approvable = outcome.approvable;
  r.status = outcome.status;
  r.delivery_status = "attempted";
  r.epoch = epoch_;
  // A waiting request spends no use here; approve_once charges it later.
  if (r.decision == Decision::Allow) {
    consume_use(r);
    r.executed = true;
  }
  DemoAlert alert;
  alert.id = next_id("alert-", next_alert_);
  alert.request_id = r.id;
  alert.title = std::string(alert_title(r.decision, r.status));
  alert.message = r.message;
  alert.agent_id = r.agent_id;
  alert.agent_name = r.agent_name;
  alert.item_name = r.item_name;
  alert.destination = r.destination;
  alert.operation = r.operation;
  alert.delivery_status = "attempted";
  alert.delivery_message = r.status == RequestStatus::Pending
                               ? "A local demo notification was attempted. This is not proof that an owner saw it."
                               : "A local demo notification was attempted.";
  alert.decision = r.decision;
  alert.status = r.status;
  requests_.push_back(r);
  alerts_.push_back(std::move(alert));
  record("request", r.message);
  return r;
}

// With the sample rule in force and uses left, 0 is permitted, 1 waits because its purpose holds
// "unclear", and 2 is denied because production is on the denied list.
DemoResult<DemoRequest> DesktopModel::simulate(std::uint8_t scenario) {
  switch (scenario) {
    case 0: return submit_request(kReportingAgent, kReportingItem, "staging", "read_report", "weekly Project A report");
    case 1: return submit_request(kReportingAgent, kReportingItem, "staging", "read_report", "unclear task");
    case 2:
      return submit_request(kReportingAgent, kReportingItem, "production", "read_report", "weekly Project A report");
    default: return refuse("invalid_request", "Agent, item, destination, operation, and purpose are required.");
  }
}

// Refusals before the fresh decision leave the request as it was; a denial from that decision is
// written to the request and its alert. Without a digest the comparison is skipped.
DemoResult<DemoRequest> DesktopModel::approve_once(std::string_view request, std::optional<std::string_view> digest) {
  if (locked_) return refuse("vault_locked", "The vault is locked. Pending demo authority is not valid.");
  auto r = std::find_if(requests_.begin(), requests_.end(), [&](const DemoRequest& q) { return q.id == request; });
  if (r == requests_.end()) return refuse("not_found", "The request is not in the inbox.");
  if (r->status != RequestStatus::Pending) return refuse("not_pending", "The request does not wait for approval.");
  if (!r->approvable || r->decision != Decision::RequireApproval) {
    return refuse("not_approvable", "This decision cannot be approved.");
  }
  if (r->epoch != epoch_) return refuse("invalidated", "Pending demo authority is not valid after lock.");
  if (digest && *digest != r->digest) {
    return refuse("request_mismatch", "The approval is bound to one exact request. This digest does not match.");
  }
  // The rule may have expired or run out while the request waited. An unclear purpose still gives
  // RequireApproval here, which is what the owner is settling, so only Deny stops the approval.
  const Outcome now = decide(*r);
  if (now.decision == Decision::Deny) {
    r->status = RequestStatus::Denied;
    r->decision = Decision::Deny;
    r->reason_code = now.reason_code;
    r->message = now.message;
    r->approvable = false;
    sync_alert_with_request(r->id);
    return refuse(denial_code(now.reason_code), now.message);
  }
  r->approval_consumed = true;
  consume_use(*r);
  r->decision = Decision::Allow;
  r->reason_code = "owner_approved_once";
  // Leaving Pending makes the approval single: a second call gets "not_pending" and charges no
  // further use.
  r->status = RequestStatus::Completed;
  r->executed = true;
  r->approvable = false;
  r->message = "The owner approved this exact request once. The demo use is complete.";
  sync_alert_with_request(r->id);
  record("approve_once", "The owner approved this exact request once. The demo use is complete.");
  return *r;
}

}  // namespace tovrel::owner::model
