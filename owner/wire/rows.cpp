/*
 * Converts the owner-wire records to JSON and back, and computes a few values that go into them.
 * Writing is by overload: write_record in the header opens an object, the write_members overload
 * for that type fills it, and nested records and lists come back through write_record and
 * write_list. Reading mirrors this, with each reader handing read_object a lambda that pulls
 * members by name and passes on the readers of nested records. The two halves are tied together
 * only by the member names and enum texts, so a change on one side needs the same change on the
 * other. There is no shared state; a writer must be used inside an object that is already open.
 */
#include "owner/wire/rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "owner/wire/members.hpp"

namespace tovrel::owner::wire {

namespace {

using json::Json;

// The type check has to come first, since get_ref to a string is only valid on a string value. A
// non-string and an unknown name both fall through to the same error. The names in that message
// are typed by hand, so a new credential kind needs adding there too.
std::expected<vault::CredentialKind, ReadError> read_kind(const Json& v) {
  if (v.is_string()) {
    if (auto kind = vault::kind_from_str(v.get_ref<const std::string&>())) return *kind;
  }
  return bad("is not one of api_key, login, ssh_key, database, custom");
}

// Finds the state by comparing the name with what vault_state_text writes for each candidate, so
// spelling is kept in one place for both directions. A new state must join this loop and the
// message as well as the switch; otherwise it could be written but not read back.
std::expected<VaultState, ReadError> read_vault_state(const Json& v) {
  const std::string_view name = enum_name(v);
  for (auto state : {VaultState::None, VaultState::Locked, VaultState::Unlocked}) {
    if (name == vault_state_text(state)) return state;
  }
  return bad("is not one of none, locked, unlocked");
}

}  // namespace

// These texts are the wire form of the state, and read_vault_state matches against them. The
// return after the switch is reached only by a value outside the enumerators, which is then
// reported as "none".
std::string_view vault_state_text(VaultState state) {
  switch (state) {
    case VaultState::None: return "none";
    case VaultState::Locked: return "locked";
    case VaultState::Unlocked: return "unlocked";
  }
  return "none";
}

// The order of the checks decides which text wins: a block hides expiry, and expiry hides the
// approval count. With now at 10,000,000, a last use at 7,408,000 gives an idle time of exactly
// 2,592,000, which is not yet expired; one second earlier is.
std::string pattern_state(bool blocked, std::uint32_t approvals, std::uint64_t last_used_at, std::uint64_t now) {
  if (blocked) return "blocked";
  // The subtraction is unsigned, so a last use later than now would wrap to a huge idle time and
  // show as expired. With now 100 and last use 500, idle is 0 instead.
  const std::uint64_t idle = now > last_used_at ? now - last_used_at : 0;
  if (idle > kPatternExpirySeconds) return "expired";
  if (approvals < kPatternActiveApprovals) return fmt::format("learning ({} approvals)", approvals);
  return "active";
}

// Clamping comes before the cast because a negative clock cast to unsigned would become enormous
// and expire nearly every token. With now at -5 the comparison uses 0, so an expiry of 1 still
// holds. An expiry of 0 counts as expired at any clock reading, so it can't stand for "no expiry".
bool token_expired(std::uint64_t expires_at, std::int64_t now) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) >= expires_at;
}

// Only a missing name gets the fallback; a name that is present but empty is returned as it is.
std::string item_name_or_id(const std::optional<std::string>& name, std::uint64_t id) {
  return name ? *name : fmt::format("Item {}", id);
}

// ---- writing ----

void write_members(Writer& out, const StatusView& v) {
  // No object is opened or closed here or in the other overloads, which lets a caller put members
  // of its own before these.
  out.member("version", v.version);
  out.member("vault", vault_state_text(v.vault));
  out.member("vault_path", v.vault_path);
  out.member("broker", v.broker);
  out.member("broker_socket", v.broker_socket);
  out.member("touch_id", v.touch_id);
  out.member("session", v.session);
  // These three counts are optional, so null (not known) stays distinct from 0 (none waiting).
  out.member("waiting_runs", v.waiting_runs);
  out.member("open_requests", v.open_requests);
  out.member("items_to_review", v.items_to_review);
}

