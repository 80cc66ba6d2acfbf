// Owner-wire requests: the one-line JSON record with which the command line asks the
// running app to act. A `Request` carries the wire version, the command-line session token
// (secret) and one `Command`: a command name of a fixed list of 49 and the command's fields.
// The command set is one table (name, then each field's key, type and presence); reading
// and writing both follow it, so the two sides cannot drift apart.
//
// Reading is strict where it matters and lenient where the wire says so: a known key given
// twice, a missing required key, a null where none is allowed and a value of the wrong JSON
// type or range are refused; unknown keys are skipped; an array may stand for a record's
// object. Writing puts every member in table order, not-given values as null, except the
// few that the table marks as left out. Secret texts are held in wiped buffers.
// Plain values; thread-safe as any value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "vault/types.hpp"

namespace tovrel::owner::wire {

inline constexpr std::uint32_t kWireVersion = 1;

// The 49 commands, in wire order.
enum class CommandName : std::uint8_t {
  Status, Login, Logout, Lock, Show, Code, Add, ItemList, ItemShow, ItemAdd, ItemEdit, ItemDelete, ItemArchive,
  ItemUnarchive, ItemHistory, ItemSetVariable, ItemClearVariable, ItemBindVariables, ItemSetDeclaration,
  ItemSetConnector, ItemClearConnector, ItemConfirmReview, AgentList, AgentShow, AgentAdd, AgentConnect,
  AgentAddRemote, AgentRevoke, AgentRotate, AgentSeeAll, TokenLifetime, GrantSet, GrantRemove, GrantRule,
  OperationAllow, OperationRemove, RequestList, RequestGrant, RequestDeny, RunList, RunApprove, RunDeny,
  PatternList, PatternRemove, Activity, DecisionExport, Backup, ChangePassphrase, Restore,
};
inline constexpr std::size_t kCommandCount = 49;

std::string_view command_text(CommandName name);
std::optional<CommandName> command_from(std::string_view text);

struct DetailInput {
  std::string label;
  SecretText value;
  bool hidden = false;
  DetailInput clone() const { return {label, value.clone(), hidden}; }
};

struct ItemInput {
  std::optional<std::string> name;
  std::optional<vault::CredentialKind> kind;
  std::optional<std::string> service, project, notes, username, host, database, field_name, public_key;
  std::optional<SecretText> secret, key_passphrase;
  std::vector<DetailInput> details;
  std::vector<std::string> remove_details;
  ItemInput clone() const;
};

struct DeclarationInput {
  std::optional<std::string> project, environment, risk, scope, reversibility, provider;
  friend bool operator==(const DeclarationInput&, const DeclarationInput&) = default;
};

struct VariableInput {
  std::uint64_t item_id = 0;
  std::string name;
  friend bool operator==(const VariableInput&, const VariableInput&) = default;
};

enum class GrantMode : std::uint8_t { Ask, Bouncer };

struct RuleInput {
  std::vector<std::string> allow;
  std::vector<std::string> forbid;
  std::optional<std::uint32_t> expires_hours;
  std::optional<std::uint32_t> max_runs_per_hour;
  std::string instruction;
  friend bool operator==(const RuleInput&, const RuleInput&) = default;
};

enum class FieldType : std::uint8_t { Text, Secret, Bool, U32, U64, Texts, Item, Declaration, Variables, Mode, Rule };
enum class Presence : std::uint8_t { Required, Optional, Default };
// How the writer treats a field: always (null when not given), left out when not given,
// or written only when true.
enum class Written : std::uint8_t { Always, WhenGiven, WhenTrue };

struct FieldSpec {
  std::string_view key;
  FieldType type;
  Presence presence;
  Written written = Written::Always;
};

// The fields of a command, in writer order.
std::span<const FieldSpec> command_fields(CommandName name);

// One field's value; monostate is "not given". Defaults are filled in on reading.
using FieldValue = std::variant<std::monostate, std::string, SecretText, bool, std::uint64_t, std::vector<std::string>,
                                ItemInput, DeclarationInput, std::vector<VariableInput>, GrantMode, RuleInput>;

class Command {
 public:
  // A command with every field not given, or at its default.
  explicit Command(CommandName name);
  CommandName name() const { return name_; }

  // Sets a field by key; the value must be of the field's type (checked, else false).
  bool set(std::string_view key, FieldValue value);
  const FieldValue* field(std::string_view key) const;

  std::optional<std::string_view> text(std::string_view key) const;
  const SecretText* secret(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::uint64_t> number(std::string_view key) const;
  const std::vector<std::string>* texts(std::string_view key) const;
  const ItemInput* item(std::string_view key) const;
  const DeclarationInput* declaration(std::string_view key) const;
  const std::vector<VariableInput>* variables(std::string_view key) const;
  std::optional<GrantMode> mode(std::string_view key) const;
  const RuleInput* rule(std::string_view key) const;

  std::vector<FieldValue>& values() { return values_; }
  const std::vector<FieldValue>& values() const { return values_; }

 private:
  CommandName name_;
  std::vector<FieldValue> values_;  // by position in command_fields(name_)
};

struct Request {
  std::uint32_t v = kWireVersion;
  std::optional<SecretText> session;
  Command command{CommandName::Status};
};

// Why a request did not read. The socket answers every reading failure with one sentence;
// this text is for tests and the app's own diagnostics, never the client.
struct ReadError {
  std::string detail;
};

std::string_view grant_mode_text(GrantMode mode);
// "ask" or "bouncer", as the plain name or as an object whose only key is the name and
// whose value is null.
[[nodiscard]] std::expected<GrantMode, ReadError> read_grant_mode(const json::Json& value);

// Reads one request from a line (whitespace around it allowed, nothing else).
[[nodiscard]] std::expected<Request, ReadError> read_request(std::string_view line);
// The request as one compact JSON line, ending with a line feed.
SecretText write_request(const Request& request);

// The record readers, exposed for the wire's other records and tests.
[[nodiscard]] std::expected<Command, ReadError> read_command(const json::Json& value);
json::OrderedJson command_json(const Command& command);

}  // namespace tovrel::owner::wire
