/*
 * Builds a wire::Action from the JSON arguments of a tool call, or gives back one sentence of
 * refusal. A builder first has arguments_object turn away a non-object or an unknown name, then
 * fetches members through small readers that return a value or a sentence. A FirstRefusal collects
 * these results, so the order of the take calls decides which fault a caller hears about when
 * there are several. Direct returns are mixed in only where no earlier refusal can be pending, and
 * failed() is asked before an action is returned or a checked pointer is used.
 */
#include "agent/tool_actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/page_address.hpp"

namespace tovrel::agent::mcp {
namespace {

constexpr std::string_view kItemIdMessage = "The item_id argument must be a positive integer.";

// Shorthand for a refusal, so every check reads `if (bad) return refuse("...")`.
std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

// An absent member and an unusable value get the same sentence, so {} and {"item_id":0} are
// refused alike.
Read<std::uint64_t> item_id(const Json& object) {
  const Json* value = member(object, "item_id");
  const auto id = value != nullptr ? positive_id(*value) : std::nullopt;
  if (!id) return refuse(kItemIdMessage);
  return *id;
}

// A member that must be present and a string (an empty one too); null is refused.
Read<std::string> present_string(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr || !value->is_string()) return refuse(fmt::format("The {} argument must be a string.", name));
  return value->get<std::string>();
}

// The array form of a record ([a, b]) as its object form, so that one reader reads both.
Json record_from_array(const Json& array, std::initializer_list<const char*> names) {
  Json object = Json::object();
  std::size_t index = 0;
  for (const char* name : names) {
    // A null or missing entry leaves its member out while index still moves on, so names and
    // positions stay aligned: [null,"hex"] for length and alphabet becomes {"alphabet":"hex"}.
    // Entries beyond the names would be dropped silently, which is why the callers check the
    // array's size first.
    if (index < array.size() && !array[index].is_null()) object[name] = array[index];
    ++index;
  }
  return object;
}

// Leaving the member out is the only way to have no scope: an explicit null is neither an object
// nor an array, so it is refused, unlike in generate_spec.
Read<std::optional<wire::AccessScope>> scope(const Json& object) {
  const Json* value = member(object, "scope");
  if (value == nullptr) return std::optional<wire::AccessScope>();
  constexpr std::string_view kScopeMessage = "Use the scope schema.";
  // Starts as a failure, so that a value of another shape, such as a string, falls through to the
  // refusal below.
  Result<wire::AccessScope> read = fail("invalid_wire", "");
  if (value->is_object()) {
    read = wire::read_access_scope(*value);
  } else if (value->is_array() && value->size() == 2) {
    read = wire::read_access_scope(record_from_array(*value, {"action", "hosts"}));
  }
  if (!read) return refuse(kScopeMessage);
  return std::optional<wire::AccessScope>(std::move(*read));
}

Read<std::optional<wire::GenerateSpec>> generate_spec(const Json& object) {
  const Json* value = member(object, "generate");
  if (value == nullptr || value->is_null()) return std::optional<wire::GenerateSpec>();
  Result<wire::GenerateSpec> read = fail("invalid_wire", "");
  if (value->is_object()) {
    read = wire::read_generate_spec(*value);
  } else if (value->is_array() && value->size() <= 2) {
    // A shorter array is allowed because either member may be left out: [8] is read as
    // {"length":8}.
    read = wire::read_generate_spec(record_from_array(*value, {"length", "alphabet"}));
  }
  if (!read) return refuse("The generate argument must be an object with length and alphabet.");
  return std::optional<wire::GenerateSpec>(std::move(*read));
}

// The fields a fill may set: a nonempty subset of these, each once, in the agent's order.
constexpr std::array<std::string_view, 3> kFillFields = {"username", "password", "code"};

// Gives username and password when the member is absent or null; otherwise the caller's own order
// is kept.
Read<std::vector<std::string>> fill_fields(const Json& object) {
  auto given = optional_strings(object, "fields");
  if (!given) return std::unexpected(std::move(given.error()));
  if (!*given) return std::vector<std::string>{"username", "password"};
  std::vector<std::string>& fields = **given;
  bool fits = !fields.empty() && fields.size() <= kFillFields.size();
  for (std::size_t i = 0; fits && i < fields.size(); ++i) {
    // An entry fits when it is a known name in the exact case and does not occur among the entries
    // before it. For ["code","code"], the pass with i = 1 searches the range that holds the first
    // "code", finds it, and the loop ends with fits false.
    fits = std::ranges::find(kFillFields, fields[i]) != kFillFields.end() &&
           std::find(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(i), fields[i]) ==
               fields.begin() + static_cast<std::ptrdiff_t>(i);
  }
  if (!fits) return refuse("fields must be a nonempty unique subset of username, password, code.");
  // fields is a reference into given, so without the move the vector would be copied.
  return std::move(fields);
}

constexpr std::array<std::string_view, 4> kAlphabets = {"alnum", "hex", "base64url", "symbols"};
// Generated values have this many characters at least and at most.
constexpr std::uint32_t kMinGeneratedLength = 16;
constexpr std::uint32_t kMaxGeneratedLength = 128;

Read<std::optional<std::uint32_t>> generated_length(const Json& object) {
  const Json* value = member(object, "length");
  if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>();
  // Negative and fractional numbers fail is_number_unsigned. The comparison is made in 64 bits
  // before the cast, because 4294967316 would otherwise shrink to 20 and pass the range check
  // below. Zero gets through here and is answered by the range sentence.
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > UINT32_MAX) {
    return refuse("The length argument must be a positive integer.");
  }
  const auto length = static_cast<std::uint32_t>(value->get<std::uint64_t>());
  if (length < kMinGeneratedLength || length > kMaxGeneratedLength) {
    return refuse("Use a generated length from 16 through 128.");
  }
  return std::optional<std::uint32_t>(length);
}

