/*
 * Writes agent requests, actions and responses as JSON text, and converts kinds and access actions
 * to and from their wire names. A public writer opens an Out buffer and an Object on it; Object
 * writes each key and hands the value to the matching write_value overload. An Action goes through
 * std::visit to KindWriter, which fixes the members and their order for each kind. Empty optionals
 * are left out rather than written as null. An action can own another one through Tracked, so
 * cloning and version lookup follow that chain.
 */
#include "agent/wire.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/json_writer.hpp"

namespace tovrel::agent::wire {
namespace {

// Indexed by the numeric value of Kind, so the order must follow that enum: "run" is entry 8. The
// static_assert catches a missing or extra name, but not two names that changed places.
constexpr std::array<std::string_view, 17> kKindNames = {
    "fill_in_browser",       "tracked",
    "operation_status",      "cancel_operation",
    "list_access",           "access_request_status",
    "cancel_access_request", "call",
    "run",                   "request_access",
    "submit_user_request",   "capture_credential",
    "generate_credential",   "save_credential",
    "ask_owner_for_credential", "update_credential",
    "describe_credential",
};
static_assert(kKindNames.size() == std::variant_size_v<Action::Variant>);

// Indexed by the numeric value of AccessAction. The action enum of tovrel_request_access in
// agent/tools.cpp lists the same four words.
constexpr std::array<std::string_view, 4> kAccessActionNames = {"read", "change", "deploy", "delete"};

// The writers start with this much room; most actions fit without growing.
constexpr std::size_t kInitialWriteBuffer = 128;

// Appends wire JSON to one growing wiped buffer.
class Out : public json::SecretWriter {
 public:
  Out() : SecretWriter(kInitialWriteBuffer) {}
  using SecretWriter::number;
  // Declaring this overload hides the inherited ones, which is why the using line above brings
  // them back.
  void number(std::uint32_t value) { SecretWriter::number(std::uint64_t{value}); }
};

// Every value writer is declared up front so that the member templates below find them all.
void write_value(Out& out, const Action& action);
void write_value(Out& out, const std::map<std::string, std::string>& map);
void write_value(Out& out, const AccessScope& scope);
void write_value(Out& out, const GenerateSpec& spec);
void write_value(Out& out, const Extract& extract);
void write_value(Out& out, const Json& value);
void write_value(Out& out, const WireError& error);

void write_value(Out& out, const std::string& text) { out.string(text); }
void write_value(Out& out, std::uint64_t value) { out.number(value); }
void write_value(Out& out, std::uint32_t value) { out.number(value); }
void write_value(Out& out, bool value) { out.boolean(value); }
void write_value(Out& out, const AgentSecret& secret) { out.string(secret.view()); }
void write_value(Out& out, AccessAction action) { out.string(access_action_name(action)); }

template <class T>
void write_value(Out& out, const std::vector<T>& list);

template <class T>
void write_value(Out& out, const std::vector<T>& list) {
  // The comma goes before each element but the first, so none trails, and an empty list gives [].
  out.raw("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.raw(",");
    write_value(out, list[i]);
  }
  out.raw("]");
}

// One object being written: members separated by commas, in the order they are added.
class Object {
 public:
  // The constructor writes the opening brace, but no destructor writes the closing one: the caller
  // must call close() after the last member and before taking the buffer. write_response, when it
  // has a result_text, writes that brace itself.
  explicit Object(Out& out) : out_(out) { out_.raw("{"); }
  void close() { out_.raw("}"); }

  template <class T>
  Object& member(std::string_view name, const T& value) {
    key(name);
    write_value(out_, value);
    return *this;
  }
  template <class T>
  Object& optional(std::string_view name, const std::optional<T>& value) {
    // An empty optional adds neither key nor comma, so the separators stay right for the next
    // member.
    if (value) member(name, *value);
    return *this;
  }

  // Public so that a value can be written straight to the buffer after its key, as write_request
  // does with the token. Exactly one value must follow each call, or the JSON breaks.
  void key(std::string_view name) {
    if (!first_) out_.raw(",");
    first_ = false;
    out_.string(name);
    out_.raw(":");
  }