void write_members(Writer& out, const ItemView& v) {
  out.member("id", v.id);
  out.member("name", v.name);
  out.member("kind", vault::kind_text(v.kind));
  out.member("service", v.service);
  out.member("project", v.project);
  out.member("notes", v.notes);
  out.member("username", v.username);
  out.member("host", v.host);
  out.member("database", v.database);
  out.member("field_name", v.field_name);
  out.member("public_key", v.public_key);
  out.member("revision", v.revision);
  out.member("archived", v.archived);
  out.member("secret_fields", v.secret_fields);
  out.key("details");
  write_list(out, v.details);
  out.key("variable");
  // The key is already written at this point, so the absent case must still write a value. Leaving
  // out the null would leave "variable" without one and break the object.
  if (v.variable) {
    write_record(out, *v.variable);
  } else {
    out.null();
  }
  // The declaration is not optional, so an item with nothing declared still carries an object
  // here, with empty texts, a null provider and suggested false.
  out.key("declaration");
  write_record(out, v.declaration);
  out.member("connector", v.connector);
  out.member("needs_review", v.needs_review);
  out.member("added", v.added);
  out.member("changed", v.changed);
  out.member("used", v.used);
}

// The agent's own row is nested under "agent" rather than spread into this object. Lists without
// elements are written as empty arrays, not null, and read_agent_view expects the same four names.
void write_members(Writer& out, const AgentView& v) {
  out.key("agent");
  write_record(out, v.agent);
  out.key("grants");
  write_list(out, v.grants);
  out.key("operations");
  write_list(out, v.operations);
  out.key("requests");
  write_list(out, v.requests);
}

// Value and hidden are written independently, and nothing here drops the value because hidden is
// set. Whoever fills the record decides that a hidden line carries no value.
void write_members(Writer& out, const DetailView& v) {
  out.member("label", v.label);
  out.member("value", v.value);
  out.member("hidden", v.hidden);
}

void write_members(Writer& out, const VariableView& v) {
  out.member("name", v.name);
  out.member("field", v.field);
  out.member("placeholder_hosts", v.placeholder_hosts);
}

// Risk, scope and reversibility travel as plain text, and read_declaration_view takes them as text
// too, so neither side checks them against a list of known words.
void write_members(Writer& out, const DeclarationView& v) {
  out.member("project", v.project);
  out.member("environment", v.environment);
  out.member("risk", v.risk);
  out.member("scope", v.scope);
  out.member("reversibility", v.reversibility);
  out.member("provider", v.provider);
  out.member("suggested", v.suggested);
}

void write_members(Writer& out, const ItemRow& v) {
  out.member("id", v.id);
  out.member("name", v.name);
  out.member("kind", vault::kind_text(v.kind));
  out.member("service", v.service);
  out.member("project", v.project);
  out.member("revision", v.revision);
  out.member("archived", v.archived);
  // Here "variable" is a text or null, whereas in ItemView the same name holds an object or null.
  // The two forms can't be read with each other's reader.
  out.member("variable", v.variable);
}

void write_members(Writer& out, const AddedRow& v) {
  out.member("id", v.id);
  out.member("name", v.name);
  out.member("kind", vault::kind_text(v.kind));
  out.member("variable", v.variable);
  out.member("environment", v.environment);
  out.member("folder", v.folder);
  out.member("summary", v.summary);
}

// The reason is written even for a bound item, as an empty text, so the member is present in both
// cases.
void write_members(Writer& out, const BindingRow& v) {
  out.member("item_id", v.item_id);
  out.member("name", v.name);
  out.member("bound", v.bound);
  out.member("reason", v.reason);
}

void write_members(Writer& out, const EventRow& v) {
  out.member("id", v.id);
  out.member("at", v.at);
  // This kind is free text, unlike the credential kind of the item rows, and does not go through
  // kind_text.
  out.member("kind", v.kind);
  out.member("detail", v.detail);
}

void write_members(Writer& out, const AgentRow& v) {
  out.member("id", v.id);
  out.member("name", v.name);
  out.member("created_at", v.created_at);
  out.member("revoked", v.revoked);
  out.member("token_expires_at", v.token_expires_at);
  // The flag is written as the producer set it and is not derived here from token_expires_at, so
  // it reflects the moment the row was filled.
  out.member("token_expired", v.token_expired);
  out.member("sees_all", v.sees_all);
}