// Keeps the first refusal of a builder's checks, so that a builder reads as the list of
// its checks in order. Reads after a refusal are still made (they are pure) but ignored.
class FirstRefusal {
 public:
  // On a refusal the caller gets an empty T, so that it can carry on with its remaining reads.
  // That placeholder must not reach an action, so a builder has to ask failed() before it returns
  // one.
  template <class T>
  T take(Read<T> read) {
    if (!read) {
      if (!refusal_) refusal_ = std::move(read.error());
      return T{};
    }
    return std::move(*read);
  }
  // For checks that yield no value, such as exactly_one_source.
  void take(Read<void> read) {
    if (!read && !refusal_) refusal_ = std::move(read.error());
  }
  // For checks that a builder makes itself; a sentence already recorded stays in place.
  void refuse(std::string_view message) {
    if (!refusal_) refusal_ = std::string(message);
  }
  bool failed() const { return refusal_.has_value(); }
  // Call only when failed() is true, since it dereferences refusal_. It moves the sentence out, so
  // it serves a single return.
  std::unexpected<std::string> refusal() { return std::unexpected(std::move(*refusal_)); }

 private:
  std::optional<std::string> refusal_;
};

}  // namespace

Read<wire::Action> run_action(const Json& arguments) {
  auto object = arguments_object(arguments, {"cwd", "items", "codes", "command", "purpose", "user_request",
                                             "access_request_id"});
  if (!object) return std::unexpected(std::move(object.error()));
  const Json& args = **object;
  FirstRefusal checks;
  wire::Run run;

  const Json* items = member(args, "items");
  if (items == nullptr || !items->is_array()) return refuse("The items argument must be an array of item IDs.");
  run.items = checks.take(positive_ids(*items, kBadItemId));
  // Codes are looked at only when the items were read without a refusal, since the return inside
  // would otherwise overtake a pending one: {"items":[0],"codes":null} has to answer with the item
  // sentence.
  if (const Json* codes = member(args, "codes"); codes != nullptr && !checks.failed()) {
    if (!codes->is_array()) return refuse("codes must be an array of item IDs.");
    run.codes = checks.take(positive_ids(*codes, kBadCodeId));
  }
  if (checks.failed()) return checks.refusal();
  const Json* command = member(args, "command");
  if (command == nullptr || !command->is_array()) return refuse("The command argument must be an array of strings.");
  run.command = checks.take(string_list(*command, kBadCommandArgument));
  if (checks.failed()) return checks.refusal();
  // Codes alone are enough: empty items with codes [7] go on, while two empty lists or an empty
  // command are refused.
  if ((run.items.empty() && run.codes.empty()) || run.command.empty()) {
    return refuse("Give at least one item and a nonempty command argument list.");
  }
  if (const Json* request = member(args, "access_request_id")) {
    run.access_request_id = positive_id(*request);
    // positive_id gives nothing for a value such as 0. An ID that was sent but cannot be used is
    // refused, not silently dropped.
    if (!run.access_request_id) return refuse("Use a positive access_request_id.");
  }
  // These three members must be sent, though an empty string will do.
  run.cwd = checks.take(present_string(args, "cwd"));
  run.purpose = checks.take(present_string(args, "purpose"));
  run.user_request = checks.take(present_string(args, "user_request"));
  if (checks.failed()) return checks.refusal();
  run.path = path_value();
  return wire::Action(std::move(run));
}

