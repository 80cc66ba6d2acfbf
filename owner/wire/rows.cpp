#include "owner/wire/rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "owner/wire/members.hpp"

namespace tovrel::owner::wire {

namespace {

using json::Json;
using json::OrderedJson;

template <class T>
OrderedJson nullable(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

OrderedJson texts_json(const std::vector<std::string>& texts) {
  OrderedJson out = OrderedJson::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

std::expected<vault::CredentialKind, ReadError> read_kind(const Json& v) {
  if (v.is_string()) {
    if (auto kind = vault::kind_from_str(v.get_ref<const std::string&>())) return *kind;
  }
  return bad("is not one of api_key, login, ssh_key, database, custom");
}

std::expected<VaultState, ReadError> read_vault_state(const Json& v) {
  const std::string_view name = enum_name(v);
  for (auto state : {VaultState::None, VaultState::Locked, VaultState::Unlocked}) {
    if (name == vault_state_text(state)) return state;
  }
  return bad("is not one of none, locked, unlocked");
}

}  // namespace

std::string_view vault_state_text(VaultState state) {
  switch (state) {
    case VaultState::None: return "none";
    case VaultState::Locked: return "locked";
    case VaultState::Unlocked: return "unlocked";
  }
  return "none";
}

std::string pattern_state(bool blocked, std::uint32_t approvals, std::uint64_t last_used_at, std::uint64_t now) {
  if (blocked) return "blocked";
  const std::uint64_t idle = now > last_used_at ? now - last_used_at : 0;
  if (idle > kPatternExpirySeconds) return "expired";
  if (approvals < kPatternActiveApprovals) return fmt::format("learning ({} approvals)", approvals);
  return "active";
}

bool token_expired(std::uint64_t expires_at, std::int64_t now) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) >= expires_at;
}

std::string item_name_or_id(const std::optional<std::string>& name, std::uint64_t id) {
  return name ? *name : fmt::format("Item {}", id);
}

// ---- writing ----

void members_json(OrderedJson& out, const StatusView& v) {
  out["version"] = v.version;
  out["vault"] = std::string(vault_state_text(v.vault));
  out["vault_path"] = nullable(v.vault_path);
  out["broker"] = v.broker;
  out["broker_socket"] = nullable(v.broker_socket);
  out["touch_id"] = v.touch_id;
  out["session"] = v.session;
  out["waiting_runs"] = nullable(v.waiting_runs);
  out["open_requests"] = nullable(v.open_requests);
  out["items_to_review"] = nullable(v.items_to_review);
}

void members_json(OrderedJson& out, const ItemView& v) {
  out["id"] = v.id;
  out["name"] = v.name;
  out["kind"] = std::string(vault::kind_text(v.kind));
  out["service"] = v.service;
  out["project"] = v.project;
  out["notes"] = v.notes;
  out["username"] = v.username;
  out["host"] = v.host;
  out["database"] = v.database;
  out["field_name"] = v.field_name;
  out["public_key"] = v.public_key;
  out["revision"] = v.revision;
  out["archived"] = v.archived;
  out["secret_fields"] = texts_json(v.secret_fields);
  out["details"] = list_json(v.details);
  out["variable"] = v.variable ? record_json(*v.variable) : OrderedJson(nullptr);
  out["declaration"] = record_json(v.declaration);
  out["connector"] = nullable(v.connector);
  out["needs_review"] = v.needs_review;
  out["added"] = nullable(v.added);
  out["changed"] = nullable(v.changed);
  out["used"] = nullable(v.used);
}

void members_json(OrderedJson& out, const AgentView& v) {
  out["agent"] = record_json(v.agent);
  out["grants"] = list_json(v.grants);
  out["operations"] = list_json(v.operations);
  out["requests"] = list_json(v.requests);
}

namespace {
template <class View>
OrderedJson view_json(const View& v) {
  OrderedJson out = OrderedJson::object();
  members_json(out, v);
  return out;
}
}  // namespace

OrderedJson record_json(const StatusView& v) { return view_json(v); }
OrderedJson record_json(const ItemView& v) { return view_json(v); }
OrderedJson record_json(const AgentView& v) { return view_json(v); }

OrderedJson record_json(const DetailView& v) {
  OrderedJson out = OrderedJson::object();
  out["label"] = v.label;
  out["value"] = nullable(v.value);
  out["hidden"] = v.hidden;
  return out;
}

OrderedJson record_json(const VariableView& v) {
  OrderedJson out = OrderedJson::object();
  out["name"] = v.name;
  out["field"] = v.field;
  out["placeholder_hosts"] = texts_json(v.placeholder_hosts);
  return out;
}

OrderedJson record_json(const DeclarationView& v) {
  OrderedJson out = OrderedJson::object();
  out["project"] = v.project;
  out["environment"] = v.environment;
  out["risk"] = v.risk;
  out["scope"] = v.scope;
  out["reversibility"] = v.reversibility;
  out["provider"] = nullable(v.provider);
  out["suggested"] = v.suggested;
  return out;
}

OrderedJson record_json(const ItemRow& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.id;
  out["name"] = v.name;
  out["kind"] = std::string(vault::kind_text(v.kind));
  out["service"] = v.service;
  out["project"] = v.project;
  out["revision"] = v.revision;
  out["archived"] = v.archived;
  out["variable"] = nullable(v.variable);
  return out;
}

OrderedJson record_json(const AddedRow& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.id;
  out["name"] = v.name;
  out["kind"] = std::string(vault::kind_text(v.kind));
  out["variable"] = nullable(v.variable);
  out["environment"] = v.environment;
  out["folder"] = v.folder;
  out["summary"] = v.summary;
  return out;
}

OrderedJson record_json(const BindingRow& v) {
  OrderedJson out = OrderedJson::object();
  out["item_id"] = v.item_id;
  out["name"] = v.name;
  out["bound"] = v.bound;
  out["reason"] = v.reason;
  return out;
}

OrderedJson record_json(const EventRow& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.id;
  out["at"] = v.at;
  out["kind"] = v.kind;
  out["detail"] = v.detail;
  return out;
}

OrderedJson record_json(const AgentRow& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.id;
  out["name"] = v.name;
  out["created_at"] = v.created_at;
  out["revoked"] = v.revoked;
  out["token_expires_at"] = v.token_expires_at;
  out["token_expired"] = v.token_expired;
  out["sees_all"] = v.sees_all;
  return out;
}

OrderedJson record_json(const RuleView& v) {
  OrderedJson out = OrderedJson::object();
  out["allow"] = texts_json(v.allow);
  out["forbid"] = texts_json(v.forbid);
  out["expires_at"] = nullable(v.expires_at);
  out["max_runs_per_hour"] = nullable(v.max_runs_per_hour);
  out["instruction"] = v.instruction;
  return out;
}

OrderedJson record_json(const GrantRow& v) {
  OrderedJson out = OrderedJson::object();
  out["item_id"] = v.item_id;
  out["item_name"] = v.item_name;
  out["folder"] = nullable(v.folder);
  out["mode"] = std::string(grant_mode_text(v.mode));
  out["rule"] = record_json(v.rule);
  return out;
}

OrderedJson record_json(const OperationRow& v) {
  OrderedJson out = OrderedJson::object();
  out["item_id"] = v.item_id;
  out["item_name"] = v.item_name;
  out["operation"] = v.operation;
  return out;
}

OrderedJson record_json(const RequestRow& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.id;
  out["agent_id"] = v.agent_id;
  out["agent_name"] = v.agent_name;
  out["item_id"] = v.item_id;
  out["item_name"] = v.item_name;
  out["reason"] = v.reason;
  out["cwd"] = v.cwd;
  out["created_at"] = v.created_at;
  out["state"] = v.state;
  return out;
}

OrderedJson record_json(const RunRow& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.id;
  out["agent"] = v.agent;
  out["command"] = texts_json(v.command);
  out["cwd"] = v.cwd;
  out["variables"] = texts_json(v.variables);
  out["purpose"] = v.purpose;
  out["risk"] = v.risk;
  out["user_request"] = v.user_request;
  out["request_source"] = v.request_source;
  out["waiting_secs"] = v.waiting_secs;
  out["can_remember"] = v.can_remember;
  return out;
}

OrderedJson record_json(const PatternRow& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.id;
  out["display"] = v.display;
  out["state"] = v.state;
  out["approvals"] = v.approvals;
  out["uses"] = v.uses;
  out["last_used_at"] = v.last_used_at;
  return out;
}

OrderedJson record_json(const ActivityRow& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.id;
  out["at"] = v.at;
  out["agent"] = v.agent;
  out["item"] = v.item;
  out["operation"] = v.operation;
  out["decision"] = v.decision;
  out["reason"] = v.reason;
  return out;
}

// ---- reading ----

std::expected<StatusView, ReadError> read_status_view(const Json& value) {
  return read_object<StatusView>(value, "status", [](Members& m) {
    StatusView v;
    v.version = m.text("version");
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
    v.details = m.list<DetailView>("details", read_detail_view);
    v.variable = m.optional_record<VariableView>("variable", read_variable_view);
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
    v.max_runs_per_hour = m.optional_u32("max_runs_per_hour");
    v.instruction = m.text("instruction");
    return v;
  });
}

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
