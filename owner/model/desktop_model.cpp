/*
 * Keeps the demo's items, agents, requests, alerts and event log in plain vectors and changes them
 * through calls that either return a copied result or a refusal. A successful change runs in a
 * fixed pattern: check the lock or the connection, edit the entry, turn dependent pending requests
 * invalid, then record an event. Invalidation goes on to refresh the alerts, so an alert and its
 * request show the same state. Locking, editing or deleting an item and revoking an agent all pass
 * through that one path. The set of revealed ids decides whether the details carry a value or a
 * mask.
 */
#include "owner/model/desktop_model.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovrel::owner::model {

namespace {

constexpr std::string_view kLockedDetails = "The vault is locked. Item details are hidden.";
constexpr std::string_view kRevealNote = "This is a demo reveal. There is no authenticated owner check.";
constexpr std::string_view kCopyNote =
    "A copy takes the value outside Tovrel control. This desktop does not write to the clipboard.";

struct CatalogAgent {
  std::string_view id, name, description;
};
// The only agents connect_agent accepts. The views point at string literals, so a pointer from
// catalog_agent stays valid for the whole run.
constexpr CatalogAgent kCatalog[] = {
    {"reporting-agent", "Reporting agent", "Synthetic agent for Project A reports."},
    {"other-agent", "Other agent", "Synthetic agent with no sample grant."},
};

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// Runs before the name check in create_item and update_item, so a name of three blanks becomes
// empty and is refused. trimmed returns a new string, so the assignment does not read from the
// buffer it overwrites.
ItemDraft checked_fields(ItemDraft draft) {
  for (std::string* t : {&draft.name, &draft.service, &draft.project, &draft.notes, &draft.username, &draft.website,
                         &draft.host, &draft.database_name, &draft.field_name, &draft.public_label}) {
    *t = trimmed(*t);
  }
  // The details part of a draft is dropped here; build_item and copy_texts do not read it.
  draft.details.clear();
  return draft;
}

// Shared by creation and update. It leaves id, category, revision and synthetic_value alone, which
// is why an edit keeps the item's identity and value.
void copy_texts(Item& item, const ItemDraft& draft) {
  item.name = draft.name;
  item.service = draft.service;
  item.project = draft.project;
  item.notes = draft.notes;
  item.username = draft.username;
  item.host = draft.host;
  item.database_name = draft.database_name;
  item.field_name = draft.field_name;
  item.public_label = draft.public_label;
}

Item build_item(std::string id, const ItemDraft& draft) {
  Item item;
  copy_texts(item, draft);
  // The value must be formatted before id is moved into the item, or it would be built from a
  // moved-from string. An API key with id "item-1" gets "SYNTH-API-KEY-item-1-NOT-A-SECRET".
  item.synthetic_value = fmt::format("SYNTH-{}-{}-NOT-A-SECRET", category_code(draft.category), id);
  item.id = std::move(id);
  item.revision = 1;
  item.category = draft.category;
  return item;
}

// Depends on the category alone, not on whether a rule is active or an agent is connected.
std::string agent_note(CredentialKind kind) {
  if (kind == CredentialKind::ApiKey) return "The sample reporting path can use a fixture API key.";
  return "This desktop stores this item. This desktop does not support agent use of this item.";
}

// The initialiser is positional, so its order must follow the members of ItemSummary; two swapped
// strings would still compile. synthetic_value is left out on purpose of the summary type, which
// has no member for it.
ItemSummary public_item(const Item& item) {
  return ItemSummary{item.id,       item.name,          item.service,          item.project,
                     item.notes,    item.username,      item.host,             item.database_name,
                     item.field_name, item.public_label, agent_note(item.category), item.revision,
                     item.category};
}

// Derives the status text from the connected flag, so the two cannot disagree in a returned
// record.
AgentRecord public_agent(const Agent& agent) {
  return AgentRecord{agent.id, agent.name, agent.description, agent.connected ? "connected" : "revoked",
                     agent.generation, agent.connected};
}

const CatalogAgent* catalog_agent(std::string_view id) {
  for (const auto& a : kCatalog) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

}  // namespace

// list_items searches this text, so a changed label also changes which queries match.
std::string_view category_label(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::ApiKey: return "API key";
    case CredentialKind::Login: return "Login";
    case CredentialKind::SshKey: return "SSH key";
    case CredentialKind::Database: return "Database";
    // Custom leaves the switch and shares the final return, which also covers a value outside the
    // enumeration. With no default case, a compiler can warn when a new kind is not handled.
    case CredentialKind::Custom: break;
  }
  return "Custom";
}