Read<wire::Action> call_action(const Json& arguments) {
  auto object = arguments_object(arguments, {"item_id", "operation", "params"});
  if (!object) return std::unexpected(std::move(object.error()));
  const Json& args = **object;
  FirstRefusal checks;
  wire::Call call;

  call.item_id = checks.take(item_id(args));
  const Json* operation = member(args, "operation");
  // Recorded instead of returned, so that a refusal of item_id above keeps its place. It also
  // makes failed() true whenever operation is absent or not a string, which guards the dereference
  // after it.
  if (operation == nullptr || !operation->is_string()) checks.refuse("The operation argument must be a string.");
  if (checks.failed()) return checks.refusal();
  call.operation = operation->get<std::string>();
  // When left out, params stays empty; an explicit null is refused because it is not an object.
  if (const Json* params = member(args, "params")) {
    if (!params->is_object()) return refuse("The params argument must be an object.");
    for (const auto& [name, value] : params->items()) {
      if (!value.is_string()) return refuse("Each operation parameter must be a string.");
      call.params.emplace(name, value.get<std::string>());
    }
  }
  return wire::Action(std::move(call));
}

Read<wire::Action> fill_browser_action(const Json& arguments) {
  auto object = arguments_object(arguments, {"item_id", "url", "fields", "user_request", "purpose", "cwd"});
  if (!object) return std::unexpected(std::move(object.error()));
  const Json& args = **object;
  FirstRefusal checks;
  wire::FillInBrowser fill;

  // The address is judged before fields and item_id, so a call with a bad url and no item_id hears
  // about the url.
  fill.url = checks.take(required_text(args, "url"));
  // Checked only: the action carries the address exactly as the agent wrote it.
  if (!checks.failed()) {
    // The parser's own message becomes the refusal, so the rule for which pages can be filled
    // stays in page_address alone.
    if (auto page = page_address::Page::parse(fill.url); !page) checks.refuse(page.error().message);
  }
  fill.fields = checks.take(fill_fields(args));
  fill.item_id = checks.take(item_id(args));
  fill.user_request = checks.take(required_text(args, "user_request"));
  fill.purpose = checks.take(required_text(args, "purpose"));
  auto cwd = checks.take(optional_text(args, "cwd"));
  if (checks.failed()) return checks.refusal();
  // An omitted cwd becomes this process's current folder, or an empty string when that cannot be
  // read; the call is not refused for it.
  fill.cwd = cwd ? std::move(*cwd) : current_folder_text().value_or("");
  return wire::Action(std::move(fill));
}

Read<wire::Action> request_action(const Json& arguments) {
  auto object = arguments_object(arguments, {"cwd", "scope", "reason", "item_id"});
  if (!object) return std::unexpected(std::move(object.error()));
  const Json& args = **object;
  FirstRefusal checks;
  wire::RequestAccess request;

  request.item_id = checks.take(item_id(args));
  request.reason = checks.take(present_string(args, "reason"));
  // A null cwd is refused here: absent is the only way to leave it out.
  if (member(args, "cwd") != nullptr) request.cwd = checks.take(present_string(args, "cwd"));
  // An omitted scope stays empty in the action, which is not the same as a scope with an empty
  // hosts list.
  request.scope = checks.take(scope(args));
  if (checks.failed()) return checks.refusal();
  return wire::Action(std::move(request));
}

Read<wire::Action> capture_action(const Json& arguments) {
  auto object = arguments_object(arguments, {"name", "command", "file", "cwd", "folder", "purpose", "extract"});
  if (!object) return std::unexpected(std::move(object.error()));
  const Json& args = **object;
  FirstRefusal checks;
  wire::CaptureCredential capture;

  // Runs before the sources are read in full, so a wrong choice of source is reported ahead of a
  // wrong entry inside one.
  checks.take(exactly_one_source(args, {"command", "file"}));
  capture.name = checks.take(optional_text(args, "name"));
  capture.command = checks.take(optional_strings(args, "command"));
  capture.file = checks.take(optional_text(args, "file"));
  capture.cwd = checks.take(cwd_or_here(args));
  capture.folder = checks.take(optional_text(args, "folder"));
  capture.purpose = checks.take(optional_text(args, "purpose"));
  capture.path = path_value();
  capture.extract = checks.take(extract(args));
  if (checks.failed()) return checks.refusal();
  return wire::Action(std::move(capture));
}

