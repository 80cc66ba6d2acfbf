/*
 * Builds the JSON catalogue for MCP tools/list: names, texts for the model and an input schema per
 * tool. Small helpers make schema fragments, a function per tool joins them through object_schema
 * and tool, and tool_list gathers the entries in a fixed order. A final pass in tool_list then
 * adds operation_id to the listing and idempotency_key to the tools that take one, so the
 * functions per tool leave these two out. Limits named only in the texts, such as waiting times,
 * are words for the model and are not enforced here.
 */
#include "agent/tools.hpp"

#include <string>
#include <vector>

#include "agent/tool_args.hpp"

namespace tovrel::agent::mcp {
namespace {

// Appended by tool_list to the description of the tools that get an idempotency_key. It names
// tovrel_list_access, operation_id and access_request_id, so a rename of any of these in the
// schemas must be repeated here. The catalogue test looks for its last words, "query status
// instead."
constexpr std::string_view kIdempotencyText =
    "Supply idempotency_key before running. On reconnect use tovrel_list_access with operation_id from progress or "
    "the error. A repeated identical key returns the original operation receipt (metadata only); different arguments "
    "are refused. Cancellation after execution starts cannot undo it. A run with access_request_id is single use: "
    "repeated submission is refused even with this key; query status instead.";
// Describes the idempotency_key property itself, whereas kIdempotencyText ends the description of
// the whole tool. The 15 minutes are only told to the model; no code here measures them.
constexpr std::string_view kIdempotencyKeyDescription =
    "Choose a unique key before a mutation. Reuse it only with identical arguments to retrieve the first operation "
    "without executing again. Keys expire 15 minutes after completion; never blindly replay after expiry or a broker "
    "restart.";
// Ends the description of tovrel_list_access, since operation_id turns that tool from a listing
// into a status lookup.
constexpr std::string_view kOperationSentence =
    "With operation_id, retrieve that operation's status instead of the catalog.";
constexpr std::string_view kOperationIdDescription =
    "Retrieve the retained outcome of this operation after a reconnect. Returns metadata only, without command output.";
// The longest idempotency key, in bytes of its UTF-8 form (the tool call checks the same).
constexpr int kMaxIdempotencyKeyLength = 128;

// ---- schema building blocks ----

Json with_description(Json schema, std::string_view description) {
  // The schema comes in by value, so the caller's own object changes only if it was moved in. An
  // existing description is replaced.
  schema["description"] = description;
  return schema;
}

// Sets no length limits, so an empty string passes. Where that must not happen, a schema with
// minLength is used instead, as in fill_in_browser.
Json text() { return Json{{"type", "string"}}; }
Json text(std::string_view description) { return with_description(text(), description); }

// Used for item and request ids: 1 passes, 0 and -1 do not. There is no upper bound.
Json positive_integer() { return Json{{"type", "integer"}, {"minimum", 1}}; }
Json positive_integer(std::string_view description) { return with_description(positive_integer(), description); }

// The items schema applies to each element. Bounds such as minItems are set by the callers
// afterwards, because they differ from list to list.
Json array_of(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

// Closed object: additionalProperties false turns a misspelled argument into a schema error
// instead of something that passes unnoticed. A property that is not named in required is
// optional.
Json object_schema(Json properties, std::vector<std::string> required = {}) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // With no required names the keyword is left out rather than written as an empty array. The
  // tests check this for tovrel_list_access and tovrel_capture_credential.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// One branch per source: that source given, none of the others.
Json one_source_of(const std::vector<std::string>& sources) {
  // For command and file the result is two branches: command and not file, file and not command.
  // Under oneOf, giving both fails both branches, giving neither fails both required lists, and
  // giving only file matches the second alone. At least two different names are needed: with one,
  // anyOf would be an empty array, which JSON Schema does not allow.
  Json branches = Json::array();
  for (const auto& source : sources) {
    Json others = Json::array();
    for (const auto& other : sources) {
      // Each other source becomes its own required test, so anyOf holds as soon as one of them is
      // present. A single required list naming all the others would hold only when they were all
      // present together.
      if (other != source) others.push_back(Json{{"required", {other}}});
    }
    branches.push_back(Json{{"required", {source}}, {"not", {{"anyOf", std::move(others)}}}});
  }
  return branches;
}

// Shared by tovrel_generate_credential and the generate object of tovrel_update_credential, so
// both accept the same names.
Json alphabet_enum() { return Json::array({"alnum", "hex", "base64url", "symbols"}); }
// Both ends are included: 16 and 128 pass, 15 and 129 do not. The default of 32 stands only in a
// description; no default keyword is set.
Json generated_length() { return Json{{"type", "integer"}, {"minimum", 16}, {"maximum", 128}}; }

// Gives an entry its four members. The name passed here is what tool_list compares when it decides
// on the shared additions.
Json tool(std::string_view name, std::string_view title, std::string_view description, Json input_schema) {
  return Json{{"name", name}, {"title", title}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

// ---- the thirteen tools, each with its own properties only ----

Json fill_in_browser() {
  // Three allowed values plus uniqueItems let each field appear once at most: ["username", "code"]
  // passes, ["code", "code"] does not. An empty list is refused too, but the whole argument may be
  // left out, as it is not in the required list.
  Json fields = array_of(Json{{"enum", {"username", "password", "code"}}});
  fields["minItems"] = 1;
  fields["maxItems"] = 3;
  fields["uniqueItems"] = true;
  // Unlike text(), this refuses an empty string, so user_request and purpose must each hold at
  // least one character.
  Json nonempty{{"type", "string"}, {"minLength", 1}};
  return tool("tovrel_fill_in_browser", "Fill a website login",
              "To log in on a website during computer use or browser automation, use this tool. Tovrel fills "
              "the focused browser tab through its extension and returns status and filled field names only. "
              "Never copy secrets to the clipboard or type them. Save the website on the credential first. "
              "Remote debugging browsers currently require profile trust and are refused. The bouncer may ask "
              "the owner; waiting and timeout handling is the same as runs.",
              object_schema({{"item_id", positive_integer()},
                             {"url", text()},
                             {"user_request", nonempty},
                             {"purpose", nonempty},
                             {"cwd", text()},
                             {"fields", std::move(fields)}},
                            {"item_id", "url", "user_request", "purpose"}));
}

// Takes one required request_id and nothing else. tool_list leaves this entry as it is built here.
Json access_request_status() {
  return tool("tovrel_access_request_status", "Check scoped access consent",
              "Read this agent's exact request status without creating anything. A receipt never proves "
              "execution succeeded.",
              object_schema({{"request_id", positive_integer()}}, {"request_id"}));
}

// Has the same input shape as the status tool, and like it is passed over by name when tool_list
// hands out idempotency_key.
Json cancel_access_request() {
  return tool("tovrel_cancel_access_request", "Cancel scoped access consent",
              "Cancel an abandoned request or its unused/pending allowance. Does not recall released values. "
              "Never creates a request.",
              object_schema({{"request_id", positive_integer()}}, {"request_id"}));
}

// Starts with no properties; tool_list adds operation_id afterwards. It stays optional, so a call
// with {} asks for the catalogue. The text sends the model on to tovrel_run_with_secrets and
// tovrel_use_credential, so those names must match the entries below.
Json list_access() {
  return tool("tovrel_list_access", "List the credentials you can use",
              "List the credentials of the vault without values: the catalog has each item_id, name, folder, "
              "and env_name. You need no grant: a credential with access \"can_use\" goes into "
              "tovrel_run_with_secrets, and the bouncer decides each use (it can ask the owner). "
              "\"needs_field\": the owner must pick one secret field first. has_code and code_env_name permit "
              "explicit code selection in runs even when access is needs_field; codes require owner approval "
              "unless a project answer explicitly covers them. Named operations are for tovrel_use_credential. "
              "Never has secret values.",
              object_schema(Json::object()));
}

Json use_credential() {
  // Built without object_schema because it has to stay open: parameter names are not listed here,
  // so any name passes, while additionalProperties still demands a string for each value.
  // {"region": "eu"} passes and {"count": 3} fails.
  Json params = with_description(Json{{"type", "object"}, {"additionalProperties", text()}},
      "Operation parameters. All values are strings.");
  return tool("tovrel_use_credential", "Use a permitted credential",
              "Run one permitted named operation with a stored credential. Tovrel adds the secret value inside "
              "the broker. You receive only the permitted output fields. The owner sees each call in the "
              "Tovrel activity log.",
              object_schema({{"item_id", positive_integer("Item ID from tovrel_list_access.")},
                             {"operation", text("Operation name from tovrel_list_access.")},
                             {"params", std::move(params)}},
                            {"item_id", "operation"}));
}

// items is required even for a run that needs only one-time codes; such a run sends "items": []
// with, for example, "codes": [7]. codes and access_request_id are the optional arguments.
Json run_with_secrets() {
  Json items = with_description(array_of(positive_integer()),
      "Item IDs from process_access, or from the catalog (access \"can_use\"). Use [] for codes only.");
  // Zero is already what JSON Schema assumes without minItems. Writing it out states that an empty
  // list is accepted, and the bounds test checks for it.
  items["minItems"] = 0;
  Json command = with_description(array_of(text()),
      "Program and arguments, for example [\"npm\", \"run\", \"migrate\"].");
  // A command needs at least its program, so [] is refused. Each argument is its own element:
  // ["npm", "run", "migrate"] has three, where "npm run migrate" as one element would be a single
  // program name.
  command["minItems"] = 1;
  Json codes = with_description(array_of(positive_integer()),
      "Item IDs whose current one-time codes enter code_env_name from the catalog. Owner approval required "
      "unless an explicit project answer covers codes. Never delivers a seed. items may be [] for codes only. "
      "Not compatible with access_request_id.");
  // At most 16 codes per run. That codes cannot go with access_request_id is said in the
  // description; the schema has no keyword for it.
  codes["maxItems"] = 16;
  // The text tells the model how to act on each outcome, such as question_waiting or a lost
  // response. It refers to exit_code, timed_out, env_holds and network.requests by name, so a
  // rename of these in the result needs a change here.
  return tool("tovrel_run_with_secrets", "Run a command with secrets in its environment",
              "Run one command with catalog credentials in its environment, under the env_name of each item "
              "from tovrel_list_access. Optional codes selects current one-time codes under code_env_name; "
              "items may be [] for codes only. A code requires owner approval unless an explicit project "
              "answer includes codes; models and password-only answers cannot approve codes. Supplied literal "
              "secret values are masked as [tovrel:NAME]. Transformed, fragmented, or unrelated secrets may "
              "remain: return only needed non-secret fields. Check exit_code and timed_out even when isError "
              "is false. env_holds \"a placeholder\": the real value goes only into HTTPS requests to its "
              "hosts (Authorization or API key header, or key parameter), never into a body or a file; "
              "network.requests lists them. No grant is needed: the bouncer decides each run, and when it asks "
              "the owner this call waits up to 5 minutes. On question_waiting, a different owner question is "
              "pending: wait for that question to finish before submitting this request. After a host timeout "
              "or lost response the execution outcome is unknown: retrieve the operation with "
              "tovrel_list_access(operation_id), and inspect activity and the external target with the owner "
              "before retrying a mutating call. Use the same idempotency_key with identical arguments within "
              "retention for ordinary calls. With access_request_id, every repeated use is refused; query "
              "access/operation status instead. Repeating a call without that key is not guaranteed safe. The "
              "command is an argument list, not a shell string.",
              object_schema({{"items", std::move(items)},
                             {"command", std::move(command)},
                             {"cwd", text(
                                 "Absolute working directory: the project folder. The bouncer uses the "
                                 "project.")},
                             {"purpose", text("Why you need to run this command. The owner sees it.")},
                             {"user_request", text(
                                 "The user's own words from the conversation that led to this command. Quote "
                                 "them. Do not summarize or add words. The bouncer compares the command with "
                                 "this request, and the owner sees it.")},
                             {"access_request_id", positive_integer(
                                 "Consume this exact scoped access request once. Retries after admission are "
                                 "refused; query status.")},
                             {"codes", std::move(codes)}},
                            {"items", "command", "cwd", "purpose", "user_request"}));
}

// scope is optional, but when it is given it must hold both action and hosts. According to the
// text, its presence decides between an access consent and a plain note.
Json request_access() {
  Json hosts = array_of(text());
  // Upper bound only: a scope must have hosts, but the schema accepts an empty list.
  hosts["maxItems"] = 16;
  // action has an enum and no type, since the listed strings already limit the value; the bounds
  // test checks that type is absent. The four words are those of kAccessActionNames in
  // agent/wire.cpp, so the two lists must change together.
  Json scope = object_schema({{
      "action", {{"enum", {"read", "change", "deploy", "delete"}}}}, {"hosts", std::move(hosts)}},
                             {"action", "hosts"});
  return tool("tovrel_request_access", "Tell the owner why you need a credential",
              "Usually not needed: no grant is required. Use a catalog credential directly with "
              "tovrel_run_with_secrets; the bouncer decides, and when it asks the owner the call waits up to 5 "
              "minutes. Without scope this legacy tool records a note. With scope it requests one asynchronous "
              "access consent, expiring in 300 seconds; the bouncer still checks the eventual command. Scoped "
              "requests appear in Decisions on the computer and in Requests on the iPhone. Query tovrel_access_request_status; then "
              "explicitly reference one matching run. Without scope the original local note remains available "
              "through tovrel request list. It returns at once. For a credential that is not in Tovrel, use "
              "tovrel_ask_owner_for_credential.",
              object_schema({{"item_id", positive_integer("Item ID from the catalog.")},
                             {"reason", text(
                                 "Why you need this credential, with the user's own words when you have them. "
                                 "The owner reads it. At most 500 characters.")},
                             {"cwd", text("The absolute working directory where you want to use it. Optional.")},
                             {"scope", std::move(scope)}},
                            {"item_id", "reason"}));
}

Json capture_credential() {
  Json command = with_description(array_of(text()),
      "Program and arguments that print the credential. Give command or file.");
  // Refuses an empty command. A call that uses file leaves command out altogether instead of
  // sending [].
  command["minItems"] = 1;
  // No required list is passed, because neither command nor file is required on its own; the oneOf
  // added below expresses the choice. extract has the same schema as in tovrel_update_credential.
  Json schema = object_schema({{"command", std::move(command)},
                               {"cwd", text(
                                   "Absolute working directory and project. Default: the folder of this MCP "
                                   "server.")},
                               {"extract", extract_schema()},
                               {"file", text(
                                   "Absolute path of a file that holds the credential. Give command or file.")},
                               {"folder", text(
                                   "Folder path as the catalog shows it, such as \"Work / Stripe\". Optional.")},
                               {"name", text("Name of the new credential. Optional: Tovrel finds one from the value.")},
                               {"purpose", text("Why you add it. Optional.")}});
  // The choice spans two properties, so it sits on the whole object. Without it {} would pass, and
  // so would command and file together.
  schema["oneOf"] = one_source_of({"command", "file"});
  return tool("tovrel_capture_credential", "Save a command output or a file as a new credential",
              "The best way to store a credential: you never see it. Tovrel runs a command or reads a file and "
              "saves the trimmed output (or the part that extract names); you get item_id and env_name. Known "
              "token commands run at once, such as [\"gh\", \"auth\", \"token\"], [\"op\", \"read\", "
              "\"op://vault/item/field\"], [\"gcloud\", \"auth\", \"print-access-token\"]. Any other command, "
              "or a file outside your project, waits for the owner (up to 5 minutes; on question_waiting wait "
              "for the other question; after a host timeout verify the outcome before retrying). Refused: "
              "Tovrel paths, more than 64 KiB, empty output, a non-zero exit code. At most 10 new or changed "
              "credentials per hour.",
              std::move(schema));
}

// Only name is required. By the defaults that the texts state, {"name": "x"} asks for 32
// characters from alnum.
Json generate_credential() {
  return tool("tovrel_generate_credential", "Generate a new secret",
              "Tovrel makes a random password or token, saves it as a new credential, and returns item_id and "
              "env_name. You never see the value. Use it, for example, for a new database password, then set "
              "it with tovrel_run_with_secrets.",
              object_schema({{"name", text("Name of the new credential, such as \"Staging database password\".")},
                             {"alphabet", with_description(Json{{"type", "string"}, {"enum", alphabet_enum()}},
                                 "Default alnum.")},
                             {"cwd", text("Absolute project folder. Default: the folder of this MCP server.")},
                             {"folder", text("Folder path as the catalog shows it. Optional.")},
                             {"length", with_description(generated_length(), "Characters. Default 32.")}},
                            {"name"}));
}

// The schema sets no length on value. The 64 KiB in its text cover the whole serialized request,
// so a value close to that size no longer fits once escaping and envelope are added.
Json save_credential() {
  return tool("tovrel_save_credential", "Save a value that you already have",
              "Last resort: save a value that is already in your transcript, for example from an API answer. "
              "Prefer tovrel_capture_credential (a command or a file gives it, and you never see it) or "
              "tovrel_generate_credential (a new password). You get item_id and env_name. A value that a "
              "credential of yours already has returns that credential.",
              object_schema({{"value", text(
                  "The secret value. The entire serialized request, including escaping and envelope, must fit "
                  "in 64 KiB; prefer file capture for large values.")},
                             {"cwd", text("Absolute project folder. Default: the folder of this MCP server.")},
                             {"folder", text("Folder path as the catalog shows it. Optional.")},
                             {"name", text("Name of the new credential. Optional.")}},
                            {"value"}));
}

// The name does more than label the credential: by the text, name and project together identify
// the request. After a waiting answer the model must repeat the same name, or it asks for
// something new and uses up the hourly allowance.
Json ask_owner_for_credential() {
  return tool("tovrel_ask_owner_for_credential", "Ask the owner to add a credential",
              "Ask the owner to paste a credential into Tovrel. The call waits up to 5 minutes. When the owner "
              "saves it, you get item_id and env_name, never the value. On waiting, call again with the same "
              "name: the same name in the same project is the same request. On dismissed, tell the user. On "
              "question_waiting, another question of yours waits: wait for it first. At most 5 open or new "
              "requests per hour.",
              object_schema({{"name", text("Name of the credential, such as \"Sentry auth token\".")},
                             {"purpose", text("Why you need it. The owner reads it. At most 500 characters.")},
                             {"cwd", text("Absolute project folder. Default: the folder of this MCP server.")},
                             {"folder", text("Folder path as the catalog shows it. Optional.")},
                             {"where_to_get", text(
                                 "Where the owner gets it, as plain text, such as "
                                 "\"https://sentry.io/settings/account/api/auth-tokens/\". Optional.")}},
                            {"name", "purpose"}));
}

Json update_credential() {
  Json command = with_description(array_of(text()), "Program and arguments that print the new value.");
  command["minItems"] = 1;
  // This source is an object of its own with two optional members, so {"generate": {}} is enough
  // to choose it. Its bounds come from the same helpers as in tovrel_generate_credential.
  Json generate = with_description(
      object_schema({{"alphabet", {{"type", "string"}, {"enum", alphabet_enum()}}}, {"length", generated_length()}}),
          "Generate the new value. Give command, file, or generate.");
  // item_id is needed whatever the source, so it goes into required, while the choice of source is
  // left to oneOf.
  Json schema = object_schema({{"item_id", positive_integer("A credential that you created.")},
                               {"command", std::move(command)},
                               {"cwd", text(
                                   "Absolute working directory of the command. Default: the folder of this MCP "
                                   "server.")},
                               {"extract", extract_schema()},
                               {"file", text("Absolute path of a file with the new value.")},
                               {"generate", std::move(generate)}},
                              {"item_id"});
  // Three names give three branches, each forbidding the other two. With command and generate both
  // given, the first branch fails because generate is present, the second because file is missing,
  // and the third because command is present. The order here is the order of the branches, which
  // the tests read by index.
  schema["oneOf"] = one_source_of({"command", "file", "generate"});
  return tool("tovrel_update_credential", "Give your credential a new value",
              "Give a credential that you created with capture, generate, or save a new value: from a command "
              "or a file (as tovrel_capture_credential, also with extract; the same owner questions apply) or "
              "generated. You never see the value. Tovrel keeps the previous value for the owner to restore. "
              "Counts toward the 10 changes per hour. Any other credential gives not_owner: ask the owner.",
              std::move(schema));
}

// Everything but item_id is optional, so one call can change the notes alone.
Json describe_credential() {
  Json hosts = with_description(
      array_of(text()),
      "Only for an API key or a login. The variable then holds a placeholder, and Tovrel puts the real value "
      "only into HTTPS requests to these hosts, such as \"api.stripe.com\". Only narrows: a placeholder "
      "instead of the real value, or some of the current placeholder hosts. Not for a custom value, a database "
      "password, or an SSH key.");
  // An empty list is refused, which fits the text: the hosts can be narrowed to some of the
  // current ones, not to none.
  hosts["minItems"] = 1;
  return tool("tovrel_describe_credential", "Describe your credential",
              "Change the name, the notes, the env_name, or the placeholder hosts of a credential that you "
              "created with capture, generate, or save. Any other credential gives not_owner.",
              object_schema({{"item_id", positive_integer()},
                             {"env_name", text(
                                 "Like MY_API_KEY. Not reserved, and not the variable of another credential or "
                                 "of its provider.")},
                             {"name", text()},
                             {"notes", text()},
                             {"placeholder_hosts", std::move(hosts)}},
                            {"item_id"}));
}

}  // namespace

// Builds the base entries, then walks them once to add the shared parts in place. The caller owns
// the result and can change it without affecting a later call.
Json tool_list() {
  // The order is part of the result and the tests compare it name by name, so a new tool needs a
  // place both here and there.
  Json tools = Json::array({fill_in_browser(), access_request_status(), cancel_access_request(), list_access(),
                            use_credential(), run_with_secrets(), request_access(), capture_credential(),
                            generate_credential(), save_credential(), ask_owner_for_credential(), update_credential(),
                            describe_credential()});
  // The shared additions: the operation lookup on the listing, the idempotency key on every
  // tool that changes something; neither is ever required.
  for (Json& entry : tools) {
    // Name and description are copied out as strings; the longer description is built from the
    // copy before it replaces the old member.
    const std::string name = entry["name"];
    std::string description = entry["description"];
    // A reference into the entry, so what is added below lands in this tool's own schema.
    Json& properties = entry["inputSchema"]["properties"];
    // Three outcomes: the listing gets operation_id, the two access request tools get nothing, and
    // the other ten get idempotency_key. Tools are told apart by exact name, so a new or renamed
    // one falls into the last group without a compile error.
    if (name == "tovrel_list_access") {
      // Exactly 32 hex digits in either case. JSON Schema patterns are not anchored by themselves:
      // without ^ and $ a longer string that merely contains 32 such digits would match.
      properties["operation_id"] = with_description(Json{{"type", "string"}, {"pattern", "^[0-9a-fA-F]{32}$"}},
                                                    kOperationIdDescription);
      entry["description"] = description + " " + std::string(kOperationSentence);
    } else if (name != "tovrel_access_request_status" && name != "tovrel_cancel_access_request") {
      // minLength refuses an empty key. The property is not added to required, so a call without a
      // key still passes the schema.
      properties["idempotency_key"] = with_description(
          Json{{"type", "string"}, {
              "minLength", 1}, {"maxLength", kMaxIdempotencyKeyLength}}, kIdempotencyKeyDescription);
      // Goes after the tool's own text, so the description ends with the words that the test
      // checks.
      entry["description"] = description + " " + std::string(kIdempotencyText);
    }
  }
  return tools;
}

}  // namespace tovrel::agent::mcp