// This text becomes part of synthetic_value in build_item, so it is more than a display name.
std::string_view category_code(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::ApiKey: return "API-KEY";
    case CredentialKind::Login: return "LOGIN";
    case CredentialKind::SshKey: return "SSH-KEY";
    case CredentialKind::Database: return "DATABASE";
    case CredentialKind::Custom: break;
  }
  return "CUSTOM";
}

// The order of the tests matters. invalidate_pending sets the decision to Deny as well, so an
// invalidated request would be titled "Request denied" if its status were not tested first.
// Pending also comes before the decision, because a waiting request has no final answer to show.
std::string_view alert_title(Decision decision, RequestStatus status) {
  if (status == RequestStatus::Invalidated) return "Request is not valid";
  if (status == RequestStatus::Pending) return "Request waits for a decision";
  if (decision != Decision::Allow) return "Request denied";
  return "Permitted request";
}

// Looks for one fixed id, not for any item. create_item makes ids such as "item-1", so after a
// delete only load_fixtures brings this one back. The pointer refers into the vector and is lost
// when the vector grows or an element is erased.
const Item* find_item(const std::vector<Item>& items) {
  for (const auto& i : items) {
    if (i.id == kReportingItem) return &i;
  }
  return nullptr;
}

// A revoked agent stays in the vector, so the id alone is not enough and the flag is tested too.
const Agent* connected_agent(const std::vector<Agent>& agents) {
  for (const auto& a : agents) {
    if (a.id == kReportingAgent && a.connected) return &a;
  }
  return nullptr;
}

DesktopModel::DesktopModel() { load_fixtures(); }

// Resets every member, so it serves both the constructor and a later restart. It fills items_
// directly instead of through create_item, which would refuse while locked and would record
// events.
void DesktopModel::load_fixtures() {
  now_ = std::string(kDemoStart);
  clock_ms_ = 0;
  epoch_ = 1;
  // All counters restart together with the cleared lists, so the ids of a new run begin at 1
  // again.
  next_item_ = next_request_ = next_alert_ = next_event_ = next_draft_ = 1;
  locked_ = true;
  revealed_.clear();
  agents_.clear();
  requests_.clear();
  alerts_.clear();
  events_.clear();
  rule_draft_.reset();
  active_rule_.reset();
  // Fills the fields the five items share; the callers below add the ones that belong to a single
  // category.
  const auto fixture = [](CredentialKind kind, std::string name, std::string service, std::string notes) {
    ItemDraft d;
    d.category = kind;
    d.name = std::move(name);
    d.service = std::move(service);
    d.project = "Project A";
    d.notes = std::move(notes);
    return d;
  };
  items_.clear();
  // Fixtures get fixed ids and leave next_item_ at 1, so the first item a user adds is "item-1".
  // This first id must equal kReportingItem, or find_item would not see it.
  items_.push_back(build_item("item-reporting-api", fixture(CredentialKind::ApiKey, "Project A reporting service",
                                                            "reporting-api", "Fixture API key for staging reports.")));
  auto dashboard = fixture(CredentialKind::Login, "Project A dashboard login", "reporting-dashboard",
                           "Stored login. Agent use is not available in this desktop.");
  dashboard.username = "report-owner";
  items_.push_back(build_item("item-dashboard-login", dashboard));
  auto jump = fixture(CredentialKind::SshKey, "Jump host key", "jump-host",
                      "Stored SSH key. Agent use is not available in this desktop.");
  jump.public_label = "project-a-jump";
  items_.push_back(build_item("item-jump-ssh", jump));
  auto db = fixture(CredentialKind::Database, "Project A staging database", "postgres-staging",
                    "Stored database credential. This desktop does not run a connector.");
  db.username = "report_reader";
  db.host = "staging-db.project-a.invalid";
  db.database_name = "project_a";
  items_.push_back(build_item("item-staging-db", db));
  auto custom = fixture(CredentialKind::Custom, "Internal note token", "",
                        "Stored custom field. Agent use is not available in this desktop.");
  custom.field_name = "note_token";
  items_.push_back(build_item("item-custom-token", custom));
}

