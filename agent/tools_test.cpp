/*
 * Checks the catalogue that tool_list returns: order and members of the tools, the shared
 * idempotency and operation properties, the choice of one source, list bounds, closed objects, and
 * the schema keywords in use. Comparisons through dump rely on Json writing object keys in sorted
 * order. find_tool looks up one tool by name, and each_object_schema walks nested schemas and
 * reports each object with its path.
 */
#include "agent/tools.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tovrel::agent::mcp {
namespace {

// The result refers to an element of tools, so tools must outlive it. The tests therefore keep the
// array in a local variable; passing tool_list() directly would leave the reference dangling.
const Json& find_tool(const Json& tools, std::string_view name) {
  for (const auto& tool : tools) {
    if (tool["name"] == name) return tool;
  }
  // Returned when nothing matches. It is static so that the reference stays valid after the
  // return; ADD_FAILURE marks the test as failed without leaving it.
  static const Json none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

// Every object schema in `schema`, nested ones included, with its path.
void each_object_schema(const Json& schema, const std::string& path,
                        const std::function<void(const Json&, const std::string&)>& visit) {
  // Descends through properties and items only, so the branches of oneOf are not visited. The
  // elements of the host list in a scope get the path "tovrel_request_access.scope.hosts[]".
  if (!schema.is_object()) return;
  // value gives an empty string where type is missing, as in the action enum, so such a schema is
  // not taken for an object.
  if (schema.value("type", "") == "object") visit(schema, path);
  if (const auto properties = schema.find("properties"); properties != schema.end()) {
    for (const auto& [name, property] : properties->items()) each_object_schema(property, path + "." + name, visit);
  }
  if (const auto items = schema.find("items"); items != schema.end()) each_object_schema(*items, path + "[]", visit);
}

TEST(ToolCatalogue, ThirteenToolsInOrderAndTheSameEveryTime) {
  const Json tools = tool_list();
  const std::vector<std::string> names = {
      "tovrel_fill_in_browser", "tovrel_access_request_status", "tovrel_cancel_access_request", "tovrel_list_access",
      "tovrel_use_credential", "tovrel_run_with_secrets", "tovrel_request_access", "tovrel_capture_credential",
      "tovrel_generate_credential", "tovrel_save_credential", "tovrel_ask_owner_for_credential",
      "tovrel_update_credential", "tovrel_describe_credential"};
  // ASSERT ends the test on a wrong count, so the loop cannot index past the end of tools.
  ASSERT_EQ(tools.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    std::set<std::string> keys;
    for (const auto& [key, value] : tools[i].items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"description", "inputSchema", "name", "title"})) << names[i];
  }
  // Compares with a second, separate build, so content that varied between calls would show.
  EXPECT_EQ(tools.dump(), tool_list().dump());
}

TEST(ToolCatalogue, MutatingToolsCarryTheIdempotencyTextAndKey) {
  for (const auto& tool : tool_list()) {
    const std::string name = tool["name"];
    const std::string description = tool["description"];
    const Json& properties = tool["inputSchema"]["properties"];
    // Stands for the three tools without an idempotency_key, the cancel tool included.
    const bool reads_only = name == "tovrel_access_request_status" || name == "tovrel_cancel_access_request" ||
                            name == "tovrel_list_access";
    EXPECT_EQ(description.ends_with("query status instead."), !reads_only) << name;
    EXPECT_EQ(properties.contains("idempotency_key"), !reads_only) << name;
    EXPECT_EQ(properties.contains("operation_id"), name == "tovrel_list_access") << name;
    // operator[] on a const Json requires the key to exist, so the limits are read only where the
    // key is expected.
    if (!reads_only) {
      EXPECT_EQ(properties["idempotency_key"]["minLength"], 1);
      EXPECT_EQ(properties["idempotency_key"]["maxLength"], 128);
    }
    // Falls back to an empty array, because tools such as tovrel_list_access have no required
    // member.
    for (const auto& required : tool["inputSchema"].value("required", Json::array())) {
      EXPECT_NE(required, "idempotency_key") << name;
      EXPECT_NE(required, "operation_id") << name;
    }
  }
  const Json tools = tool_list();
  const Json& list = find_tool(tools, "tovrel_list_access");
  EXPECT_TRUE(list["description"].get<std::string>().ends_with("instead of the catalog."));
  EXPECT_FALSE(list["inputSchema"].contains("required"));
  EXPECT_EQ(list["inputSchema"]["properties"]["operation_id"]["pattern"], "^[0-9a-fA-F]{32}$");
}

