// The agent wire: the request and answer records that agent-side programs (tovrel-mcp,
// tovrel-hook, the doctor check) exchange with the broker, one compact JSON object per line.
//
// The writers are exact: two actions that mean the same give the same bytes, because the
// broker digests the action text for idempotency. Members come in declaration order, absent
// optional members are left out (never null), string maps have ascending keys, and strings
// are escaped by one fixed rule. The readers refuse unknown, repeated and missing members
// and wrong JSON types; they check types only, the broker checks values afterwards.
//
// Secret material (the agent token, the value of save_credential) lives in wiped buffers,
// and so does every text a writer produces from it.
//
// Plain values and free functions without shared state: safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"

namespace tovrel::json {
class SecretWriter;
class TextWriter;
}

namespace tovrel::agent::wire {

using Json = tovrel::json::Json;

// A request line holds at most this many bytes, its line feed included.
inline constexpr std::size_t kMaxRequestLine = 65536;
// The broker answers at most this many request lines on one connection.
inline constexpr std::size_t kMaxRequestsPerConnection = 64;
// Objects and arrays of a wire text nest at most this deep.
inline constexpr std::size_t kMaxNesting = 127;

// ---- sub-records ----

// What a scoped access may do; ordered read < change < deploy < delete.
enum class AccessAction : std::uint8_t { Read, Change, Deploy, Delete };

std::string_view access_action_name(AccessAction action);
// Exactly "read", "change", "deploy" or "delete" (letter case counts).
std::optional<AccessAction> parse_access_action(std::string_view name);
Result<AccessAction> read_access_action(const Json& value);

struct AccessScope {
  AccessAction action = AccessAction::Read;
  std::vector<std::string> hosts;
  friend bool operator==(const AccessScope&, const AccessScope&) = default;
};
Result<AccessScope> read_access_scope(const Json& value);

// How the broker generates a value; absent members take the broker's defaults.
struct GenerateSpec {
  std::optional<std::uint32_t> length;
  std::optional<std::string> alphabet;
  friend bool operator==(const GenerateSpec&, const GenerateSpec&) = default;
};
Result<GenerateSpec> read_generate_spec(const Json& value);

// Which part of a command's output (or a file) becomes the value.
struct ExtractJson {
  std::string path;  // dot path such as "Credentials.SessionToken" or "items.0.key"
  friend bool operator==(const ExtractJson&, const ExtractJson&) = default;
};
struct ExtractLine {
  std::uint32_t line = 0;  // counted from 1
  friend bool operator==(const ExtractLine&, const ExtractLine&) = default;
};
struct ExtractAfter {
  std::string label;  // ends with ":" or "="
  friend bool operator==(const ExtractAfter&, const ExtractAfter&) = default;
};
using Extract = std::variant<ExtractJson, ExtractLine, ExtractAfter>;
Result<Extract> read_extract(const Json& value);

// The secret value an agent hands over with save_credential; wiped when dropped.
class AgentSecret {
 public:
  AgentSecret() = default;
  explicit AgentSecret(std::string_view text) : text_(text) {}
  explicit AgentSecret(SecretText text) : text_(std::move(text)) {}
  AgentSecret(AgentSecret&&) noexcept = default;
  AgentSecret& operator=(AgentSecret&&) noexcept = default;
  AgentSecret clone() const { return AgentSecret(text_.clone()); }

  std::string_view view() const { return text_.view(); }
  bool empty() const { return text_.empty(); }

