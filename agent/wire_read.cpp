// Readers of the agent wire records. They check JSON types only; value limits are the
// broker's. Fault descriptions stay inside the process.
#include <fmt/format.h>

#include <initializer_list>
#include <limits>

#include "agent/wire.hpp"

namespace tovrel::agent::wire {
namespace {

// Given both to faults made here and to the record reader below, so that a caller sees one code
// whichever of them refused the text.
constexpr std::string_view kFaultCode = "invalid_wire";

Error fault(std::string message) { return Error{std::string(kFaultCode), std::move(message)}; }

// Overwrites every string of a parsed document on the way out, so that a token or a secret
// value read from a request line leaves no copy behind when the document is freed.
class WipeOnExit {
 public:
  // Only a reference is kept, so a guard must be declared after its document: locals die in
  // reverse order, and the strings have to be overwritten while the document still exists.
  explicit WipeOnExit(Json& doc) : doc_(doc) {}
  // Runs once the return value has been built, on the failing paths as well. A record handed out
  // must therefore own its strings; a view into the document would show overwritten text and then
  // dangle.
  ~WipeOnExit() { json::wipe_strings(doc_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Json& doc_;
};

// Keeps the strict parser's message but drops its error code in favour of the wire's own. The last
// argument names the one member whose object may repeat a name; a caller that leaves it out gets
// no such exception.
Result<Json> parse(std::string_view text, std::string_view later_wins_member = {}) {
  auto doc = json::parse_strict(text, kMaxNesting, later_wins_member);
  if (!doc) return fail(fault(doc.error().message));
  return doc;
}

// A call's parameters are a map in which a name given twice keeps its later value; every
// record still refuses a repeated member.
constexpr std::string_view kCallParams = "params";

// Every record of the wire is read with the strict record reader; its faults carry the
// wire's code.
class Members : public json::RecordReader {
 public:
  // The allowed list has to name each member its reader asks for as well as `kind`, because an
  // object holding an unlisted member does not read.
  Members(const Json& object, std::string_view record, std::initializer_list<std::string_view> allowed)
      : RecordReader(object, record, allowed, kFaultCode) {}

  // Item, request and code ids are the vault's row ids, signed 64-bit: a larger one names no
  // row and does not read, rather than reaching a step that would blame another member.
  std::uint64_t id(std::string_view name) { return required_with<std::uint64_t>(name, read_id); }
  // Absent and null both give an empty optional, but an id that is present and too large is a
  // fault and not an absence.
  std::optional<std::uint64_t> optional_id(std::string_view name) {
    return optional_with<std::uint64_t>(name, read_id);
  }
  // Order and repeats are kept, so [3,1,3] stays three entries. One bad entry refuses the whole
  // list.
  std::vector<std::uint64_t> ids(std::string_view name) { return required_with<std::vector<std::uint64_t>>(name, read_ids); }
  // Public and static because the run reader passes it by name to `optional_with` for its codes,
  // which may be absent, while `ids` above serves the required list.
  static Result<std::vector<std::uint64_t>> read_ids(const Json& value) {
    auto list = read_u64s(value);
    if (!list) return list;
    // 9223372036854775807 passes and 9223372036854775808 does not, although both fit the unsigned
    // type that holds them.
    for (const std::uint64_t n : *list)
      if (n > kMaxId) return fail("invalid_input", "must be an array of ids below 2^63");
    return list;
  }

 private:
  // Equals 2^63 - 1, the largest value that survives a conversion to a signed 64-bit integer
  // unchanged.
  static constexpr std::uint64_t kMaxId = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  static Result<std::uint64_t> read_id(const Json& value) {
    auto n = read_u64(value);
    // The upper bound is tested only when a number was read; otherwise the error in `n` falls
    // through to the return below with its own message.
    if (n && *n > kMaxId) return fail("invalid_input", "must be an id below 2^63");
    return n;
  }
};

// A required string member copied straight from the document into a wiped buffer, never
// through a std::string.
template <class Secret>
void read_secret(Members& m, std::string_view name, Secret& out) {
  // A null pointer covers the absent member and the explicit null. Nothing is noted here for them,
  // so the refusal rests on `required` having recorded it for `finish`.
  const Json* value = m.required(name);
  if (value == nullptr) return;
  if (value->is_string()) {
    // `get_ref` yields the string inside the document, and the view over it makes no copy.
    // `get<std::string>()` would leave a temporary on the heap that nobody overwrites.
    out = Secret(std::string_view(value->get_ref<const std::string&>()));
  } else {
    // Names the record and the member, as in "request.token must be a string", and leaves the
    // offending value out of the message.
    m.note(fmt::format("{}.{} must be a string", m.record(), name));
  }
}

// The optional lets `required_with` hand back an empty value when the member is missing or faulty,
// which is why callers test it before use. Through `read_action_json` this recurses once per
// envelope, and the nesting limit given to the parser bounds the depth.
Result<std::optional<Action>> read_nested_action(const Json& value) {
  auto action = read_action_json(value);
  if (!action) return fail(action.error());
  return std::optional<Action>(std::move(*action));
}

// Turns the faults collected in `m` into the result, discarding a partly filled record if there
// are any. Pass an rvalue: with an lvalue, T would be deduced as a reference and `Result<T>` with
// it.
template <class T>
Result<T> done(Members& m, T&& record) {
  if (auto status = m.finish(); !status) return fail(status.error());
  return std::forward<T>(record);
}

// ---- one reader per kind; `kind` is already checked and is listed as allowed ----

Result<Action> read_fill_in_browser(const Json& v) {
  Members m(v, "fill_in_browser", {"kind", "item_id", "url", "fields", "user_request", "purpose", "cwd"});
  FillInBrowser a;
  a.item_id = m.id("item_id");
  a.url = m.text("url");
  a.fields = m.texts("fields");
  a.user_request = m.text("user_request");
  a.purpose = m.text("purpose");
  a.cwd = m.text("cwd");
  return done(m, Action(std::move(a)));
}

Result<Action> read_tracked(const Json& v) {
  Members m(v, "tracked", {"kind", "operation_id", "idempotency_key", "action"});
  Tracked a;
  a.operation_id = m.text("operation_id");
  // An empty key is still a key and differs from none: "" is kept and written back, while null or
  // absence leaves the optional empty.
  a.idempotency_key = m.optional_text("idempotency_key");
  auto inner = m.required_with<std::optional<Action>>("action", read_nested_action);
  // When the inner action did not read, the pointer stays null. That record goes no further, since
  // the fault noted in `m` makes `done` refuse it.
  if (inner) a.action = std::make_unique<Action>(std::move(*inner));
  return done(m, Action(std::move(a)));
}

Result<Action> read_operation_status(const Json& v) {
  Members m(v, "operation_status", {"kind", "operation_id"});
  // Operation ids are text, unlike the numeric ids of access requests, so they pass through no
  // range check here.
  OperationStatus a{m.text("operation_id")};
  return done(m, Action(std::move(a)));
}

Result<Action> read_cancel_operation(const Json& v) {
  Members m(v, "cancel_operation", {"kind", "operation_id"});
  CancelOperation a{m.text("operation_id")};
  return done(m, Action(std::move(a)));
}

Result<Action> read_access_request_status(const Json& v) {
  Members m(v, "access_request_status", {"kind", "request_id"});
  // Zero reads as an id; only the type and the upper bound are checked, and whether such a request
  // exists is not asked.
  AccessRequestStatus a{m.id("request_id")};
  return done(m, Action(a));
}

Result<Action> read_cancel_access_request(const Json& v) {
  Members m(v, "cancel_access_request", {"kind", "request_id"});
  CancelAccessRequest a{m.id("request_id")};
  return done(m, Action(a));
}

Result<Action> read_call(const Json& v) {
  Members m(v, "call", {"kind", "item_id", "operation", "params"});
  Call a;
  a.item_id = m.id("item_id");
  a.operation = m.text("operation");
  // The map stays empty when the member is absent. Names given twice have been settled by the
  // parser before this point, so {"q":"old","q":"new"} arrives as one entry, "new"; a value that
  // is no string refuses the call.
  if (auto params = m.optional_with<std::map<std::string, std::string>>("params", Members::read_string_map)) {
    a.params = std::move(*params);
  }
  return done(m, Action(std::move(a)));
}

Result<Action> read_run(const Json& v) {
  Members m(v, "run",
            {"kind", "access_request_id", "items", "codes", "command", "cwd", "purpose", "path", "user_request"});
  Run a;
  a.access_request_id = m.optional_id("access_request_id");
  a.items = m.ids("items");
  // `optional_with` takes an explicit null for absence, so by itself it would turn "codes":null
  // into a run without codes. The separate null test after it closes that path.
  if (auto codes = m.optional_with<std::vector<std::uint64_t>>("codes", Members::read_ids)) a.codes = std::move(*codes);
  // An explicit null for the list of codes is refused: absent means empty, null means a fault.
  if (m.is_null("codes")) m.note("run.codes is null");
  a.command = m.texts("command");
  a.cwd = m.text("cwd");
  a.purpose = m.text("purpose");
  a.path = m.optional_text("path");
  a.user_request = m.optional_text("user_request");
  return done(m, Action(std::move(a)));
}

Result<Action> read_request_access(const Json& v) {
  Members m(v, "request_access", {"kind", "scope", "item_id", "reason", "cwd"});
  RequestAccess a;
  // The scope may be left out or null, but once given it must be complete, with both its action
  // and its hosts.
  a.scope = m.optional_with<AccessScope>("scope", read_access_scope);
  a.item_id = m.id("item_id");
  a.reason = m.text("reason");
  a.cwd = m.optional_text("cwd");
  return done(m, Action(std::move(a)));
}

Result<Action> read_submit_user_request(const Json& v) {
  Members m(v, "submit_user_request", {"kind", "host", "cwd", "prompt", "transcript_path", "truncated", "source"});
  SubmitUserRequest a;
  a.host = m.text("host");
  a.cwd = m.text("cwd");
  a.prompt = m.text("prompt");
  a.transcript_path = m.optional_text("transcript_path");
  // This has to be asked apart from the read below, where null and absent both end in
  // `value_or(false)` and could no longer be told apart.
  if (m.is_null("truncated")) m.note("truncated is null");
  a.truncated = m.optional_with<bool>("truncated", Members::read_bool).value_or(false);
  a.source = m.optional_text("source");
  return done(m, Action(std::move(a)));
}

Result<Action> read_capture_credential(const Json& v) {
  Members m(v, "capture_credential", {"kind", "name", "command", "file", "cwd", "folder", "purpose", "path", "extract"});
  CaptureCredential a;
  a.name = m.optional_text("name");
  // An empty array is kept as a present, empty command, distinct from no command at all. With all
  // members optional, an object holding only its kind reads too.
  a.command = m.optional_texts("command");
  a.file = m.optional_text("file");
  a.cwd = m.optional_text("cwd");
  a.folder = m.optional_text("folder");
  a.purpose = m.optional_text("purpose");
  a.path = m.optional_text("path");
  a.extract = m.optional_with<Extract>("extract", read_extract);
  return done(m, Action(std::move(a)));
}

Result<Action> read_generate_credential(const Json& v) {
  Members m(v, "generate_credential", {"kind", "name", "length", "alphabet", "cwd", "folder"});
  GenerateCredential a;
  a.name = m.text("name");
  // Limited to 32 bits here: 4294967295 reads and 4294967296 does not. Whether a length is
  // sensible is not judged.
  a.length = m.optional_u32("length");
  a.alphabet = m.optional_text("alphabet");
  a.cwd = m.optional_text("cwd");
  a.folder = m.optional_text("folder");
  return done(m, Action(std::move(a)));
}

Result<Action> read_save_credential(const Json& v) {
  Members m(v, "save_credential", {"kind", "name", "value", "cwd", "folder"});
  SaveCredential a;
  a.name = m.optional_text("name");
  // An empty string reads as a value, but the member itself must be there. It goes through
  // `read_secret` because `m.text` would carry it in an ordinary string.
  read_secret(m, "value", a.value);
  a.cwd = m.optional_text("cwd");
  a.folder = m.optional_text("folder");
  return done(m, Action(std::move(a)));
}

// There is no `value` among the allowed members, so a text that tries to supply the credential
// along with the question is refused.
Result<Action> read_ask_owner_for_credential(const Json& v) {
  Members m(v, "ask_owner_for_credential", {"kind", "name", "purpose", "where_to_get", "cwd", "folder"});
  AskOwnerForCredential a;
  a.name = m.text("name");
  a.purpose = m.text("purpose");
  a.where_to_get = m.optional_text("where_to_get");
  a.cwd = m.optional_text("cwd");
  a.folder = m.optional_text("folder");
  return done(m, Action(std::move(a)));
}

Result<Action> read_update_credential(const Json& v) {
  Members m(v, "update_credential", {"kind", "item_id", "command", "file", "generate", "cwd", "path", "extract"});
  UpdateCredential a;
  a.item_id = m.id("item_id");
  a.command = m.optional_texts("command");
  a.file = m.optional_text("file");
  // {} gives a spec with neither length nor alphabet, while null or absence gives no spec. The
  // reader does not weigh `generate` against `command` or `file`; it passes on whichever were
  // given.
  a.generate = m.optional_with<GenerateSpec>("generate", read_generate_spec);
  a.cwd = m.optional_text("cwd");
  a.path = m.optional_text("path");
  a.extract = m.optional_with<Extract>("extract", read_extract);
  return done(m, Action(std::move(a)));
}

Result<Action> read_describe_credential(const Json& v) {
  Members m(v, "describe_credential", {"kind", "item_id", "name", "notes", "env_name", "placeholder_hosts"});
  DescribeCredential a;
  a.item_id = m.id("item_id");
  a.name = m.optional_text("name");
  a.notes = m.optional_text("notes");
  a.env_name = m.optional_text("env_name");
  a.placeholder_hosts = m.optional_texts("placeholder_hosts");
  return done(m, Action(std::move(a)));
}

Result<WireRequest> read_request_doc(const Json& doc) {
  Members m(doc, "request", {"v", "token", "host_session", "action"});
  WireRequest request;
  // Only the type is checked: the number is neither compared with a supported version nor with
  // what the action requires.
  request.v = m.required_with<std::uint32_t>("v", Members::read_u32);
  read_secret(m, "token", request.token);
  request.host_session = m.optional_text("host_session");
  auto action = m.required_with<std::optional<Action>>("action", read_nested_action);
  // Left untouched if the action did not read; the fault recorded for it makes `finish` below drop
  // the whole request.
  if (action) request.action = std::move(*action);
  if (auto status = m.finish(); !status) return fail(status.error());
  return request;
}

Result<WireResponse> read_response_doc(const Json& doc) {
  Members m(doc, "response", {"operation_id", "ok", "result", "error"});
  WireResponse response;
  response.operation_id = m.optional_text("operation_id");
  // The one member a response must have. Its value is not compared with the presence of `result`
  // or `error`, so {"ok":true} alone reads.
  response.ok = m.required_with<bool>("ok", Members::read_bool);
  // `result` may be any JSON value; a null counts as absent like every optional member.
  if (const Json* result = m.present("result")) response.result = *result;
  response.error = m.optional_with<WireError>("error", [](const Json& value) { return read_error_json(value); });
  if (auto status = m.finish(); !status) return fail(status.error());
  return response;
}

}  // namespace

Result<AccessAction> read_access_action(const Json& value) {
  // The type test comes first because `get_ref` throws when the value is not a string.
  if (!value.is_string()) return fail(fault("an access action must be a string"));
  auto action = parse_access_action(value.get_ref<const std::string&>());
  if (!action) return fail(fault("an access action is read, change, deploy or delete"));
  return *action;
}

Result<AccessScope> read_access_scope(const Json& value) {
  Members m(value, "scope", {"action", "hosts"});
  AccessScope scope;
  scope.action = m.required_with<AccessAction>("action", read_access_action);
  // The list of hosts is required but may be empty: "hosts":[] reads, a scope without the member
  // does not.
  scope.hosts = m.texts("hosts");
  return done(m, std::move(scope));
}

Result<GenerateSpec> read_generate_spec(const Json& value) {
  Members m(value, "generate", {"length", "alphabet"});
  GenerateSpec spec;
  spec.length = m.optional_u32("length");
  spec.alphabet = m.optional_text("alphabet");
  return done(m, std::move(spec));
}

Result<Extract> read_extract(const Json& value) {
  if (!value.is_object()) return fail(fault("extract must be an object with one member"));
  // Refuses {} before `begin()` is dereferenced, and refuses two members, for which the first key
  // alone would hide the second.
  if (value.size() != 1) return fail(fault("extract must have exactly one member"));
  const auto it = value.begin();
  if (it.key() == "json" || it.key() == "after") {
    if (!it->is_string()) return fail(fault("the extract payload must be a string"));
    if (it.key() == "json") return Extract(ExtractJson{it->get<std::string>()});
    return Extract(ExtractAfter{it->get<std::string>()});
  }
  if (it.key() == "line") {
    auto line = Members::read_u32(*it);
    // Wraps the message anew so that the fault carries the wire's code and not the one set by the
    // number reader.
    if (!line) return fail(fault(line.error().message));
    return Extract(ExtractLine{*line});
  }
  return fail(fault("extract is json, line or after"));
}

Result<Action> read_action_json(const Json& value) {
  if (!value.is_object()) return fail(fault("an action must be a JSON object"));
  // Looks at the kind alone, before a record reader exists, since the kind decides which members
  // are allowed.
  const auto kind_member = value.find("kind");
  if (kind_member == value.end() || !kind_member->is_string()) return fail(fault("an action needs a kind string"));
  const auto kind = parse_kind(kind_member->get_ref<const std::string&>());
  if (!kind) return fail(fault("the action kind is unknown"));
  // There is no default case, so a compiler that checks switches can warn when a new kind is added
  // without a reader. A kind that matches no case drops to the refusal below.
  switch (*kind) {
    case Kind::FillInBrowser: return read_fill_in_browser(value);
    case Kind::Tracked: return read_tracked(value);
    case Kind::OperationStatus: return read_operation_status(value);
    case Kind::CancelOperation: return read_cancel_operation(value);
    case Kind::ListAccess: return Action(ListAccess{});  // ignores every other member
    case Kind::AccessRequestStatus: return read_access_request_status(value);
    case Kind::CancelAccessRequest: return read_cancel_access_request(value);
    case Kind::Call: return read_call(value);
    case Kind::Run: return read_run(value);
    case Kind::RequestAccess: return read_request_access(value);
    case Kind::SubmitUserRequest: return read_submit_user_request(value);
    case Kind::CaptureCredential: return read_capture_credential(value);
    case Kind::GenerateCredential: return read_generate_credential(value);
    case Kind::SaveCredential: return read_save_credential(value);
    case Kind::AskOwnerForCredential: return read_ask_owner_for_credential(value);
    case Kind::UpdateCredential: return read_update_credential(value);
    case Kind::DescribeCredential: return read_describe_credential(value);
  }
  return fail(fault("the action kind is unknown"));
}

Result<Action> read_action(std::string_view text) {
  // Naming the call parameters here, before the kind is known, is what allows a repeated parameter
  // name in a call at whatever depth an envelope puts it.
  auto doc = parse(text, kCallParams);
  if (!doc) return fail(doc.error());
  WipeOnExit wipe(*doc);
  return read_action_json(*doc);
}

Result<WireRequest> read_request(std::string_view line) {
  auto doc = parse(line, kCallParams);
  if (!doc) return fail(doc.error());
  WipeOnExit wipe(*doc);
  // The guard above is still alive during this call and overwrites the document's strings only
  // after the request has been built.
  return read_request_doc(*doc);
}

Result<WireResponse> read_response(std::string_view text) {
  // No later-wins member is named, so a "params" object inside `result` gets no exception from the
  // rule on repeated names.
  auto doc = parse(text);
  if (!doc) return fail(doc.error());
  return read_response_doc(*doc);
}

// Serves the error inside a response and the error that stands alone, so both accept the same
// shape: a code and a message, nothing else.
Result<WireError> read_error_json(const Json& value) {
  Members m(value, "error", {"code", "message"});
  WireError error;
  error.code = m.text("code");
  error.message = m.text("message");
  return done(m, std::move(error));
}

Result<WireError> read_error(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return fail(doc.error());
  return read_error_json(*doc);
}

}  // namespace tovrel::agent::wire
