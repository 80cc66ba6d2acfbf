// Declaration corrections from a credential's value and its recorded uses, on a real vault.
#include "broker/learned_answers/corrections.hpp"

#include <gtest/gtest.h>

#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::broker::corrections {
namespace {

using vault::agents::Declaration;
using vault::agents::Environment;
using vault::policy::DeclarationSource;
using vault::policy::DeclarationSources;
using vault::testing::field;
using vault::testing::query_int;
using vault::testing::query_text;

TEST(HostKind, Classes) {
  struct Case {
    std::string host;
    HostKind kind;
  };
  const Case cases[] = {
      {"LocalHost.", HostKind::Local},         {"[::1]:8080", HostKind::Local},
      {"127.0.0.1:5432", HostKind::Local},     {"db.local", HostKind::Local},
      {"staging.acme.io", HostKind::Other},    {"acme-sbx.io", HostKind::DevelopmentOrTest},
      {"api.dev.example.com", HostKind::DevelopmentOrTest}, {"api.example.com", HostKind::Other},
      {"shop.example", HostKind::DevelopmentOrTest},        {"x.invalid", HostKind::DevelopmentOrTest},
  };
  for (const auto& c : cases) EXPECT_EQ(host_kind(c.host), c.kind) << c.host;
}

class Corrections : public vault::testing::SharedVaultTest {
 protected:
  void SetUp() override { forget_all(); }

  std::int64_t item(std::string_view value, Environment environment, DeclarationSource source, std::string project = "") {
    vault::ItemDraft d;
    d.title = "Key " + std::to_string(counter_++);
    d.kind = vault::CredentialKind::ApiKey;
    d.fields.push_back(field("token", value, true));
    auto added = vault().add(std::move(d));
    EXPECT_TRUE(added);
    Declaration declaration;
    declaration.environment = environment;
    declaration.project = project.empty() ? "unset" : project;
    auto declared = vault().set_declaration(added->id, declaration);
    EXPECT_TRUE(declared) << (declared ? "" : declared.error().to_string());
    // The owner cannot save an empty project; declarations made from detection have none.
    if (project.empty()) {
      query_int(conn(), "UPDATE declaration SET project = '' WHERE item_id = " + std::to_string(added->id) +
                            " RETURNING item_id");
    }
    DeclarationSources sources;
    sources.environment = source;
    auto written = vault().set_declaration_sources(added->id, sources);
    EXPECT_TRUE(written) << (written ? "" : written.error().to_string());
    return added->id;
  }

  void use(std::int64_t id, std::vector<std::string> hosts, std::string project_key = "/p", std::string label = "P",
           std::string agent = "a") {
    vault::usage::NewItemUse row;
    row.item_id = id;
    row.agent_name = std::move(agent);
    row.project_key = std::move(project_key);
    row.project_label = std::move(label);
    row.hosts = std::move(hosts);
    row.command = "curl";
    ASSERT_TRUE(vault().record_item_use(row));
  }

  std::int64_t proposals(std::int64_t id) {
    return query_int(conn(), "SELECT count(*) FROM correction WHERE item_id = " + std::to_string(id));
  }

  static inline int counter_ = 0;
};

TEST_F(Corrections, LiveProductionValueRaisesTheEnvironmentUnlessTheOwnerSetIt) {
  const std::string live = "sk_live_51HxYzAbCdEfGhIjKlMnOpQrStUvWx";
  const auto by_default = item(live, Environment::Development, DeclarationSource::Default);
  EXPECT_EQ(consider(vault(), by_default).size(), 1U);
  auto declaration = vault().declaration(by_default);
  ASSERT_TRUE(declaration && *declaration);
  EXPECT_EQ((*declaration)->environment, Environment::Production);
  EXPECT_EQ(vault().declaration_sources(by_default)->environment, DeclarationSource::Usage);
  EXPECT_EQ(query_text(conn(), "SELECT json_extract(facts, '$.applied') FROM correction WHERE item_id = " +
                                   std::to_string(by_default)),
            "1");

  const auto by_owner = item(live, Environment::Development, DeclarationSource::Owner);
  EXPECT_EQ(consider(vault(), by_owner).size(), 1U);
  EXPECT_EQ((*vault().declaration(by_owner))->environment, Environment::Development);
  EXPECT_EQ(query_text(conn(), "SELECT json_extract(facts, '$.applied') FROM correction WHERE item_id = " +
                                   std::to_string(by_owner)),
            "0");
}

TEST_F(Corrections, DefaultProductionUsedOnlyAgainstDevelopmentHostsIsProposedForDevelopment) {
  const auto dev = item("plain-value-0001", Environment::Production, DeclarationSource::Default);
  use(dev, {"api.dev.example.com"});
  use(dev, {"localhost"});
  EXPECT_TRUE(consider(vault(), dev).empty()) << "two uses are too few";
  use(dev, {"api.dev.example.com", "localhost"});
  forget_all();
  ASSERT_EQ(consider(vault(), dev).size(), 1U);
  EXPECT_EQ(query_text(conn(), "SELECT json_extract(facts, '$.hosts') FROM correction WHERE item_id = " + std::to_string(dev)),
            R"(["api.dev.example.com"])");

  const auto mixed = item("plain-value-0002", Environment::Production, DeclarationSource::Default);
  use(mixed, {"api.dev.example.com"});
  use(mixed, {"localhost"});
  use(mixed, {"api.example.com"});
  EXPECT_TRUE(consider(vault(), mixed).empty());
}

TEST_F(Corrections, ProjectOfAllUsesIsProposed) {
  const auto one = item("plain-value-0003", Environment::Development, DeclarationSource::Owner);
  for (int i = 0; i < 5; ++i) use(one, {"api.example.com"}, "/work/app", "App", i % 2 ? "b" : "a");
  ASSERT_EQ(consider(vault(), one).size(), 1U);
  EXPECT_EQ(query_text(conn(), "SELECT proposed FROM correction WHERE item_id = " + std::to_string(one)), "App");

  const auto two = item("plain-value-0004", Environment::Development, DeclarationSource::Owner);
  for (int i = 0; i < 5; ++i) use(two, {"api.example.com"}, i == 0 ? "/work/other" : "/work/app", "App");
  EXPECT_TRUE(consider(vault(), two).empty());
  EXPECT_EQ(proposals(two), 0);
}

TEST_F(Corrections, ManyKnownUsesAreReadAgainOnlyEveryTenthTime) {
  const auto id = item("plain-value-0005", Environment::Development, DeclarationSource::Owner);
  for (int i = 0; i < 4; ++i) use(id, {"api.example.com"}, i == 0 ? "/work/other" : "/work/app", "App");
  use(id, {"api.example.com"}, "/work/app", "App");
  EXPECT_TRUE(consider(vault(), id).empty());  // two projects: nothing, 5 uses seen
  // Remove the odd use: a fresh read would now propose the project.
  query_int(conn(), "DELETE FROM item_use WHERE item_id = " + std::to_string(id) +
                        " AND project_key = '/work/other' RETURNING item_id");
  use(id, {"api.example.com"}, "/work/app", "App");
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(consider(vault(), id).empty()) << i;
  EXPECT_EQ(consider(vault(), id).size(), 1U);
}

}  // namespace
}  // namespace tovrel::broker::corrections