void write_members(Writer& out, const RuleView& v) {
  out.member("allow", v.allow);
  out.member("forbid", v.forbid);
  out.member("expires_at", v.expires_at);
  out.member("max_runs_per_hour", v.max_runs_per_hour);
  out.member("instruction", v.instruction);
}

// The mode goes out as the text that read_grant_mode has to recognise on the way back. The rule is
// nested as an object of its own, so its expires_at stays apart from the grant's members.
void write_members(Writer& out, const GrantRow& v) {
  out.member("item_id", v.item_id);
  out.member("item_name", v.item_name);
  out.member("folder", v.folder);
  out.member("mode", grant_mode_text(v.mode));
  out.key("rule");
  write_record(out, v.rule);
}

void write_members(Writer& out, const OperationRow& v) {
  out.member("item_id", v.item_id);
  out.member("item_name", v.item_name);
  out.member("operation", v.operation);
}

void write_members(Writer& out, const RequestRow& v) {
  out.member("id", v.id);
  out.member("agent_id", v.agent_id);
  out.member("agent_name", v.agent_name);
  out.member("item_id", v.item_id);
  out.member("item_name", v.item_name);
  out.member("reason", v.reason);
  out.member("cwd", v.cwd);
  out.member("created_at", v.created_at);
  out.member("state", v.state);
}

void write_members(Writer& out, const RunRow& v) {
  out.member("id", v.id);
  out.member("agent", v.agent);
  // The command is an array with one text per element, so an element containing spaces comes back
  // whole; joining them would lose those boundaries.
  out.member("command", v.command);
  out.member("cwd", v.cwd);
  out.member("variables", v.variables);
  out.member("purpose", v.purpose);
  out.member("risk", v.risk);
  out.member("user_request", v.user_request);
  out.member("request_source", v.request_source);
  out.member("waiting_secs", v.waiting_secs);
  out.member("can_remember", v.can_remember);
}

void write_members(Writer& out, const PatternRow& v) {
  out.member("id", v.id);
  out.member("display", v.display);
  // The state is display text that may include the approval count, as in "learning (2 approvals)".
  // The count also goes out as a number, so a reader needn't parse the text.
  out.member("state", v.state);
  out.member("approvals", v.approvals);
  out.member("uses", v.uses);
  out.member("last_used_at", v.last_used_at);
}

void write_members(Writer& out, const ActivityRow& v) {
  out.member("id", v.id);
  out.member("at", v.at);
  out.member("agent", v.agent);
  out.member("item", v.item);
  out.member("operation", v.operation);
  out.member("decision", v.decision);
  out.member("reason", v.reason);
}

// ---- reading ----

std::expected<StatusView, ReadError> read_status_view(const Json& value) {
  // The getters return plain values with no check after each one, so a refused member shows up in
  // the result of read_object rather than inside the lambda. The other readers follow the same
  // pattern. The order of the calls need not match the order in the JSON, since members are looked
  // up by name.
  return read_object<StatusView>(value, "status", [](Members& m) {
    StatusView v;
    v.version = m.text("version");
    // An enum member is read by passing its own reader, which turns the text into a value or an
    // error.
    v.vault = m.record<VaultState>("vault", read_vault_state);
    v.vault_path = m.optional_text("vault_path");
    v.broker = m.text("broker");
    v.broker_socket = m.optional_text("broker_socket");
    v.touch_id = m.boolean("touch_id");
    v.session = m.boolean("session");
    v.waiting_runs = m.optional_u64("waiting_runs");
    v.open_requests = m.optional_u64("open_requests");
    v.items_to_review = m.optional_u64("items_to_review");
    return v;
  });
}

// Only the value may be null; a detail without a label or a hidden flag is refused.
std::expected<DetailView, ReadError> read_detail_view(const Json& value) {
  return read_object<DetailView>(value, "detail", [](Members& m) {
    DetailView v;
    v.label = m.text("label");
    v.value = m.optional_text("value");
    v.hidden = m.boolean("hidden");
    return v;
  });
}

std::expected<VariableView, ReadError> read_variable_view(const Json& value) {
  return read_object<VariableView>(value, "variable", [](Members& m) {
    VariableView v;
    v.name = m.text("name");
    v.field = m.text("field");
    v.placeholder_hosts = m.texts("placeholder_hosts");
    return v;
  });
}