// Uses the counter before raising it: prefix "event-" with counter 1 gives "event-1" and leaves 2.
std::string DesktopModel::next_id(std::string_view prefix, std::uint32_t& counter) {
  std::string id = fmt::format("{}{}", prefix, counter);
  counter = saturating_add(counter);
  return id;
}

Item* DesktopModel::find(std::string_view id) {
  // as_const selects the const overload; without it the function would call itself forever.
  // Casting the const away is valid because this overload runs only on a non-const model.
  return const_cast<Item*>(std::as_const(*this).find(id));
}

const Item* DesktopModel::find(std::string_view id) const {
  for (const auto& i : items_) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

// Appends, so events_ runs from oldest to newest. The time is the text in now_, not the system
// clock.
void DesktopModel::record(std::string_view kind, std::string detail) {
  events_.push_back(ActivityEvent{next_id("event-", next_event_), now_, std::string(kind), std::move(detail)});
}

// Brings nothing back: values revealed before the lock stay hidden, and requests the lock
// invalidated stay invalid.
void DesktopModel::unlock() {
  locked_ = false;
  record("unlock", "The vault is open. This control is not owner authentication.");
}

// Raises the epoch on each call, even when the vault is already locked. The epoch never moves back
// except through load_fixtures.
void DesktopModel::lock() {
  locked_ = true;
  epoch_ = saturating_add(epoch_);
  revealed_.clear();
  invalidate_pending(Selection::All, {}, "vault_locked", "The vault lock made pending demo authority invalid.");
  record("lock", "The vault is locked. Item details are hidden. Pending demo authority is not valid.");
}

// An empty or blank query returns every item in stored order. Otherwise the trimmed query must
// occur, ignoring case, as one piece of the joined fields.
std::vector<ItemSummary> DesktopModel::list_items(std::string_view query) const {
  const std::string wanted = text::to_lower(text::trim_white_space(query));
  std::vector<ItemSummary> out;
  for (const auto& i : items_) {
    if (!wanted.empty()) {
      // The fields are joined by single spaces, so a match can cross from one into the next. The
      // query "key SSH" finds "Jump host key", because its name is followed by the label "SSH
      // key". The id and the synthetic value are not searched.
      const std::string haystack = text::to_lower(fmt::format("{} {} {} {} {} {} {} {} {} {}", i.name,
                                                              category_label(i.category), i.service, i.project,
                                                              i.notes, i.username, i.host, i.database_name,
                                                              i.field_name, i.public_label));
      if (haystack.find(wanted) == std::string::npos) continue;
    }
    out.push_back(public_item(i));
  }
  return out;
}

DemoResult<ItemSummary> DesktopModel::create_item(ItemDraft draft) {
  if (locked_) return refuse("vault_locked", std::string(kLockedDetails));
  draft = checked_fields(std::move(draft));
  if (draft.name.empty()) return refuse("invalid_name", "The item name is required.");
  // The id is taken only after the checks have passed, so a refused draft does not use up a
  // number.
  items_.push_back(build_item(next_id("item-", next_item_), draft));
  record("item_create", fmt::format("The desktop added {}.", items_.back().name));
  return public_item(items_.back());
}

// All refusals come before the first write, so a refused update leaves the item, its revision and
// its pending requests as they were.
DemoResult<ItemSummary> DesktopModel::update_item(std::string_view id, ItemDraft draft) {
  if (locked_) return refuse("vault_locked", std::string(kLockedDetails));
  draft = checked_fields(std::move(draft));
  Item* item = find(id);
  if (!item) return refuse("not_found", "The item is not in the vault.");
  if (draft.category != item->category) {
    return refuse("category_locked", "This desktop does not change item category. Delete the item and add a new item.");
  }
  if (draft.name.empty()) return refuse("invalid_name", "The item name is required.");
  copy_texts(*item, draft);
  // The revision rises even when the new texts equal the old ones: saving an unchanged item at
  // revision 1 gives 2 and invalidates its pending requests.
  item->revision = saturating_add(item->revision);
  // The synthetic value stays the same after an edit, but it has to be revealed again.
  revealed_.erase(item->id);
  const std::string item_id = item->id;
  invalidate_pending_for_item(item_id, "item_revision_changed",
                              "The item revision changed. Pending demo authority for this item is not valid.");
  item = find(item_id);
  record("item_update", fmt::format("The desktop updated {}.", item->name));
  return public_item(*item);
}

DemoResult<void> DesktopModel::delete_item(std::string_view id) {
  if (locked_) return refuse("vault_locked", std::string(kLockedDetails));
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.id == id; });
  if (it == items_.end()) return refuse("not_found", "The item is not in the vault.");
  // The id and name are copied because erase destroys the element. The caller's id may itself be a
  // view of that element's string, so it is not used after this point.
  const std::string item_id = it->id;
  const std::string name = it->name;
  items_.erase(it);
  revealed_.erase(item_id);
  // The rule is kept and marked, not removed, so active_rule() still returns it with its uses and
  // limits.
  if (active_rule_ && active_rule_->first.item_id == item_id) active_rule_->first.status = "revoked";
  // A draft holds no item id. One with examples is taken to belong to the reporting item and goes
  // with it; a draft without examples stays.
  if (item_id == kReportingItem && rule_draft_ && rule_draft_->examples) rule_draft_.reset();
  invalidate_pending_for_item(item_id, "item_deleted",
                              "The item was deleted. Pending demo authority for this item is not valid.");
  record("item_delete", fmt::format("The desktop deleted {}.", name));
  return {};
}

