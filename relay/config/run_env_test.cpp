/*
 * Compares the whole variable and route maps that build returns with literal ones, so an extra
 * entry fails a test just as a missing one does.
 */
#include "relay/config/run_env.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::env {
namespace {

// Every item carries the value "real", so a secret leaking into the environment would show up in
// the map comparison. The host texts must parse, because the result is dereferenced unchecked.
EnvItem item(std::string name, std::uint64_t id, std::vector<std::string> hosts) {
  EnvItem out{std::move(name), tovrel::SecretText(std::string_view("real")), {}, ids::ItemId(id)};
  for (const auto& host : hosts) out.hosts.push_back(*HostRule::parse(host));
  return out;
}

// Unwraps the secret texts into plain strings so that maps can be compared and printed.
std::map<std::string, std::string> shown(const std::map<std::string, tovrel::SecretText>& vars) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : vars) out.emplace(name, std::string(value.view()));
  return out;
}

TEST(RunEnv, WithoutItemsOnlyTheSessionEnd) {
  const auto env = build("https://relay.example.com", "KEY", 3, 1700000000, {}, {});
  EXPECT_TRUE(env.names.empty());
  EXPECT_TRUE(env.routes.empty());
  EXPECT_EQ(shown(env.vars), (std::map<std::string, std::string>{{"TOVREL_RELAY_SESSION_EXPIRES", "1700000000"}}));
}

TEST(RunEnv, GivesPlaceholdersBaseUrlsAndProviderVariables) {
  std::vector<EnvItem> items;
  items.push_back(item("OPENAI_API_KEY", 9, {"api.openai.com", "files.example.com:8443"}));
  items.push_back(item("TOKEN", 4, {}));
  items.push_back(item("TOKEN", 2, {}));  // the higher item id wins
  // The items are visited by id: 2, 4, then 9. TOKEN is first set to ph-two and then replaced by
  // ph-four, while names keeps both entries. The double slash of the origin disappears. The first
  // host alone supplies the base URL, but both hosts get a route.
  const auto env = build("https://relay.example.com//", "KEY", 1, 99, items, {"ph-openai", "ph-four", "ph-two"});
  EXPECT_EQ(env.names, (std::vector<std::string>{"OPENAI_API_KEY", "TOKEN", "TOKEN"}));
  EXPECT_EQ(shown(env.vars),
            (std::map<std::string, std::string>{{"OPENAI_API_KEY", "ph-openai"},
                                                {"OPENAI_BASE_URL", "https://relay.example.com/p/KEY/api.openai.com"},
                                                {"TOKEN", "ph-four"},
                                                {"TOVREL_BASE_OPENAI_API_KEY", "https://relay.example.com/p/KEY/api.openai.com"},
                                                {"TOVREL_RELAY_SESSION_EXPIRES", "99"}}));
  EXPECT_EQ(shown(env.routes),
            (std::map<std::string, std::string>{{"api.openai.com", "https://relay.example.com/p/KEY/api.openai.com"},
                                                {"files.example.com:8443",
                                                 "https://relay.example.com/p/KEY/files.example.com:8443"}}));
}

}  // namespace
}  // namespace tovrel_relay::env