std::expected<DeclarationView, ReadError> read_declaration_view(const Json& value) {
  return read_object<DeclarationView>(value, "declaration", [](Members& m) {
    DeclarationView v;
    v.project = m.text("project");
    v.environment = m.text("environment");
    v.risk = m.text("risk");
    v.scope = m.text("scope");
    v.reversibility = m.text("reversibility");
    v.provider = m.optional_text("provider");
    v.suggested = m.boolean("suggested");
    return v;
  });
}

// Must stay in step with the ItemView writer. Texts such as notes or host are required even when
// they are empty, because the writer puts them out as "" rather than leaving them out.
std::expected<ItemView, ReadError> read_item_view(const Json& value) {
  return read_object<ItemView>(value, "item", [](Members& m) {
    ItemView v;
    v.id = m.u64("id");
    v.name = m.text("name");
    v.kind = m.record<vault::CredentialKind>("kind", read_kind);
    v.service = m.text("service");
    v.project = m.text("project");
    v.notes = m.text("notes");
    v.username = m.text("username");
    v.host = m.text("host");
    v.database = m.text("database");
    v.field_name = m.text("field_name");
    v.public_key = m.text("public_key");
    v.revision = m.u64("revision");
    v.archived = m.boolean("archived");
    v.secret_fields = m.texts("secret_fields");
    // The element reader is applied to the entries of the array, so the details follow the same
    // rules here as when read_detail_view is called directly.
    v.details = m.list<DetailView>("details", read_detail_view);
    v.variable = m.optional_record<VariableView>("variable", read_variable_view);
    // Read as a required record, unlike the variable above it, which matches the writer's
    // unconditional object.
    v.declaration = m.record<DeclarationView>("declaration", read_declaration_view);
    v.connector = m.optional_text("connector");
    v.needs_review = m.boolean("needs_review");
    v.added = m.optional_u64("added");
    v.changed = m.optional_u64("changed");
    v.used = m.optional_u64("used");
    return v;
  });
}

std::expected<ItemRow, ReadError> read_item_row(const Json& value) {
  return read_object<ItemRow>(value, "item row", [](Members& m) {
    ItemRow v;
    v.id = m.u64("id");
    v.name = m.text("name");
    v.kind = m.record<vault::CredentialKind>("kind", read_kind);
    v.service = m.text("service");
    v.project = m.text("project");
    v.revision = m.u64("revision");
    v.archived = m.boolean("archived");
    // Read as optional text, in line with the writer, and not with read_variable_view.
    v.variable = m.optional_text("variable");
    return v;
  });
}

std::expected<AddedRow, ReadError> read_added_row(const Json& value) {
  return read_object<AddedRow>(value, "added row", [](Members& m) {
    AddedRow v;
    v.id = m.u64("id");
    v.name = m.text("name");
    v.kind = m.record<vault::CredentialKind>("kind", read_kind);
    v.variable = m.optional_text("variable");
    v.environment = m.text("environment");
    // The folder here and the reason in a binding row use text_or_empty because empty text is
    // their form for "none".
    v.folder = m.text_or_empty("folder");
    v.summary = m.text("summary");
    return v;
  });
}

std::expected<BindingRow, ReadError> read_binding_row(const Json& value) {
  return read_object<BindingRow>(value, "binding row", [](Members& m) {
    BindingRow v;
    v.item_id = m.u64("item_id");
    v.name = m.text("name");
    v.bound = m.boolean("bound");
    v.reason = m.text_or_empty("reason");
    return v;
  });
}

std::expected<EventRow, ReadError> read_event_row(const Json& value) {
  return read_object<EventRow>(value, "event row", [](Members& m) {
    EventRow v;
    v.id = m.u64("id");
    v.at = m.u64("at");
    v.kind = m.text("kind");
    v.detail = m.text("detail");
    return v;
  });
}

std::expected<AgentRow, ReadError> read_agent_row(const Json& value) {
  return read_object<AgentRow>(value, "agent row", [](Members& m) {
    AgentRow v;
    v.id = m.u64("id");
    v.name = m.text("name");
    v.created_at = m.u64("created_at");
    v.revoked = m.boolean("revoked");
    v.token_expires_at = m.u64("token_expires_at");
    // Taken as sent and not recomputed from token_expires_at, so a reader whose clock differs
    // still shows the producer's verdict.
    v.token_expired = m.boolean("token_expired");
    v.sees_all = m.boolean("sees_all");
    return v;
  });
}

