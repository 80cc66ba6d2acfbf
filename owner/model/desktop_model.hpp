// An in-memory demo of the desktop that never touches a vault file: five synthetic items,
// two synthetic catalogue agents, one sample access rule with its fixture interpreter, a
// fixture bouncer and an inbox of demo requests. Every value it shows is synthetic and its
// sentences say so. Only the program's smoke self test drives it.
//
// Not thread-safe: a plain object used on one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "owner/model/decision.hpp"
#include "owner/model/item_draft.hpp"
#include "owner/model/model_error.hpp"

namespace tovrel::owner::model {

using contracts::Decision;

// Holds either the result or the reason for a refusal, so test it before reading the value. For
// DemoResult<void>, success is an empty return.
template <class T>
using DemoResult = std::expected<T, ModelError>;

// Counters, epochs, revisions and generations stop at the largest value.
inline std::uint32_t saturating_add(std::uint32_t value) {
  // 7 becomes 8, but 4294967295 stays as it is. A plain addition would wrap to 0 and make a new
  // state look older than the ones before it.
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// A refusal of the demo; `code` must be a string literal.
inline std::unexpected<ModelError> refuse(std::string_view code, std::string message) {
  // std::unexpected converts to a DemoResult of any type, so one helper serves every call that can
  // fail.
  return std::unexpected(ModelError{code, std::move(message)});
}

// This is noon in New York. The expiry below is 2 days, 11 hours, 59 minutes and 59 seconds later:
// 215,999 seconds, or 215,999,000 milliseconds.
inline constexpr std::string_view kDemoStart = "2026-09-16T16:00:00.000Z";
// Eight bullets whatever the value is, so the mask does not show its length.
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// Friday 2026-09-18 23:59:59 in New York, in milliseconds after the demo's start.
inline constexpr std::uint64_t kRuleExpiryMs = 215'999'000;
inline constexpr std::string_view kReportingAgent = "reporting-agent";
// Must stay equal to the id load_fixtures gives the first item.
inline constexpr std::string_view kReportingItem = "item-reporting-api";

std::string_view category_label(CredentialKind kind);
std::string_view category_code(CredentialKind kind);

// The stored form. The calls that return items hand out ItemSummary or ItemDetails copies instead.
struct Item {
  std::string id, name, service, project, notes, username, host, database_name, field_name, public_label;
  // Set once in build_item from the category and id; update_item does not change it.
  std::string synthetic_value;
  std::uint32_t revision = 1;
  CredentialKind category = CredentialKind::ApiKey;
};

// What lists and edits return. Keep the member order in step with public_item, which fills it by
// position.
struct ItemSummary {
  std::string id, name, service, project, notes, username, host, database_name, field_name, public_label;
  std::string agent_note;
  std::uint32_t revision = 1;
  CredentialKind category = CredentialKind::ApiKey;
  friend bool operator==(const ItemSummary&, const ItemSummary&) = default;
};

struct ItemDetails {
  std::string id, name, service, project, notes, username, host, database_name, field_name, public_label;
  // Always filled after item_details: the mask, or the synthetic value when the item is revealed
  // and the vault is open.
  std::string value;
  std::string notice;
  // Empty unless revealed is true, so a caller can tell a shown value from a mask without
  // comparing text.
  std::optional<std::string> revealed_value;
  std::string agent_note;
  std::string mask;
  std::string reveal_note;
  std::string copy_note;
  std::uint32_t revision = 1;
  // When true, notice is set and the fields from notes onward in the item's text are empty.
  bool locked = false;
  bool revealed = false;
  CredentialKind category = CredentialKind::ApiKey;
};

struct CopyResult {
  std::string copy_note;
  bool wrote_clipboard = false;
};

struct Agent {
  std::string id, name, description;
  // Counts connections of the same agent, so an earlier connection can be told from the present
  // one.
  std::uint32_t generation = 1;
  bool connected = false;
};

struct AgentRecord {
  std::string id, name, description, status;
  std::uint32_t generation = 1;
  bool connected = false;
};

// Filled by position in record: id, time, kind, detail.
struct ActivityEvent {
  std::string id, at, kind, detail;
};

struct Clause {
  std::string text;
  std::string explanation;
  std::string kind;
  friend bool operator==(const Clause&, const Clause&) = default;
};

struct Issue {
  std::string message;
  std::string code;
  friend bool operator==(const Issue&, const Issue&) = default;
};

// Stored as one byte. RuleDraft starts at Refused, so a draft nobody has judged does not count as
// ready.
enum class DraftStatus : std::uint8_t { Ready, Blocked, Refused };

struct RuleExamples {
  std::string clear_task, unclear_task, production;
};

struct RuleDraft {
  std::string id;
  std::string text;
  std::string interpreter;
  std::string verdict;
  DraftStatus status = DraftStatus::Refused;
  bool confirmed = false;
  bool ready = false;
  std::vector<Clause> clauses;
  std::vector<Issue> issues;
  std::vector<std::string> next_steps;
  // Presence matters as well as content: delete_item drops a draft that has examples when the
  // reporting item goes.
  std::optional<RuleExamples> examples;
};

// Holds its own copies of names, ids, generation and revision. Later edits to the item or agent do
// not change them; deleting or revoking only sets status to "revoked".
struct ActiveRule {
  std::string id, status, text, interpreter, policy;
  std::uint32_t epoch = 1;
  std::string agent_id, agent_name;
  std::uint32_t agent_generation = 1;
  std::string item_id, item_name;
  std::uint32_t item_revision = 1;
  std::string destination;
  std::vector<std::string> denied_destinations;
  std::string operation, expires_at, time_zone;
  // The defaults agree with each other: a limit of 3, less 0 uses, leaves 3 remaining. Change them
  // together.
  std::uint32_t use_limit = 3;
  std::uint32_t uses = 0;
  std::uint32_t remaining = 3;
};

// Pending is the only state that invalidation moves, and it moves to Invalidated.
enum class RequestStatus : std::uint8_t { Completed, Pending, Denied, Invalidated };

// Starts as denied, not approvable and not executed, so a request left half filled grants nothing.
struct DemoRequest {
  std::string id, agent_id, agent_name, item_id, item_name;
  std::optional<std::uint32_t> item_revision;
  std::string destination, operation, purpose;
  Decision decision = Decision::Deny;
  // The first answer, kept beside the current one. After an invalidation decision is Deny, while
  // this still shows what was decided at the start.
  Decision initial_decision = Decision::Deny;
  std::string reason_code, initial_reason_code;
  RequestStatus status = RequestStatus::Denied;
  std::string message;
  bool approvable = false;
  bool executed = false;
  bool approval_consumed = false;
  std::string digest;
  std::string delivery_status;
  std::uint32_t epoch = 1;
};

// Carries the same denied defaults as DemoRequest, so a result nobody filled in is a refusal.
struct Outcome {
  std::string message;
  std::string reason_code;
  bool approvable = false;
  Decision decision = Decision::Deny;
  RequestStatus status = RequestStatus::Denied;
};

// Repeats request data so the inbox can show it alone. title, message, decision and status are
// refreshed by sync_alert_with_request; the other fields are not.
struct DemoAlert {
  std::string id, request_id, title, message;
  std::string agent_id, agent_name, item_name, destination, operation;
  std::string delivery_message;
  std::string delivery_status;
  Decision decision = Decision::Deny;
  RequestStatus status = RequestStatus::Denied;
};

std::string_view alert_title(Decision decision, RequestStatus status);

// Owns all demo state and keeps it consistent through its methods. Returned records are copies,
// but the list accessors give references to live vectors, so pointers to their elements do not
// survive an add, a delete or a reload.
class DesktopModel {
 public:
  // Loaded with the fixtures and locked.
  DesktopModel();

  // Can be called at any time to start over; it discards all changes and locks the vault.
  void load_fixtures();
  void unlock();
  void lock();
  bool locked() const { return locked_; }

  // ---- items ----
  std::vector<ItemSummary> list_items(std::string_view query) const;
  DemoResult<ItemSummary> create_item(ItemDraft draft);
  DemoResult<ItemSummary> update_item(std::string_view id, ItemDraft draft);
  DemoResult<void> delete_item(std::string_view id);
  DemoResult<ItemDetails> item_details(std::string_view id) const;
  DemoResult<ItemDetails> reveal_item(std::string_view id);
  DemoResult<CopyResult> demo_copy_item(std::string_view id);

  // ---- agents ----
  DemoResult<AgentRecord> connect_agent(std::string_view id);
  DemoResult<AgentRecord> revoke_agent(std::string_view id);

  // ---- the sample rule ----
  RuleDraft interpret_rule(std::string_view text);
  DemoResult<RuleDraft> confirm_rule();
  DemoResult<ActiveRule> activate_rule();

  // ---- demo requests ----
  DemoResult<DemoRequest> submit_request(std::string_view agent, std::string_view item, std::string_view destination,
                                         std::string_view operation, std::string_view purpose);
  // Scenario 0 (normal), 1 (unclear task) or 2 (production).
  DemoResult<DemoRequest> simulate(std::uint8_t scenario);
  DemoResult<DemoRequest> approve_once(std::string_view request, std::optional<std::string_view> digest);
  // Const and returning by value, so asking for a decision does not itself change the request or
  // the rule.
  Outcome decide(const DemoRequest& request) const;

  void record(std::string_view kind, std::string detail);
  void invalidate_pending_for_item(std::string_view item, std::string_view code, std::string_view message);
  void sync_alert_with_request(std::string_view request);

  const std::vector<Item>& items() const { return items_; }
  const std::vector<Agent>& agents() const { return agents_; }
  const std::vector<DemoRequest>& requests() const { return requests_; }
  const std::vector<DemoAlert>& alerts() const { return alerts_; }
  const std::vector<ActivityEvent>& events() const { return events_; }
  const std::optional<std::pair<ActiveRule, std::uint64_t>>& active_rule() const { return active_rule_; }
  std::uint32_t epoch() const { return epoch_; }
  // Demo time since the start; only tests move it.
  void set_clock_ms(std::uint64_t ms) { clock_ms_ = ms; }

 private:
  // Tells invalidate_pending which request field to compare with the key; All compares none.
  enum class Selection : std::uint8_t { All, Agent, Item };
  void invalidate_pending(Selection selection, std::string_view key, std::string_view code, std::string_view message);
  void consume_use(const DemoRequest& request);
  std::vector<Issue> sample_binding_issues() const;
  // Takes the counter by reference and raises it, so each call uses up a number.
  std::string next_id(std::string_view prefix, std::uint32_t& counter);
  Item* find(std::string_view id);
  const Item* find(std::string_view id) const;

  std::string now_;
  std::vector<Item> items_;
  std::vector<Agent> agents_;
  std::vector<DemoRequest> requests_;
  std::vector<DemoAlert> alerts_;
  std::vector<ActivityEvent> events_;
  // At most one draft and one rule exist at a time.
  std::optional<RuleDraft> rule_draft_;
  std::optional<std::pair<ActiveRule, std::uint64_t>> active_rule_;
  // Ids of items whose value may be shown. Updating or deleting an item removes its id and locking
  // clears the set, so while the vault is locked it is empty.
  std::set<std::string> revealed_;
  std::uint64_t clock_ms_ = 0;
  std::uint32_t epoch_ = 1;
  // Each kind of record has its own count, so adding an item does not move the event numbers.
  std::uint32_t next_item_ = 1, next_request_ = 1, next_alert_ = 1, next_event_ = 1, next_draft_ = 1;
  bool locked_ = true;
};

// The item "item-reporting-api", when present.
const Item* find_item(const std::vector<Item>& items);
// The agent "reporting-agent", when present and connected.
const Agent* connected_agent(const std::vector<Agent>& agents);

}  // namespace tovrel::owner::model