Read<wire::Action> generate_action(const Json& arguments) {
  auto object = arguments_object(arguments, {"name", "length", "alphabet", "cwd", "folder"});
  if (!object) return std::unexpected(std::move(object.error()));
  const Json& args = **object;
  FirstRefusal checks;
  wire::GenerateCredential generate;

  generate.alphabet = checks.take(optional_text(args, "alphabet"));
  // A refused read leaves alphabet empty, so this check is skipped and the earlier sentence stays.
  // The match is by exact case, so HEX is refused, and it comes before the check for a missing
  // name.
  if (generate.alphabet && std::ranges::find(kAlphabets, *generate.alphabet) == kAlphabets.end()) {
    checks.refuse("Choose alphabet: alnum, hex, base64url, or symbols.");
  }
  generate.length = checks.take(generated_length(args));
  generate.name = checks.take(required_text(args, "name"));
  generate.cwd = checks.take(cwd_or_here(args));
  generate.folder = checks.take(optional_text(args, "folder"));
  if (checks.failed()) return checks.refusal();
  return wire::Action(std::move(generate));
}

Read<wire::Action> save_action(const Json& arguments) {
  auto object = arguments_object(arguments, {"name", "value", "cwd", "folder"});
  if (!object) return std::unexpected(std::move(object.error()));
  const Json& args = **object;
  FirstRefusal checks;
  wire::SaveCredential save;

  // The one member that must be sent; an empty string counts as a value. As this is the first
  // check, returning directly cannot skip an earlier refusal.
  const Json* value = member(args, "value");
  if (value == nullptr || !value->is_string()) return refuse("The value argument must be a string.");
  // Straight into a wiped buffer; a later refusal drops `save` and wipes it.
  save.value = wire::AgentSecret(std::string_view(value->get_ref<const std::string&>()));
  save.name = checks.take(optional_text(args, "name"));
  save.cwd = checks.take(cwd_or_here(args));
  save.folder = checks.take(optional_text(args, "folder"));
  if (checks.failed()) return checks.refusal();
  return wire::Action(std::move(save));
}

Read<wire::Action> ask_owner_action(const Json& arguments) {
  auto object = arguments_object(arguments, {"name", "purpose", "where_to_get", "cwd", "folder"});
  if (!object) return std::unexpected(std::move(object.error()));
  const Json& args = **object;
  FirstRefusal checks;
  wire::AskOwnerForCredential ask;

  // required_text refuses blank text as well as a missing member, so a purpose of one space does
  // not pass. The other three members may be left out.
  ask.name = checks.take(required_text(args, "name"));
  ask.purpose = checks.take(required_text(args, "purpose"));
  ask.where_to_get = checks.take(optional_text(args, "where_to_get"));
  ask.cwd = checks.take(cwd_or_here(args));
  ask.folder = checks.take(optional_text(args, "folder"));
  if (checks.failed()) return checks.refusal();
  return wire::Action(std::move(ask));
}

Read<wire::Action> update_action(const Json& arguments) {
  auto object = arguments_object(arguments, {"item_id", "command", "file", "generate", "cwd", "extract"});
  if (!object) return std::unexpected(std::move(object.error()));
  const Json& args = **object;
  FirstRefusal checks;
  wire::UpdateCredential update;

  // Read before the sources are counted, so that a malformed generate gets its own sentence:
  // {"size":8} is answered about length and alphabet. A null passes this step and is refused by
  // the next.
  update.generate = checks.take(generate_spec(args));
  checks.take(exactly_one_source(args, {"command", "file", "generate"}));
  // Follows the source check, so a call with neither a source nor an ID hears about the source.
  update.item_id = checks.take(item_id(args));
  update.command = checks.take(optional_strings(args, "command"));
  update.file = checks.take(optional_text(args, "file"));
  update.cwd = checks.take(cwd_or_here(args));
  update.path = path_value();
  update.extract = checks.take(extract(args));
  if (checks.failed()) return checks.refusal();
  return wire::Action(std::move(update));
}

Read<wire::Action> describe_action(const Json& arguments) {
  auto object = arguments_object(arguments, {"item_id", "name", "notes", "env_name", "placeholder_hosts"});
  if (!object) return std::unexpected(std::move(object.error()));
  const Json& args = **object;
  FirstRefusal checks;
  wire::DescribeCredential describe;

  // Only the ID is required. An optional member that is absent or null stays empty, so the action
  // carries just the details that were sent.
  describe.item_id = checks.take(item_id(args));
  describe.name = checks.take(optional_text(args, "name"));
  describe.notes = checks.take(optional_text(args, "notes"));
  describe.env_name = checks.take(optional_text(args, "env_name"));
  describe.placeholder_hosts = checks.take(optional_strings(args, "placeholder_hosts"));
  if (checks.failed()) return checks.refusal();
  return wire::Action(std::move(describe));
}

}  // namespace tovrel::agent::mcp
