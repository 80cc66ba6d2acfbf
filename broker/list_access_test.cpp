// The access listing of an agent against a real vault with grants, exceptions and a
// connector item.
#include "broker/list_access.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "broker/server_fixture.hpp"

namespace tovrel::broker::decide {
namespace {

using json::Json;

// The vault is shared by the whole suite, so items and agents of earlier tests are still there.
// Each test therefore registers its own agent and finds its items by id.
class ListAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vault_ = std::make_unique<testing::BrokerVault>(); }
  static void TearDownTestSuite() { vault_.reset(); }

  vault::Vault& v() { return *vault_->slot()->vault; }
  // Every item gets one secret field and one plain host field. The tests rely on the difference:
  // the plain value may show up in the catalogue details, the secret value nowhere. On a failed
  // add the expectation is recorded and the id is 0.
  std::int64_t item(std::string title, vault::CredentialKind kind, std::string field) {
    vault::ItemDraft draft;
    draft.title = std::move(title);
    draft.kind = kind;
    draft.fields.push_back(vault::Field{std::move(field), vault::SecretValue(std::string_view("s3cret-value")), true});
    draft.fields.push_back(vault::Field{"host", vault::SecretValue(std::string_view("api.example.test")), false});
    auto added = v().add(std::move(draft));
    EXPECT_TRUE(added.has_value());
    return added ? added->id : 0;
  }
  std::pair<std::int64_t, std::string> agent(std::string name) {
    auto registered = v().register_agent(name);
    // The token is copied into a string because view() refers to the registration, which ends with
    // this function.
    return {static_cast<std::int64_t>(registered->agent.id), std::string(registered->token.view())};
  }
  Json listing(const std::string& token) {
    // Takes the slot itself, so a test has to release its own lock before it calls this helper.
    const auto answer = list_access(vault_->slot(), token);
    EXPECT_TRUE(answer.ok) << (answer.error ? answer.error->message : "");
    // A refused request gives a null Json, on which a later at() throws, so the test fails instead
    // of passing on missing data.
    return answer.result.value_or(Json());
  }
  static inline std::unique_ptr<testing::BrokerVault> vault_;
};

TEST_F(ListAccess, ListsConnectorsRunsAndTheCatalogueWithoutSecrets) {
  const auto [agent_id, token] = agent("lister");
  std::int64_t connector = 0, runnable = 0, hidden = 0;
  {
    // The inner block limits the lock to the setup, and the listing below runs after its release.
    std::lock_guard lock(vault_->slot()->mutex);
    connector = item("Reports", vault::CredentialKind::ApiKey, "token");
    runnable = item("Deploy key", vault::CredentialKind::ApiKey, "token");
    hidden = item("Hidden key", vault::CredentialKind::ApiKey, "token");
    ASSERT_TRUE(v().set_agent_sees_all(agent_id, true));
    ASSERT_TRUE(v().set_destination(connector, "reporting-api-v0", "https://reports.example.test"));
    ASSERT_TRUE(v().set_grant(agent_id, connector, "get_report_job_status", true));
    ASSERT_TRUE(v().set_grant(agent_id, connector, "delete_everything", true));
    // Both items get a run grant, and hidden is excluded only afterwards. Its absence from the
    // listing is then the effect of the exception and not of a missing grant.
    auto granted = v().set_exec_grants_for_request(
        agent_id, {static_cast<std::uint64_t>(runnable), static_cast<std::uint64_t>(hidden)}, std::nullopt, true,
        std::nullopt);
    ASSERT_TRUE(granted) << granted.error();
    ASSERT_TRUE(v().add_agent_exception(agent_id, hidden, vault::exceptions::ExceptionKind::Never));
  }
  const Json result = listing(token);
  // The search covers the whole serialised answer, so a secret in an unexpected member would be
  // found too.
  EXPECT_EQ(result.dump().find("s3cret-value"), std::string::npos);
  EXPECT_EQ(result.at("agent"), "lister");
  EXPECT_EQ(result.at("sees_all_credentials"), true);
  EXPECT_FALSE(result.contains("access_requests"));
  EXPECT_EQ(result.at("note"), std::string(kCatalogNote));

  ASSERT_EQ(result.at("items").size(), 1u);
  const Json& listed = result.at("items")[0];
  EXPECT_EQ(listed.at("item_id"), connector);
  EXPECT_EQ(listed.at("profile"), "reporting-api-v0");
  ASSERT_EQ(listed.at("operations").size(), 1u);  // the unknown operation is left out
  EXPECT_EQ(listed.at("operations")[0].at("name"), "get_report_job_status");

  // Two run grants exist, but the one for hidden is dropped by the visibility check.
  ASSERT_EQ(result.at("process_access").size(), 1u);
  const Json& run = result.at("process_access")[0];
  EXPECT_EQ(run.at("item_id"), runnable);
  EXPECT_EQ(run.at("any_folder"), true);
  EXPECT_EQ(run.at("project_dir"), nullptr);
  EXPECT_EQ(run.at("env_holds"), "the real value");

  bool saw_hidden = false;
  for (const Json& entry : result.at("catalog")) {
    saw_hidden = saw_hidden || entry.at("item_id") == hidden;
    if (entry.at("item_id") == runnable) {
      EXPECT_EQ(entry.at("access"), "can_use");
      // Only the plain field appears, without the token field. The extra parentheses keep the
      // macro from splitting its arguments at the comma inside the braces.
      EXPECT_EQ(entry.at("details"), (Json{{"host", "api.example.test"}}));
      EXPECT_TRUE(entry.contains("env_name"));
    }
  }
  EXPECT_FALSE(saw_hidden);
}