 private:
  Out& out_;
  bool first_ = true;
};

void write_value(Out& out, const std::map<std::string, std::string>& map) {
  // std::map orders std::string keys by char_traits, which compares bytes as unsigned.
  Object obj(out);
  for (const auto& [key, value] : map) obj.member(key, value);
  obj.close();
}

void write_value(Out& out, const AccessScope& scope) {
  Object obj(out);
  obj.member("action", scope.action).member("hosts", scope.hosts);
  obj.close();
}

void write_value(Out& out, const GenerateSpec& spec) {
  Object obj(out);
  // With both values absent this gives {}.
  obj.optional("length", spec.length).optional("alphabet", spec.alphabet);
  obj.close();
}

void write_value(Out& out, const Extract& extract) {
  Object obj(out);
  // A variant holds one alternative at a time, so at most one of these three lines writes a
  // member.
  if (const auto* json = std::get_if<ExtractJson>(&extract)) obj.member("json", json->path);
  if (const auto* line = std::get_if<ExtractLine>(&extract)) obj.member("line", line->line);
  if (const auto* after = std::get_if<ExtractAfter>(&extract)) obj.member("after", after->label);
  obj.close();
}

// The members of each kind after `kind`, in writer order.
struct KindWriter {
  // The Object that write_value opened, with kind already in it and closed there afterwards.
  // std::visit needs an overload for each alternative, so a new kind does not compile until its
  // members are written here.
  Object& o;