// Unlike the calls that change items, this one succeeds while locked and returns a reduced record.
// An unknown id is refused in either state.
DemoResult<ItemDetails> DesktopModel::item_details(std::string_view id) const {
  const Item* item = find(id);
  if (!item) return refuse("not_found", "The item is not in the vault.");
  ItemDetails d;
  d.id = item->id;
  d.name = item->name;
  d.service = item->service;
  d.project = item->project;
  d.agent_note = agent_note(item->category);
  d.mask = std::string(kMask);
  d.reveal_note = std::string(kRevealNote);
  d.copy_note = std::string(kCopyNote);
  d.revision = item->revision;
  d.category = item->category;
  // The value starts as the mask and is replaced only at the end, so an early return cannot carry
  // the real one.
  d.value = std::string(kMask);
  // Id, name, service, project, revision and category are already filled in here; the remaining
  // text fields stay empty and the notice says why.
  if (locked_) {
    d.notice = std::string(kLockedDetails);
    d.locked = true;
    return d;
  }
  d.notes = item->notes;
  d.username = item->username;
  d.host = item->host;
  d.database_name = item->database_name;
  d.field_name = item->field_name;
  d.public_label = item->public_label;
  if (revealed_.contains(item->id)) {
    d.revealed = true;
    d.value = item->synthetic_value;
    d.revealed_value = item->synthetic_value;
  }
  return d;
}

DemoResult<ItemDetails> DesktopModel::reveal_item(std::string_view id) {
  if (locked_) return refuse("vault_locked", std::string(kLockedDetails));
  const Item* item = find(id);
  if (!item) return refuse("not_found", "The item is not in the vault.");
  // Must come before item_details, which reads this set to choose between value and mask.
  // Revealing twice leaves one entry in the set but records two events.
  revealed_.insert(item->id);
  record("reveal", fmt::format("A demo reveal showed the synthetic value for {}.", item->name));
  return item_details(id);
}

DemoResult<CopyResult> DesktopModel::demo_copy_item(std::string_view id) {
  if (locked_) return refuse("vault_locked", std::string(kLockedDetails));
  const Item* item = find(id);
  if (!item) return refuse("not_found", "The item is not in the vault.");
  // Copy depends on an earlier reveal that is still in force; a lock or an update in between leads
  // to this refusal. The result holds a note and no value.
  if (!revealed_.contains(item->id)) return refuse("not_revealed", "Show the demo value before you use the copy control.");
  record("copy_demo", fmt::format("Copy control used for {}. The desktop did not write to the clipboard.", item->name));
  return CopyResult{std::string(kCopyNote), false};
}

