// The rows and views that owner-wire answers carry: views describe one thing in full (the
// app's status, one credential, one agent), rows are the elements of lists. Each record is
// written with every member in declared order, an absent optional member as null, and read
// back with members in any order, unknown members skipped, a repeated or missing required
// member refused. The desktop app fills them; the command line reads and prints them.
// None of them carries a secret value. Plain values; thread-safe as any value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "owner/wire/request.hpp"
#include "owner/wire/writer.hpp"
#include "vault/types.hpp"

namespace tovrel::owner::wire {

enum class VaultState : std::uint8_t { None, Locked, Unlocked };
std::string_view vault_state_text(VaultState state);

struct StatusView {
  std::string version;
  VaultState vault = VaultState::None;
  std::optional<std::string> vault_path;
  std::string broker;
  std::optional<std::string> broker_socket;
  bool touch_id = false;
  bool session = false;
  // Only with an unlocked vault and a valid command-line session.
  std::optional<std::uint64_t> waiting_runs, open_requests, items_to_review;
  friend bool operator==(const StatusView&, const StatusView&) = default;
};

struct DetailView {
  std::string label;
  std::optional<std::string> value;  // null when the line has none to show
  bool hidden = false;
  friend bool operator==(const DetailView&, const DetailView&) = default;
};

struct VariableView {
  std::string name;
  std::string field;
  std::vector<std::string> placeholder_hosts;
  friend bool operator==(const VariableView&, const VariableView&) = default;
};

struct DeclarationView {
  std::string project, environment, risk, scope, reversibility;
  std::optional<std::string> provider;
  bool suggested = false;
  friend bool operator==(const DeclarationView&, const DeclarationView&) = default;
};

struct ItemView {
  std::uint64_t id = 0;
  std::string name;
  vault::CredentialKind kind = vault::CredentialKind::Custom;
  std::string service, project, notes, username, host, database, field_name, public_key;
  std::uint64_t revision = 0;
  bool archived = false;
  std::vector<std::string> secret_fields;
  std::vector<DetailView> details;
  std::optional<VariableView> variable;
  DeclarationView declaration;
  std::optional<std::string> connector;
  bool needs_review = false;
  std::optional<std::uint64_t> added, changed, used;
  friend bool operator==(const ItemView&, const ItemView&) = default;
};

struct ItemRow {
  std::uint64_t id = 0;
  std::string name;
  vault::CredentialKind kind = vault::CredentialKind::Custom;
  std::string service, project;
  std::uint64_t revision = 0;
  bool archived = false;
  std::optional<std::string> variable;
  friend bool operator==(const ItemRow&, const ItemRow&) = default;
};

struct AddedRow {
  std::uint64_t id = 0;
  std::string name;
  vault::CredentialKind kind = vault::CredentialKind::Custom;
  std::optional<std::string> variable;
  std::string environment;
  std::string folder;   // path components joined with " / "; empty when none
  std::string summary;  // parts joined with " · "
  friend bool operator==(const AddedRow&, const AddedRow&) = default;
};

struct BindingRow {
  std::uint64_t item_id = 0;
  std::string name;
  bool bound = false;
  std::string reason;  // empty when bound
  friend bool operator==(const BindingRow&, const BindingRow&) = default;
};

struct EventRow {
  std::uint64_t id = 0;
  std::uint64_t at = 0;
  std::string kind;
  std::string detail;
  friend bool operator==(const EventRow&, const EventRow&) = default;
};

struct AgentRow {
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t created_at = 0;
  bool revoked = false;
  std::uint64_t token_expires_at = 0;
  bool token_expired = false;
  bool sees_all = false;
  friend bool operator==(const AgentRow&, const AgentRow&) = default;
};

struct RuleView {
  std::vector<std::string> allow;
  std::vector<std::string> forbid;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint32_t> max_runs_per_hour;
  std::string instruction;
  friend bool operator==(const RuleView&, const RuleView&) = default;
};

struct GrantRow {
  std::uint64_t item_id = 0;
  std::string item_name;
  std::optional<std::string> folder;  // null: the grant holds in any folder
  GrantMode mode = GrantMode::Ask;
  RuleView rule;
  friend bool operator==(const GrantRow&, const GrantRow&) = default;
};

struct OperationRow {
  std::uint64_t item_id = 0;
  std::string item_name;
  std::string operation;
  friend bool operator==(const OperationRow&, const OperationRow&) = default;
};

struct RequestRow {
  std::uint64_t id = 0;
  std::uint64_t agent_id = 0;
  std::string agent_name;
  std::uint64_t item_id = 0;
  std::string item_name;
  std::string reason;
  std::string cwd;
  std::uint64_t created_at = 0;
  std::string state;
  friend bool operator==(const RequestRow&, const RequestRow&) = default;
};

struct RunRow {
  std::uint64_t id = 0;
  std::string agent;
  std::vector<std::string> command;
  std::string cwd;
  std::vector<std::string> variables;
  std::string purpose, risk, user_request, request_source;
  std::uint64_t waiting_secs = 0;
  bool can_remember = false;
  friend bool operator==(const RunRow&, const RunRow&) = default;
};

struct PatternRow {
  std::uint64_t id = 0;
  std::string display;
  std::string state;
  std::uint32_t approvals = 0;
  std::uint64_t uses = 0;
  std::uint64_t last_used_at = 0;
  friend bool operator==(const PatternRow&, const PatternRow&) = default;
};

struct ActivityRow {
  std::uint64_t id = 0;
  std::uint64_t at = 0;
  std::string agent, item, operation, decision, reason;
  friend bool operator==(const ActivityRow&, const ActivityRow&) = default;
};

struct AgentView {
  AgentRow agent;
  std::vector<GrantRow> grants;
  std::vector<OperationRow> operations;
  std::vector<RequestRow> requests;
  friend bool operator==(const AgentView&, const AgentView&) = default;
};

// ---- values the producers compute ----

// A pattern unused for longer than this is shown as expired.
inline constexpr std::uint64_t kPatternExpirySeconds = 2'592'000;
// Approvals from which a pattern is active rather than learning.
inline constexpr std::uint32_t kPatternActiveApprovals = 3;

// "blocked", "expired", "learning (N approvals)" or "active"; a last use in the future
// counts as now.
std::string pattern_state(bool blocked, std::uint32_t approvals, std::uint64_t last_used_at, std::uint64_t now);
// At or past the expiry second; a clock before 1970 counts as 0.
bool token_expired(std::uint64_t expires_at, std::int64_t now);
// The item's title, or "Item <id>" when no live item has that id.
std::string item_name_or_id(const std::optional<std::string>& name, std::uint64_t id);

// ---- JSON forms ----
// `write_members` writes a record's members into the object being written, which may
// already hold others (the inline views of an answer put theirs after "type").

void write_members(Writer& out, const StatusView& v);
void write_members(Writer& out, const ItemView& v);
void write_members(Writer& out, const AgentView& v);
void write_members(Writer& out, const DetailView& v);
void write_members(Writer& out, const VariableView& v);
void write_members(Writer& out, const DeclarationView& v);
void write_members(Writer& out, const ItemRow& v);
void write_members(Writer& out, const AddedRow& v);
void write_members(Writer& out, const BindingRow& v);
void write_members(Writer& out, const EventRow& v);
void write_members(Writer& out, const AgentRow& v);
void write_members(Writer& out, const RuleView& v);
void write_members(Writer& out, const GrantRow& v);
void write_members(Writer& out, const OperationRow& v);
void write_members(Writer& out, const RequestRow& v);
void write_members(Writer& out, const RunRow& v);
void write_members(Writer& out, const PatternRow& v);
void write_members(Writer& out, const ActivityRow& v);

// One record as an object.
template <class T>
void write_record(Writer& out, const T& record) {
  out.begin_object();
  write_members(out, record);
  out.end_object();
}

template <class T>
void write_list(Writer& out, const std::vector<T>& rows) {
  out.begin_array();
  for (const auto& row : rows) write_record(out, row);
  out.end_array();
}

// Readers of each record from its JSON object (a view's members may stand beside others).
[[nodiscard]] std::expected<StatusView, ReadError> read_status_view(const json::Json& value);
[[nodiscard]] std::expected<ItemView, ReadError> read_item_view(const json::Json& value);
[[nodiscard]] std::expected<AgentView, ReadError> read_agent_view(const json::Json& value);
[[nodiscard]] std::expected<DetailView, ReadError> read_detail_view(const json::Json& value);
[[nodiscard]] std::expected<VariableView, ReadError> read_variable_view(const json::Json& value);
[[nodiscard]] std::expected<DeclarationView, ReadError> read_declaration_view(const json::Json& value);
[[nodiscard]] std::expected<ItemRow, ReadError> read_item_row(const json::Json& value);
[[nodiscard]] std::expected<AddedRow, ReadError> read_added_row(const json::Json& value);
[[nodiscard]] std::expected<BindingRow, ReadError> read_binding_row(const json::Json& value);
[[nodiscard]] std::expected<EventRow, ReadError> read_event_row(const json::Json& value);
[[nodiscard]] std::expected<AgentRow, ReadError> read_agent_row(const json::Json& value);
[[nodiscard]] std::expected<RuleView, ReadError> read_rule_view(const json::Json& value);
[[nodiscard]] std::expected<GrantRow, ReadError> read_grant_row(const json::Json& value);
[[nodiscard]] std::expected<OperationRow, ReadError> read_operation_row(const json::Json& value);
[[nodiscard]] std::expected<RequestRow, ReadError> read_request_row(const json::Json& value);
[[nodiscard]] std::expected<RunRow, ReadError> read_run_row(const json::Json& value);
[[nodiscard]] std::expected<PatternRow, ReadError> read_pattern_row(const json::Json& value);
[[nodiscard]] std::expected<ActivityRow, ReadError> read_activity_row(const json::Json& value);

// One record as compact JSON (no line end) or indented by two spaces.
template <class T>
std::string write_record(const T& record, bool indented = false) {
  Writer out(indented ? std::optional<int>(2) : std::nullopt, 256);
  write_record(out, record);
  return std::string(out.take().view());
}

}  // namespace tovrel::owner::wire