  void operator()(const FillInBrowser& a) {
    o.member("item_id", a.item_id).member("url", a.url).member("fields", a.fields);
    o.member("user_request", a.user_request).member("purpose", a.purpose).member("cwd", a.cwd);
  }
  void operator()(const Tracked& a) {
    o.member("operation_id", a.operation_id).optional("idempotency_key", a.idempotency_key);
    // The wrapped action becomes a nested object through the same write_value, so wrappers can
    // nest. A null pointer leaves the member out.
    if (a.action) o.member("action", *a.action);
  }
  void operator()(const OperationStatus& a) { o.member("operation_id", a.operation_id); }
  void operator()(const CancelOperation& a) { o.member("operation_id", a.operation_id); }
  void operator()(const ListAccess&) {}
  void operator()(const AccessRequestStatus& a) { o.member("request_id", a.request_id); }
  void operator()(const CancelAccessRequest& a) { o.member("request_id", a.request_id); }
  void operator()(const Call& a) {
    o.member("item_id", a.item_id).member("operation", a.operation).member("params", a.params);
  }
  void operator()(const Run& a) {
    // items is written even when empty, as [], while codes is left out when empty. That matches
    // required_version, which gives 1 only for a run that has codes.
    o.optional("access_request_id", a.access_request_id).member("items", a.items);
    if (!a.codes.empty()) o.member("codes", a.codes);
    o.member("command", a.command).member("cwd", a.cwd).member("purpose", a.purpose);
    o.optional("path", a.path).optional("user_request", a.user_request);
  }
  void operator()(const RequestAccess& a) {
    o.optional("scope", a.scope).member("item_id", a.item_id).member("reason", a.reason);
    o.optional("cwd", a.cwd);
  }
  void operator()(const SubmitUserRequest& a) {
    o.member("host", a.host).member("cwd", a.cwd).member("prompt", a.prompt);
    o.optional("transcript_path", a.transcript_path);
    // Written only when true; a false flag leaves no member.
    if (a.truncated) o.member("truncated", true);
    o.optional("source", a.source);
  }
  void operator()(const CaptureCredential& a) {
    o.optional("name", a.name).optional("command", a.command).optional("file", a.file);
    o.optional("cwd", a.cwd).optional("folder", a.folder).optional("purpose", a.purpose);
    o.optional("path", a.path).optional("extract", a.extract);
  }
  void operator()(const GenerateCredential& a) {
    o.member("name", a.name).optional("length", a.length).optional("alphabet", a.alphabet);
    o.optional("cwd", a.cwd).optional("folder", a.folder);
  }
  void operator()(const SaveCredential& a) {
    o.optional("name", a.name).member("value", a.value).optional("cwd", a.cwd);
    o.optional("folder", a.folder);
  }
  void operator()(const AskOwnerForCredential& a) {
    o.member("name", a.name).member("purpose", a.purpose).optional("where_to_get", a.where_to_get);
    o.optional("cwd", a.cwd).optional("folder", a.folder);
  }
  void operator()(const UpdateCredential& a) {
    o.member("item_id", a.item_id).optional("command", a.command).optional("file", a.file);
    o.optional("generate", a.generate).optional("cwd", a.cwd).optional("path", a.path);
    o.optional("extract", a.extract);
  }
  void operator()(const DescribeCredential& a) {
    o.member("item_id", a.item_id).optional("name", a.name).optional("notes", a.notes);
    o.optional("env_name", a.env_name).optional("placeholder_hosts", a.placeholder_hosts);
  }
};

void write_value(Out& out, const Action& action) {
  Object obj(out);
  // No writer here takes a string_view, so the name becomes a std::string to reach the overload
  // for text.
  obj.member("kind", std::string(kind_name(action.kind())));
  std::visit(KindWriter{obj}, action.value);
  obj.close();
}

void write_value(Out& out, const Json& value) { write_json(out, value); }

void write_value(Out& out, const WireError& error) {
  Object obj(out);
  obj.member("code", error.code).member("message", error.message);
  obj.close();
}

// For responses, which are returned as a plain std::string; requests and actions are returned as
// SecretText.
std::string to_text(SecretBytes bytes) { return std::string(bytes.view()); }

}  // namespace

std::string_view access_action_name(AccessAction action) {
  // There is no range check: the value must be one of the four enumerators, or the index runs past
  // the table.
  return kAccessActionNames[static_cast<std::size_t>(action)];
}

std::optional<AccessAction> parse_access_action(std::string_view name) {
  // The comparison is exact and case-sensitive, and the position found is the enum value: "deploy"
  // gives 2, "Deploy" gives nullopt.
  for (std::size_t i = 0; i < kAccessActionNames.size(); ++i) {
    if (kAccessActionNames[i] == name) return static_cast<AccessAction>(i);
  }
  return std::nullopt;
}

std::string_view kind_name(Kind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<Kind> parse_kind(std::string_view name) {
  // Searches the table that kind_name indexes, so the two directions cannot drift apart.
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

namespace {

// Visitor behind Action::clone. The two specific overloads win over the template: Tracked owns its
// inner action through a unique_ptr and cannot be copied plainly, and the secret in SaveCredential
// is copied through its own clone().
struct Cloner {
  Action operator()(const Tracked& t) const {
    // Starts with a null action and clones the inner one recursively if there is one, so a null
    // stays null and the copy never shares its inner action with the source.
    Tracked copy{t.operation_id, t.idempotency_key, nullptr};
    if (t.action) copy.action = std::make_unique<Action>(t.action->clone());
    return Action(std::move(copy));
  }
  Action operator()(const SaveCredential& s) const {
    return Action(SaveCredential{s.name, s.value.clone(), s.cwd, s.folder});
  }
  template <class T>
  Action operator()(const T& plain) const {
    return Action(T(plain));
  }
};

}  // namespace

Action Action::clone() const { return std::visit(Cloner{}, value); }

Action tracked(std::string operation_id, std::optional<std::string> idempotency_key, Action inner) {
  return Action(Tracked{std::move(operation_id), std::move(idempotency_key),
                        std::make_unique<Action>(std::move(inner))});
}

const Action& innermost(const Action& action) {
  // The result refers into the given action and is valid only as long as that action lives. For a
  // run wrapped twice the loop steps twice and returns the run; a Tracked with a null action is
  // returned itself.
  const Action* current = &action;
  while (const auto* t = current->get_if<Tracked>()) {
    if (!t->action) break;
    current = t->action.get();
  }
  return *current;
}

std::uint32_t required_version(const Action& action) {
  // Looks through the wrappers, so a tracked run with codes [7] gives 1 just like a bare one. A
  // run without codes and the other kinds give 0.
  const auto* run = innermost(action).get_if<Run>();
  return run != nullptr && !run->codes.empty() ? 1 : 0;
}

WireResponse WireResponse::failure(std::string_view code, std::string message) {
  WireResponse response;
  response.ok = false;
  response.error = WireError{std::string(code), std::move(message)};
  return response;
}

WireResponse WireResponse::success(std::optional<Json> result) {
  WireResponse response;
  response.ok = true;
  response.result = std::move(result);
  return response;
}

SecretText write_request(const WireRequest& request) {
  Out out;
  Object obj(out);
  obj.member("v", request.v);
  // The token goes from its view directly into the buffer, without a std::string in between.
  obj.key("token");
  out.string(request.token.view());
  obj.optional("host_session", request.host_session);
  obj.member("action", request.action);
  obj.close();
  return SecretText(out.take());
}

SecretText write_action(const Action& action) {
  Out out;
  write_value(out, action);
  return SecretText(out.take());
}

// The text must already be valid JSON, because write_response inserts it without escaping or
// checking. When it is set, result is not written.
WireResponse WireResponse::success_text(std::string result_text) {
  WireResponse response;
  response.ok = true;
  response.result_text = std::move(result_text);
  return response;
}

std::string write_response(const WireResponse& response) {
  Out out;
  Object obj(out);
  obj.optional("operation_id", response.operation_id).member("ok", response.ok);
  if (!response.result_text) {
    obj.optional("result", response.result).optional("error", response.error);
    obj.close();
    return to_text(out.take());
  }
  // A written result is copied once, between the members before and after it; the room
  // left at the end takes the line feed that a sender adds.
  obj.key("result");
  // Taken while the object is still open, so head ends with the key "result" and its colon. obj
  // must not be used after this, since its buffer has been taken.
  const SecretBytes head = out.take();
  Out tail;
  // tail is a new buffer without an Object to track separators, so the comma before error is
  // written by hand.
  if (response.error) {
    tail.raw(",");
    tail.string("error");
    tail.raw(":");
    write_value(tail, *response.error);
  }
  tail.raw("}");
  const SecretBytes end = tail.take();
  std::string line;
  // With a head of {"ok":true,"result": (20 bytes), a text of [1] and the final brace, this
  // reserves 20 + 3 + 1 + 1 = 25 bytes for a line of 24.
  line.reserve(head.size() + response.result_text->size() + end.size() + 1);
  line.append(head.view()).append(*response.result_text).append(end.view());
  return line;
}

namespace {

// Object members in ascending key order, as std::map already holds them.
template <class Writer>
void write_generic(Writer& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out.null(); break;
    case Json::value_t::boolean: out.boolean(value.get<bool>()); break;
    // Signed and unsigned integers are read with their own types: a value above the signed 64-bit
    // maximum would not survive a read as int64_t.
    case Json::value_t::number_unsigned: out.number(value.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: out.number(value.get<std::int64_t>()); break;
    // dump writes null for NaN and infinity, which JSON cannot express, so the output stays valid.
    case Json::value_t::number_float: out.raw(value.dump()); break;
    case Json::value_t::string: out.string(value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.raw("[");
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.raw(",");
        first = false;
        write_generic(out, element);
      }
      out.raw("]");
      break;
    }
    case Json::value_t::object: {
      out.raw("{");
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.raw(",");
        first = false;
        out.string(it.key());
        out.raw(":");
        write_generic(out, it.value());
      }
      out.raw("}");
      break;
    }
    // Neither type has a JSON form, so both are written as null.
    case Json::value_t::binary:
    case Json::value_t::discarded: out.null(); break;
  }
}

}  // namespace

// These two overloads instantiate the template for the two writer types, since its definition is
// visible only in this source file.
void write_json(json::SecretWriter& out, const Json& value) { write_generic(out, value); }
void write_json(json::TextWriter& out, const Json& value) { write_generic(out, value); }

}  // namespace tovrel::agent::wire