// Keeps at most one entry for an agent id. A first connection appends it with generation 1; a
// connection after a revoke reuses it and raises the generation, so connect, revoke, connect ends
// at 2.
DemoResult<AgentRecord> DesktopModel::connect_agent(std::string_view id) {
  const CatalogAgent* entry = catalog_agent(id);
  if (!entry) return refuse("unknown_agent", "This desktop can connect only the synthetic catalog agents.");
  // The refusal is settled first, so the loop below meets only a revoked entry for this id.
  for (auto& a : agents_) {
    if (a.id == id && a.connected) return refuse("already_connected", fmt::format("{} is already connected.", entry->name));
  }
  for (auto& a : agents_) {
    if (a.id != id) continue;
    a.connected = true;
    a.generation = saturating_add(a.generation);
    record("agent_connect", fmt::format("{} is connected again. Old grants do not return.", a.name));
    return public_agent(a);
  }
  agents_.push_back(Agent{std::string(entry->id), std::string(entry->name), std::string(entry->description), 1, true});
  record("agent_connect", fmt::format("{} is connected.", agents_.back().name));
  return public_agent(agents_.back());
}

DemoResult<AgentRecord> DesktopModel::revoke_agent(std::string_view id) {
  auto it = std::find_if(agents_.begin(), agents_.end(), [&](const Agent& a) { return a.id == id && a.connected; });
  if (it == agents_.end()) return refuse("not_connected", "The agent is not connected.");
  // The entry is kept with its generation, which lets a later connect_agent continue the count
  // instead of starting at 1.
  it->connected = false;
  const Agent agent = *it;
  // Only a rule for this agent is marked. Connecting again does not restore it, since
  // connect_agent leaves active_rule_ alone.
  if (active_rule_ && active_rule_->first.agent_id == agent.id) active_rule_->first.status = "revoked";
  invalidate_pending(Selection::Agent, agent.id, "agent_revoked",
                     "The agent is revoked. Pending demo authority for this agent is not valid.");
  record("agent_revoke", fmt::format("{} is revoked. Future sample use is denied.", agent.name));
  return public_agent(agent);
}

void DesktopModel::invalidate_pending_for_item(std::string_view item, std::string_view code,
                                               std::string_view message) {
  invalidate_pending(Selection::Item, item, code, message);
}

// Changes pending requests only; completed and denied ones keep their result. With Selection::Item
// and key "item-1", a pending request for "item-1" changes, while a completed one for it and a
// pending one for "item-2" do not. With Selection::All the key is ignored, so lock passes an empty
// one.
void DesktopModel::invalidate_pending(Selection selection, std::string_view key, std::string_view code,
                                      std::string_view message) {
  std::vector<std::string> changed;
  for (auto& r : requests_) {
    if (r.status != RequestStatus::Pending) continue;
    if (selection == Selection::Agent && r.agent_id != key) continue;
    if (selection == Selection::Item && r.item_id != key) continue;
    r.status = RequestStatus::Invalidated;
    // Only the current decision and reason are replaced. initial_decision and initial_reason_code
    // keep what was first decided.
    r.decision = Decision::Deny;
    r.approvable = false;
    r.reason_code = std::string(code);
    r.message = std::string(message);
    changed.push_back(r.id);
  }
  // The alerts follow once the requests are final, since the sync copies its fields from the
  // request.
  for (const auto& id : changed) sync_alert_with_request(id);
}

// Copies one way, from request to alert, and must run after each change to a request's decision,
// status or message. An unknown request or one without an alert changes nothing. Delivery fields
// are left as they are.
void DesktopModel::sync_alert_with_request(std::string_view request) {
  const auto r = std::find_if(requests_.begin(), requests_.end(), [&](const DemoRequest& q) { return q.id == request; });
  if (r == requests_.end()) return;
  // The loop does not stop at the first match, so several alerts for one request would all be
  // updated.
  for (auto& a : alerts_) {
    if (a.request_id != request) continue;
    a.title = std::string(alert_title(r->decision, r->status));
    a.message = r->message;
    a.decision = r->decision;
    a.status = r->status;
  }
}

}  // namespace tovrel::owner::model