TEST(ToolCatalogue, SourcesAreExactlyOneOf) {
  const Json tools = tool_list();
  const Json& capture = find_tool(tools, "tovrel_capture_credential")["inputSchema"];
  EXPECT_FALSE(capture.contains("required"));
  EXPECT_EQ(capture["oneOf"].dump(),
            R"([{"not":{"anyOf":[{"required":["file"]}]},"required":["command"]},{"not":{"anyOf":[{"required":["command"]}]},"required":["file"]}])");
  const Json& update = find_tool(tools, "tovrel_update_credential")["inputSchema"];
  EXPECT_EQ(update["required"], Json::array({"item_id"}));
  // Index 2 is generate, the third name passed to one_source_of.
  EXPECT_EQ(update["oneOf"][2].dump(),
            R"({"not":{"anyOf":[{"required":["command"]},{"required":["file"]}]},"required":["generate"]})");
}

TEST(ToolCatalogue, ListBoundsOfRunsFillsAndScopes) {
  const Json tools = tool_list();
  const Json& run = find_tool(tools, "tovrel_run_with_secrets")["inputSchema"]["properties"];
  EXPECT_EQ(run["items"]["minItems"], 0);
  EXPECT_EQ(run["codes"]["maxItems"], 16);
  EXPECT_EQ(run["codes"]["items"], (Json{{"minimum", 1}, {"type", "integer"}}));
  const Json& fields = find_tool(tools, "tovrel_fill_in_browser")["inputSchema"]["properties"]["fields"];
  EXPECT_EQ(fields.dump(),
            R"({"items":{"enum":["username","password","code"]},"maxItems":3,"minItems":1,"type":"array","uniqueItems":true})");
  const Json& scope = find_tool(tools, "tovrel_request_access")["inputSchema"]["properties"]["scope"];
  EXPECT_FALSE(scope["properties"]["action"].contains("type"));
  EXPECT_EQ(scope["properties"]["hosts"]["maxItems"], 16);
  EXPECT_EQ(scope["required"], Json::array({"action", "hosts"}));
}

TEST(ToolCatalogue, EveryObjectSchemaIsClosedExceptOperationParameters) {
  for (const auto& tool : tool_list()) {
    each_object_schema(tool["inputSchema"], tool["name"], [](const Json& schema, const std::string& path) {
      // The one object that accepts names it does not list, as long as their values are strings.
      if (path == "tovrel_use_credential.params") {
        EXPECT_EQ(schema["additionalProperties"], (Json{{"type", "string"}}));
      } else {
        EXPECT_EQ(schema["additionalProperties"], false) << path;
      }
    });
  }
}

TEST(ToolCatalogue, UsesOnlyTheListedSchemaKeywords) {
  // A schema that starts to use another keyword fails here until the keyword is added to this set.
  const std::set<std::string> keywords = {"type", "properties", "required", "additionalProperties", "items", "enum",
                                          "minimum", "maximum", "minLength", "maxLength", "minItems", "maxItems",
                                          "uniqueItems", "pattern", "minProperties", "maxProperties", "oneOf", "not",
                                          "anyOf", "description"};
  // A lambda cannot call itself by name, so it is held in a std::function. names is true while the
  // keys at hand are argument names.
  std::function<void(const Json&, bool)> check = [&](const Json& schema, bool names) {
    if (schema.is_array()) {
      for (const auto& element : schema) check(element, false);
      return;
    }
    if (!schema.is_object()) return;
    for (const auto& [key, value] : schema.items()) {
      // Under "properties" the keys are argument names, not keywords.
      if (!names) {
        EXPECT_TRUE(keywords.contains(key)) << key;
      }
      // Going down from an input schema, properties sets names to true, an argument such as fields
      // sets it back to false, and minItems below it is checked. The !names part covers an
      // argument that is itself called properties: its value is a schema again.
      check(value, key == "properties" && !names);
    }
  };
  for (const auto& tool : tool_list()) check(tool["inputSchema"], false);
}

}  // namespace
}  // namespace tovrel::agent::mcp
