// The fixture interpreter of the demo's sample rule: it recognises four sample texts
// exactly (after collapsing white space) and refuses everything else. It never guesses
// meaning that the text does not state.
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "owner/model/desktop_model.hpp"

namespace tovrel::owner::model {

namespace {

constexpr std::string_view kInterpreter = "fixture-interpreter-v1";
// This text is shown and stored in the rule, while expiry is tested against kRuleExpiryMs. Both
// must name the same instant and change together, along with the date written out in
// interpret_rule().
constexpr std::string_view kExpiresAt = "2026-09-18T23:59:59-04:00";
constexpr std::string_view kTimeZone = "America/New_York";

// The samples are compared for equality with normalized input, so they must hold single spaces and
// none at the ends, or no input could match them. Case and punctuation count.
constexpr std::string_view kSupported =
    "My reporting agent can use this credential for Project A, against staging, until Friday. Never use it for "
    "production. Ask me if the request does not fit the task.";
constexpr std::string_view kAmbiguous = "Let the agent use the credential until Friday.";
constexpr std::string_view kConflicting =
    "My reporting agent can use this credential for Project A against staging and production. Never use it for "
    "production.";
constexpr std::string_view kUnsupported =
    "My reporting agent can run any SQL on any database and send the password to the agent.";

// Runs of Unicode white space become one space; none at either end.
std::string normalize_rule_text(std::string_view text) {
  std::string out;
  // White space is only noted, then written as one space when the next other character comes.
  // Leading runs vanish because out is still empty, trailing ones because nothing follows: "
  // until   Friday " becomes "until Friday".
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::decode_utf8(text, i);
    if (text::is_white_space(d.code_point)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

// The first string of each clause quotes a phrase of kSupported, so the two change together. The
// bindings are fixed text, not lookups; sample_binding_issues() tells whether agent and item are
// there.
std::vector<Clause> sample_clauses() {
  return {
      {"My reporting agent", "Bound to connected agent reporting-agent.", "Restriction"},
      {"can use this credential", "Bound to Project A reporting service.", "Restriction"},
      {"for Project A", "Project tag Project A.", "Restriction"},
      {"against staging", "Destination staging only.", "Restriction"},
      {"until Friday", fmt::format("Expires {} in time zone {}.", kExpiresAt, kTimeZone), "Restriction"},
      {"Never use it for production", "Explicit denial for production. This denial wins.", "Restriction"},
      {"Ask me if the request does not fit the task",
       "If the task fit is unclear, the request waits for owner approval. This is a judgment, not a destination check.",
       "Contextual check"},
  };
}

// Takes the draft over and returns it with the issue messages doubling as next steps. Clauses and
// examples stay, so a blocked sample still shows how it was read.
RuleDraft blocked_draft(RuleDraft draft, DraftStatus status, std::string verdict, std::vector<Issue> issues) {
  draft.status = status;
  draft.verdict = std::move(verdict);
  draft.next_steps.clear();
  // The messages are copied before the issues are moved into the draft below.
  for (const auto& i : issues) draft.next_steps.push_back(i.message);
  draft.issues = std::move(issues);
  draft.ready = false;
  return draft;
}

}  // namespace

// Both tests run, so the list can hold two issues. The agent comes first, and callers take the
// front one for the verdict or the refusal message.
std::vector<Issue> DesktopModel::sample_binding_issues() const {
  std::vector<Issue> issues;
  if (!connected_agent(agents_)) {
    issues.push_back({"The reporting agent is not connected. Connect the agent, then review the rule again.",
                      "agent_not_connected"});
  }
  if (!find_item(items_)) {
    issues.push_back({"Project A reporting service is not in the vault. The sample cannot bind to it.", "item_missing"});
  }
  return issues;
}

// Each call takes a new draft id and replaces the stored draft, so an earlier confirmation no
// longer counts; a rule already active stays as it is. Changing one word of a sample is enough to
// end in "unfamiliar_text".
RuleDraft DesktopModel::interpret_rule(std::string_view text) {
  const std::string normal = normalize_rule_text(text);
  RuleDraft draft;
  draft.id = next_id("draft-", next_draft_);
  // Keeps the text as typed; the normalized form serves the comparison only.
  draft.text = std::string(text);
  draft.interpreter = std::string(kInterpreter);
  if (normal.empty()) {
    draft = blocked_draft(std::move(draft), DraftStatus::Refused, "empty", {{"Rule text is missing.", "missing_text"}});
  } else if (normal == kSupported) {
    draft.clauses = sample_clauses();
    draft.examples = RuleExamples{"Read a Project A report from staging with a clear task.",
                                  "Read a Project A report from staging with an unclear task.",
                                  "Read a Project A report from production."};
    auto issues = sample_binding_issues();
    if (issues.empty()) {
      draft.status = DraftStatus::Ready;
      draft.verdict = "sample_ready";
      draft.ready = true;
      draft.next_steps = {"Confirm that Friday means 2026-09-18 23:59:59 America/New_York.",
                          "Confirm that production stays denied.",
                          "Confirm that an unclear task waits for an owner decision."};
    } else {
      // Copied out first, because the call below moves the issues away. With the agent
      // disconnected and the item missing, the verdict is "agent_not_connected".
      std::string verdict = issues.front().code;
      draft = blocked_draft(std::move(draft), DraftStatus::Blocked, std::move(verdict), std::move(issues));
    }
  } else if (normal == kAmbiguous) {
    // This branch and the two after it write their own next steps, which tell the owner what to
    // change, where blocked_draft() would repeat the issue messages.
    draft.status = DraftStatus::Blocked;
    draft.verdict = "ambiguous_text";
    draft.issues = {{"Which agent is named? The text says only the agent.", "ambiguous_who"},
                    {"Which credential is named? The text says only the credential.", "ambiguous_what"},
                    {"Which destination is named? The text does not say staging or production.", "ambiguous_where"}};
    draft.next_steps = {"Name the agent from the catalog.", "Name the credential in the vault.",
                        "Name the destination that the connector can enforce."};
  } else if (normal == kConflicting) {
    draft.status = DraftStatus::Refused;
    draft.verdict = "conflicting_text";
    draft.clauses = {{"against staging and production", "This clause permits production.", "Conflict"},
                     {"Never use it for production", "This clause denies production.", "Conflict"}};
    draft.issues = {{"The text both permits production and denies production. The fixture interpreter does not pick "
                     "a side.",
                     "conflicting_text"}};
    draft.next_steps = {"Remove the production permission, or remove the production denial. Then review the text again."};
  } else if (normal == kUnsupported) {
    draft.status = DraftStatus::Refused;
    draft.verdict = "unsupported_text";
    draft.clauses = {
        {"run any SQL on any database", "Arbitrary SQL is not a bounded connector operation in this desktop.",
         "Unsupported"},
        {"send the password to the agent", "Raw secret delivery to an agent is outside the desktop contract.",
         "Unsupported"}};
    draft.issues = {{"The fixture interpreter does not support arbitrary SQL or raw secret delivery.", "unsupported_text"}};
    draft.next_steps = {"Use the supported sample. It permits a named report operation against staging."};
  } else {
    draft = blocked_draft(std::move(draft), DraftStatus::Refused, "unfamiliar_text",
                          {{"The fixture interpreter does not recognize this text. It does not guess missing meaning.",
                            "unfamiliar_text"}});
  }
  // The model keeps its own copy. confirm_rule() and activate_rule() work on that one, so changes
  // to the returned draft do not reach them.
  rule_draft_ = draft;
  record("rule_interpret", draft.status == DraftStatus::Ready
                               ? "The fixture interpreter produced a reviewable sample draft."
                               : "The fixture interpreter did not activate a rule. Review the issues.");
  return draft;
}

// The middle step between interpret_rule() and activate_rule(). It makes no rule; it sets the flag
// that activation demands.
DemoResult<RuleDraft> DesktopModel::confirm_rule() {
  if (locked_) return refuse("vault_locked", "The vault is locked. Item details are hidden.");
  if (!rule_draft_) return refuse("no_draft", "There is no rule draft to confirm.");
  if (rule_draft_->status != DraftStatus::Ready) {
    return refuse("not_ready",
                  "This draft is not ready. The fixture interpreter does not activate unclear or unsupported text.");
  }
  // The agent or the item may have gone since the text was interpreted. Blocked is final for this
  // draft: the status test above refuses it even after the agent is back, so the text has to be
  // interpreted again.
  if (auto issues = sample_binding_issues(); !issues.empty()) {
    rule_draft_->status = DraftStatus::Blocked;
    rule_draft_->issues = std::move(issues);
    rule_draft_->confirmed = false;
    rule_draft_->ready = false;
    // Read from the draft, because the local list has been moved from.
    return refuse("not_ready", rule_draft_->issues.front().message);
  }
  rule_draft_->confirmed = true;
  record("rule_confirm", "The owner demo confirmation accepted the sample interpretation.");
  return *rule_draft_;
}

DemoResult<ActiveRule> DesktopModel::activate_rule() {
  if (locked_) return refuse("vault_locked", "The vault is locked. Item details are hidden.");
  if (!rule_draft_) return refuse("no_draft", "There is no rule draft to activate.");
  if (rule_draft_->status != DraftStatus::Ready) {
    return refuse("not_ready", "Activation is blocked. The fixture interpreter does not activate this text.");
  }
  if (!rule_draft_->confirmed) {
    return refuse("confirmation_required", "Activation is blocked until the owner demo confirmation is recorded.");
  }
  // Tested again, since agent or item may also have gone between confirmation and activation.
  if (auto issues = sample_binding_issues(); !issues.empty()) {
    rule_draft_->status = DraftStatus::Blocked;
    rule_draft_->issues = std::move(issues);
    rule_draft_->ready = false;
    return refuse("not_ready", rule_draft_->issues.front().message);
  }
  // The expiry instant itself already counts as past, as it does in decide().
  if (clock_ms_ >= kRuleExpiryMs) return refuse("expired", "The sample expiry is in the past. The rule is not active.");
  // Neither pointer is tested for null: sample_binding_issues() has just made the same two lookups
  // and found both. That check must stay ahead of these lines.
  const Agent* agent = connected_agent(agents_);
  const Item* item = find_item(items_);
  ActiveRule rule;
  // Activating one draft twice gives the same id; the epoch tells the two rules apart.
  rule.id = "rule-" + rule_draft_->id;
  rule.status = "active";
  rule.text = rule_draft_->text;
  rule.interpreter = std::string(kInterpreter);
  rule.policy = "desktop-demo-policy-v1";
  // Counts on from the rule being replaced, starts at 1 without one, and stops at the maximum
  // instead of wrapping.
  rule.epoch = active_rule_ ? saturating_add(active_rule_->first.epoch) : 1;
  rule.agent_id = agent->id;
  rule.agent_name = agent->name;
  // decide() compares this with the connected agent's value, so the rule grants nothing once that
  // value changes.
  rule.agent_generation = agent->generation;
  rule.item_id = item->id;
  rule.item_name = item->name;
  rule.item_revision = item->revision;
  rule.destination = "staging";
  rule.denied_destinations = {"production"};
  rule.operation = "read_report";
  rule.expires_at = std::string(kExpiresAt);
  rule.time_zone = std::string(kTimeZone);
  rule.use_limit = 3;
  rule.uses = 0;
  // Has to equal use_limit less uses, which is how consume_use() derives it after each use.
  rule.remaining = 3;
  // Replaces the rule before it, along with its use count. The second half of the pair is the
  // expiry that decide() compares with the clock.
  active_rule_ = std::pair(rule, kRuleExpiryMs);
  record("rule_activate", "The sample rule is active in this desktop demo.");
  return rule;
}

}  // namespace tovrel::owner::model