 private:
  SecretText text_;
};

// ---- actions ----

struct Action;

struct FillInBrowser {
  std::uint64_t item_id = 0;
  std::string url;
  std::vector<std::string> fields;
  std::string user_request;
  std::string purpose;
  std::string cwd;
};

// An operation envelope around one mutating action. Owns its inner action.
struct Tracked {
  std::string operation_id;
  std::optional<std::string> idempotency_key;
  std::unique_ptr<Action> action;
};

struct OperationStatus {
  std::string operation_id;
};

struct CancelOperation {
  std::string operation_id;
};

struct ListAccess {};

struct AccessRequestStatus {
  std::uint64_t request_id = 0;
};

struct CancelAccessRequest {
  std::uint64_t request_id = 0;
};

struct Call {
  std::uint64_t item_id = 0;
  std::string operation;
  std::map<std::string, std::string> params;  // written with ascending keys
};

struct Run {
  std::optional<std::uint64_t> access_request_id;
  std::vector<std::uint64_t> items;
  std::vector<std::uint64_t> codes;  // one-time codes; a non-empty list needs wire version 1
  std::vector<std::string> command;
  std::string cwd;
  std::string purpose;
  std::optional<std::string> path;
  std::optional<std::string> user_request;
};

struct RequestAccess {
  std::optional<AccessScope> scope;
  std::uint64_t item_id = 0;
  std::string reason;
  std::optional<std::string> cwd;
};

struct SubmitUserRequest {
  std::string host;
  std::string cwd;
  std::string prompt;
  std::optional<std::string> transcript_path;
  bool truncated = false;
  std::optional<std::string> source;
};

struct CaptureCredential {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> command;
  std::optional<std::string> file;
  std::optional<std::string> cwd;
  std::optional<std::string> folder;
  std::optional<std::string> purpose;
  std::optional<std::string> path;
  std::optional<Extract> extract;
};

struct GenerateCredential {
  std::string name;
  std::optional<std::uint32_t> length;
  std::optional<std::string> alphabet;
  std::optional<std::string> cwd;
  std::optional<std::string> folder;
};

struct SaveCredential {
  std::optional<std::string> name;
  AgentSecret value;
  std::optional<std::string> cwd;
  std::optional<std::string> folder;
};

struct AskOwnerForCredential {
  std::string name;
  std::string purpose;
  std::optional<std::string> where_to_get;
  std::optional<std::string> cwd;
  std::optional<std::string> folder;
};

struct UpdateCredential {
  std::uint64_t item_id = 0;
  std::optional<std::vector<std::string>> command;
  std::optional<std::string> file;
  std::optional<GenerateSpec> generate;
  std::optional<std::string> cwd;
  std::optional<std::string> path;
  std::optional<Extract> extract;
};

struct DescribeCredential {
  std::uint64_t item_id = 0;
  std::optional<std::string> name;
  std::optional<std::string> notes;
  std::optional<std::string> env_name;
  std::optional<std::vector<std::string>> placeholder_hosts;
};

// The seventeen kinds, in declaration order (the order of `Action::Variant`).
enum class Kind : std::uint8_t {
  FillInBrowser,
  Tracked,
  OperationStatus,
  CancelOperation,
  ListAccess,
  AccessRequestStatus,
  CancelAccessRequest,
  Call,
  Run,
  RequestAccess,
  SubmitUserRequest,
  CaptureCredential,
  GenerateCredential,
  SaveCredential,
  AskOwnerForCredential,
  UpdateCredential,
  DescribeCredential,
};

// The wire name of a kind, such as "fill_in_browser".
std::string_view kind_name(Kind kind);
std::optional<Kind> parse_kind(std::string_view name);

// One action: a tagged union of the seventeen kinds. Move-only because a tracked envelope
// owns its inner action and save_credential owns a secret; `clone` copies deliberately.
struct Action {
  using Variant = std::variant<FillInBrowser, Tracked, OperationStatus, CancelOperation, ListAccess,
                               AccessRequestStatus, CancelAccessRequest, Call, Run, RequestAccess,
                               SubmitUserRequest, CaptureCredential, GenerateCredential, SaveCredential,
                               AskOwnerForCredential, UpdateCredential, DescribeCredential>;

  Variant value;

  Action() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Action>)
  Action(T&& alternative) : value(std::forward<T>(alternative)) {}  // NOLINT: implicit on purpose

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <class T>
  T* get_if() { return std::get_if<T>(&value); }

  Action clone() const;
};

// Wraps an action in an operation envelope.
Action tracked(std::string operation_id, std::optional<std::string> idempotency_key, Action inner);

// The action that a version and kind rules look at: through every tracked envelope.
const Action& innermost(const Action& action);

// ---- envelope ----

struct WireRequest {
  std::uint32_t v = 0;
  SecretText token;
  std::optional<std::string> host_session;
  Action action;
};

// Version rule: 1 when the action, seen through tracked envelopes, is a run with one-time
// codes; 0 otherwise.
std::uint32_t required_version(const Action& action);

struct WireError {
  std::string code;
  std::string message;
  friend bool operator==(const WireError&, const WireError&) = default;
};

struct WireResponse {
  std::optional<std::string> operation_id;
  bool ok = false;
  std::optional<Json> result;
  // The result already written as compact wire JSON (as `write_json` writes it), for an
  // answer too large to build as a document first; written in place of `result`. Only
  // the broker's handlers set it: a read answer always carries `result`.
  std::optional<std::string> result_text;
  std::optional<WireError> error;

  // A refusal: ok false with the code and the message, nothing else.
  // Takes fixed text and text built at run time alike.
  static WireResponse failure(std::string_view code, std::string message);
  // A success, with the kind's result when it answers with data.
  static WireResponse success(std::optional<Json> result = std::nullopt);
  // A success whose result is already written.
  static WireResponse success_text(std::string result_text);
};

// ---- writers (no failure of their own) ----

// The request line without its line feed; secret because it carries the token.
SecretText write_request(const WireRequest& request);
// The action alone; secret because save_credential carries a value.
SecretText write_action(const Action& action);
std::string write_response(const WireResponse& response);
// Appends a generic value as the wire writes it: compact, object members in ascending key
// order, strings escaped by the writers' one rule.
void write_json(json::SecretWriter& out, const Json& value);
void write_json(json::TextWriter& out, const Json& value);

// ---- readers ----
// Faults are Error{"invalid_wire", description}; the description goes to no peer.

// One request line (a trailing line feed, and whitespace around the JSON, are allowed).
Result<WireRequest> read_request(std::string_view line);
Result<Action> read_action(std::string_view text);
// The same for an action already parsed as a generic value (the inner action of tracked).
Result<Action> read_action_json(const Json& value);
Result<WireResponse> read_response(std::string_view text);
Result<WireError> read_error(std::string_view text);
Result<WireError> read_error_json(const Json& value);

}  // namespace tovrel::agent::wire