TEST_F(ListAccess, AnOnlyListLimitsTheAgentEvenWhenItSeesAll) {
  const auto [agent_id, token] = agent("limited");
  std::int64_t listed = 0;
  {
    std::lock_guard lock(vault_->slot()->mutex);
    listed = item("Only this", vault::CredentialKind::ApiKey, "token");
    // This second item gives the limit something to exclude: with the see-all setting alone it
    // would be listed as well.
    item("Not this", vault::CredentialKind::ApiKey, "token");
    ASSERT_TRUE(v().set_agent_sees_all(agent_id, true));
    auto only = v().add_agent_exception(agent_id, listed, vault::exceptions::ExceptionKind::Only);
    ASSERT_TRUE(only) << only.error();
  }
  const Json result = listing(token);
  EXPECT_EQ(result.at("sees_all_credentials"), false);
  // The exact size holds although the shared vault also contains items from other tests, because
  // the Only exception admits a single item.
  ASSERT_EQ(result.at("catalog").size(), 1u);
  EXPECT_EQ(result.at("catalog")[0].at("item_id"), listed);
}

TEST_F(ListAccess, ACodeFieldIsListedWithItsCodeVariableWithoutItsSeed) {
  const auto [agent_id, token] = agent("coder");
  std::int64_t with_code = 0, two_codes = 0;
  {
    std::lock_guard lock(vault_->slot()->mutex);
    // The item helper writes one secret field and a host, while these cases need freely chosen
    // fields that are all secret.
    const auto add = [&](std::string title, std::vector<std::pair<std::string, std::string_view>> fields) {
      vault::ItemDraft draft;
      draft.title = std::move(title);
      for (auto& [name, value] : fields) draft.fields.push_back(vault::Field{name, vault::SecretValue(value), true});
      auto added = v().add(std::move(draft));
      EXPECT_TRUE(added.has_value());
      return added ? added->id : 0;
    };
    with_code = add("Shop", {{"password", "s3cret-value"}, {"totp", "otpauth://totp/Shop?secret=JBFHX9CSUMMI2IFV"}});
    // Each field would be a usable code by itself; only the presence of two makes the item count
    // as having none.
    two_codes = add("Two codes", {{"a", "otpauth://totp/A?secret=JBFHX9CSUMMI2IFV"},
                                  {"b", "otpauth://totp/B?secret=JBFHX9CSUMMI2IFV"}});
    ASSERT_TRUE(v().set_agent_sees_all(agent_id, true));
  }
  const Json result = listing(token);
  // All three code fields use the same seed, so one search covers both items.
  EXPECT_EQ(result.dump().find("JBFHX9CSUMMI2IFV"), std::string::npos);
  // Counts the two items under test, because the checks inside the loop would pass unnoticed if
  // the catalogue did not contain them.
  int seen = 0;
  for (const Json& entry : result.at("catalog")) {
    if (entry.at("item_id") == with_code) {
      ++seen;
      EXPECT_EQ(entry.at("has_code"), true);
      EXPECT_EQ(entry.at("code_env_name"), fmt::format("TOVREL_ITEM_{}_OTP", with_code));
    } else {
      // Two code fields make none usable; an item without one has no code variable.
      if (entry.at("item_id") == two_codes) ++seen;
      EXPECT_EQ(entry.at("has_code"), false);
      EXPECT_FALSE(entry.contains("code_env_name"));
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(ListAccess, RefusesALockedVaultAndAnUnknownToken) {
  // The vault is still unlocked here, so the refusal comes from the token alone.
  EXPECT_EQ(list_access(vault_->slot(), "tvl_agent_nobody").error->code, "unauthenticated");
  vault_->lock();
  // A valid token is used this time, which leaves the locked vault as the only reason to refuse.
  EXPECT_EQ(list_access(vault_->slot(), vault_->token()).error->code, "vault_locked");
  // The vault belongs to the suite, so leaving it locked would make other tests fail.
  vault_->unlock();
}

}  // namespace
}  // namespace tovrel::broker::decide