std::expected<RuleView, ReadError> read_rule_view(const Json& value) {
  return read_object<RuleView>(value, "rule", [](Members& m) {
    RuleView v;
    v.allow = m.texts("allow");
    v.forbid = m.texts("forbid");
    v.expires_at = m.optional_u64("expires_at");
    // Read at 32 bits to match the field, while the times beside it use 64.
    v.max_runs_per_hour = m.optional_u32("max_runs_per_hour");
    v.instruction = m.text("instruction");
    return v;
  });
}

// A grant needs both a recognised mode and a complete rule. The folder alone may be null, and that
// null has a meaning of its own, so it must not be turned into an empty text.
std::expected<GrantRow, ReadError> read_grant_row(const Json& value) {
  return read_object<GrantRow>(value, "grant row", [](Members& m) {
    GrantRow v;
    v.item_id = m.u64("item_id");
    v.item_name = m.text("item_name");
    v.folder = m.optional_text("folder");
    v.mode = m.record<GrantMode>("mode", read_grant_mode);
    v.rule = m.record<RuleView>("rule", read_rule_view);
    return v;
  });
}

std::expected<OperationRow, ReadError> read_operation_row(const Json& value) {
  return read_object<OperationRow>(value, "operation row", [](Members& m) {
    OperationRow v;
    v.item_id = m.u64("item_id");
    v.item_name = m.text("item_name");
    v.operation = m.text("operation");
    return v;
  });
}

// The state is kept as text and not checked against known values, so code that branches on it has
// to cope with others.
std::expected<RequestRow, ReadError> read_request_row(const Json& value) {
  return read_object<RequestRow>(value, "request row", [](Members& m) {
    RequestRow v;
    v.id = m.u64("id");
    v.agent_id = m.u64("agent_id");
    v.agent_name = m.text("agent_name");
    v.item_id = m.u64("item_id");
    v.item_name = m.text("item_name");
    v.reason = m.text("reason");
    v.cwd = m.text("cwd");
    v.created_at = m.u64("created_at");
    v.state = m.text("state");
    return v;
  });
}

std::expected<RunRow, ReadError> read_run_row(const Json& value) {
  return read_object<RunRow>(value, "run row", [](Members& m) {
    RunRow v;
    v.id = m.u64("id");
    v.agent = m.text("agent");
    v.command = m.texts("command");
    v.cwd = m.text("cwd");
    v.variables = m.texts("variables");
    v.purpose = m.text("purpose");
    v.risk = m.text("risk");
    v.user_request = m.text("user_request");
    v.request_source = m.text("request_source");
    v.waiting_secs = m.u64("waiting_secs");
    v.can_remember = m.boolean("can_remember");
    return v;
  });
}

// The state is carried as text and not worked out again from approvals and last_used_at, so the
// thresholds used by pattern_state matter only where the row is filled.
std::expected<PatternRow, ReadError> read_pattern_row(const Json& value) {
  return read_object<PatternRow>(value, "pattern row", [](Members& m) {
    PatternRow v;
    v.id = m.u64("id");
    v.display = m.text("display");
    v.state = m.text("state");
    v.approvals = m.u32("approvals");
    v.uses = m.u64("uses");
    v.last_used_at = m.u64("last_used_at");
    return v;
  });
}

std::expected<ActivityRow, ReadError> read_activity_row(const Json& value) {
  return read_object<ActivityRow>(value, "activity row", [](Members& m) {
    ActivityRow v;
    v.id = m.u64("id");
    v.at = m.u64("at");
    v.agent = m.text("agent");
    v.item = m.text("item");
    v.operation = m.text("operation");
    v.decision = m.text("decision");
    v.reason = m.text("reason");
    return v;
  });
}

// Builds on the row readers above, so an error in one grant, operation or request is an error of
// the whole view.
std::expected<AgentView, ReadError> read_agent_view(const Json& value) {
  return read_object<AgentView>(value, "agent", [](Members& m) {
    AgentView v;
    v.agent = m.record<AgentRow>("agent", read_agent_row);
    v.grants = m.list<GrantRow>("grants", read_grant_row);
    v.operations = m.list<OperationRow>("operations", read_operation_row);
    v.requests = m.list<RequestRow>("requests", read_request_row);
    return v;
  });
}

}  // namespace tovrel::owner::wire
