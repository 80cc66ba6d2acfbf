/*
 * Exercises the declaration, connector and binding setters through the shared session, and the two
 * pure functions without a vault. Calls that pass an empty OwnerProof{} and still get an input
 * error show that input is checked first. Where the refusal comes later, the test supplies a
 * fitting proof so that it gets that far. The vault is shared, so list results are searched for
 * the test's own item and not compared as a whole.
 */
#include "owner/store_session/declarations.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "owner/testing/shared_session.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::owner::owner_store {
namespace {

namespace act = broker::approvals::owner_auth::act;
using vault::agent_items::Correction;
using vault::agent_items::CorrectionKind;
using vault::agents::EnvDelivery;
using vault::agents::Environment;

TEST(SuggestionEnvironment, RaisedFromOrProposedExactWords) {
  Correction c;
  c.kind = CorrectionKind::Environment;
  c.proposed = "staging";
  c.facts = {{"raised_from", "production"}};
  EXPECT_EQ(suggestion_environment(c, false), Environment::Staging);
  // The proposed word is still "staging", so this shows that raised reads the facts alone.
  EXPECT_EQ(suggestion_environment(c, true), Environment::Production);
  // Differs from a valid word only by its capital letter.
  c.proposed = "Production";
  EXPECT_EQ(suggestion_environment(c, false), std::nullopt);
  // A number instead of a string must give nullopt and not throw.
  c.facts = {{"raised_from", 3}};
  EXPECT_EQ(suggestion_environment(c, true), std::nullopt);
  // "development" would parse, so only the correction's kind can cause the nullopt.
  c.kind = CorrectionKind::Project;
  c.proposed = "development";
  EXPECT_EQ(suggestion_environment(c, false), std::nullopt);
}

TEST(DeclarationFormForItem, BlankFormIsTheMostCautious) {
  const auto form = DeclarationForm::for_item(std::nullopt, vault::providers::Suggestion{}, "  shop  ");
  EXPECT_EQ(form.project, "shop");
  EXPECT_EQ(form.provider, std::nullopt);
  EXPECT_EQ(form.risk, vault::agents::RiskLevel::High);
  EXPECT_EQ(form.scope, vault::agents::Scope::Admin);
  EXPECT_EQ(form.reversibility, vault::agents::Reversibility::Irreversible);
  EXPECT_EQ(form.environment, Environment::Production);
  EXPECT_FALSE(form.declared);
  // An empty Suggestion is dropped, not kept as an empty value, so the form shows that there was
  // nothing to suggest.
  EXPECT_EQ(form.suggestion, std::nullopt);
}

class DeclarationsTest : public owner::testing::SharedSessionTest {
 protected:
  // Adds an item that is not an API key, for the kind check in set_connector.
  static std::int64_t add_login(std::string_view name) {
    model::ItemDraft d;
    d.name = std::string(name);
    d.category = vault::CredentialKind::Login;
    d.username = "someone";
    SecretForm f;
    f.password = SecretText("a-login-password-1");
    return add(d, std::move(f));
  }
  // set_declaration and set_connector both ask for this action, so one helper serves both.
  static OwnerAction settings(std::int64_t item) {
    return act::ChangeItemAgentSettings{static_cast<std::uint64_t>(item)};
  }
  // Has to equal the action that set_env_binding builds, so pass the name already trimmed. The
  // final false says that the token field holds no setup key.
  static OwnerAction bind(std::int64_t item, std::string_view name, EnvDelivery delivery = EnvDelivery::value()) {
    return act::BindVariable{"token", std::string(name), std::move(delivery), static_cast<std::uint64_t>(item), false};
  }
};

TEST_F(DeclarationsTest, ADeclarationIsCheckedBeforeTheProofAndThenStored) {
  const auto item = add_api_key("Declared key", "declared-token-value-1");
  auto form = s().declaration_form(item);
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_FALSE(form->declared);

  auto blank = *form;
  // Only spaces, so the project is empty once trimmed.
  blank.project = "  ";
  EXPECT_EQ(s().set_declaration(item, blank, OwnerProof{}).error(), (ModelError{"invalid_input", "Type the project name."}));
  const auto& catalog = vault::providers::builtin();
  ASSERT_TRUE(catalog);
  ASSERT_FALSE(catalog->providers.empty());
  auto unknown = *form;
  unknown.project = "shop";
  // A known id in the wrong case. The check relies on the first catalogue id having a lower-case
  // letter.
  unknown.provider = text::to_upper(catalog->providers.front().id);
  EXPECT_EQ(s().set_declaration(item, unknown, OwnerProof{}).error(),
            (ModelError{"invalid_input", "The provider is not known."}));

  auto chosen = *form;
  // The spaces are there to be trimmed; the form read back below holds "shop".
  chosen.project = " shop ";
  chosen.provider = catalog->providers.front().id;
  chosen.environment = Environment::Staging;
  ASSERT_TRUE(s().set_declaration(item, chosen, proof(settings(item))));
  auto again = s().declaration_form(item);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->declared);
  EXPECT_EQ(again->project, "shop");
  EXPECT_EQ(again->provider, catalog->providers.front().id);
  EXPECT_EQ(again->environment, Environment::Staging);
  const auto known = vault::providers::known_hosts(catalog->providers.front().id);
  EXPECT_EQ(s().suggested_placeholder_hosts(item), std::vector<std::string>(known.begin(), known.end()));
  // An item that does not exist gives an empty list, since this method reports no errors.
  EXPECT_TRUE(s().suggested_placeholder_hosts(999999).empty());
}

TEST_F(DeclarationsTest, ConnectorsNeedTheKnownProfileAValidDestinationAndAnApiKey) {
  const auto item = add_api_key("Reporting key", "reporting-token-value-1");
  const auto login = add_login("Reporting login");
  // One character away from the known profile, v1 for v0.
  EXPECT_EQ(s().set_connector(item, "reporting-api-v1", "https://api.example.com", OwnerProof{}).error(),
            (ModelError{"invalid_input", "The connector profile is not known."}));
  // The profile is right this time, so the path in the address is what gets refused.
  EXPECT_EQ(s().set_connector(item, "reporting-api-v0", "https://api.example.com/v1", OwnerProof{}).error(),
            (ModelError{"invalid_input", "The destination must be a host and an optional port, with no path."}));
  // Needs a real proof: the item's kind is read only after the proof has passed.
  EXPECT_EQ(s().set_connector(login, "reporting-api-v0", "https://api.example.com", proof(settings(login))).error(),
            (ModelError{"invalid_input", "This connector needs an API key item."}));
  ASSERT_TRUE(s().set_connector(item, "reporting-api-v0", " http://127.0.0.1:8080 ", proof(settings(item))));
  EXPECT_EQ(s().connector(item).value()->base_url, "http://127.0.0.1:8080");
  bool found = false;
  // Other tests may leave connectors in the shared vault, so the loop looks for this item and
  // ignores the rest.
  const auto rows = s().connectors().value();
  for (const auto& row : rows) {
    if (row.item_id != item) continue;
    found = true;
    EXPECT_EQ(row.label, "Synthetic reporting API (candidate A)");
    // Asserted, not expected, because the next line indexes the list.
    ASSERT_EQ(row.operations.size(), 2u);
    EXPECT_EQ(row.operations[0].first, "get_sales_summary");
  }
  EXPECT_TRUE(found);
  ASSERT_TRUE(s().clear_connector(item));
  EXPECT_EQ(s().connector(item).value(), std::nullopt);
}

TEST_F(DeclarationsTest, BindingNamesHostsAndPlaceholders) {
  const auto item = add_api_key("Bound key", "a-long-random-token-Qx7pL2mN9vR4");
  const auto other = add_api_key("Other bound key", "another-long-token-Zr8kT3wY6uB1");
  const std::string own_default = "TOVREL_ITEM_" + std::to_string(item);
  const std::string names_sentence =
      "Use A-Z, 0-9, and _ and start with a letter or _. System names such as PATH or DYLD_* are not permitted.";
  // In turn: lower-case letters, a system name, another item's default name and a leading digit.
  for (const std::string& bad : {std::string("path"), std::string("PATH"), "TOVREL_ITEM_" + std::to_string(other),
                                std::string("1ABC")}) {
    EXPECT_EQ(s().set_env_binding(item, bad, "token", std::nullopt, OwnerProof{}).error(),
              (ModelError{"invalid_input", names_sentence}))
        << bad;
  }
  // One more than kMaxPlaceholderHosts allows.
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("h" + std::to_string(i) + ".example.com");
  // An empty list, one that is too long and one with a wildcard. The variable name is valid, so
  // the error can only come from the hosts.
  for (const auto& hosts : {std::vector<std::string>{}, seventeen, std::vector<std::string>{"*.example.com"}}) {
    auto r = s().set_env_binding(item, "STRIPE_KEY", "token", hosts, OwnerProof{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_input");
    EXPECT_NE(r.error().message.find("1 to 16 hosts"), std::string::npos) << r.error().message;
  }

  // The name is typed with spaces while the proof names the trimmed form; they match because the
  // action is built after trimming.
  ASSERT_TRUE(s().set_env_binding(item, " " + own_default + " ", "token", std::nullopt, proof(bind(item, own_default))));
  EXPECT_EQ(s().env_binding(item).value()->env_name, own_default) << "stored as no name, so the default applies";
  const std::vector<std::string> hosts{"api.example.com", "uploads.example.com:8443"};
  // The proof was made for delivery of the real value, but the hosts ask for a placeholder, so the
  // actions differ and nothing is bound.
  EXPECT_EQ(s().set_env_binding(item, "BOUND_KEY", "token", hosts, proof(bind(item, "BOUND_KEY"))).error().code,
            "owner_check_required")
      << "the proof names the delivery";
  ASSERT_TRUE(s().set_env_binding(item, "BOUND_KEY", "token", hosts,
                                  proof(bind(item, "BOUND_KEY", EnvDelivery::placeholder(hosts)))));
  EXPECT_FALSE(s().env_binding(item).value()->delivery.is_value());
  // Name, value delivery and proof are all in order for the second item, so the clash shows up
  // only when the vault saves it.
  EXPECT_EQ(s().set_env_binding(other, "BOUND_KEY", "token", std::nullopt, proof(bind(other, "BOUND_KEY"))).error(),
            (ModelError{"already_exists", "Another item already uses this variable name."}));

  bool listed = false;
  const auto bound = s().env_bound_items().value();
  for (const auto& b : bound) listed = listed || (b.item_id == item && b.variable == "BOUND_KEY");
  EXPECT_TRUE(listed);
  EXPECT_EQ(s().process_binding(item).value()->env_name, "BOUND_KEY");
  // The vault is unlocked here, so the id itself is refused.
  EXPECT_EQ(s().process_binding(0).error().code, "invalid_input");
  ASSERT_TRUE(s().clear_env_binding(item));
  EXPECT_EQ(s().env_binding(item).value(), std::nullopt);
}

// The proof fits the placeholder delivery, so the refusal comes from the six-character value and
// not from the owner check.
TEST_F(DeclarationsTest, AShortSecretCannotHideBehindAPlaceholder) {
  const auto item = add_api_key("Short key", "short1");
  const std::vector<std::string> hosts{"api.example.com"};
  EXPECT_EQ(s().set_env_binding(item, "SHORT_KEY", "token", hosts,
                                proof(bind(item, "SHORT_KEY", EnvDelivery::placeholder(hosts))))
                .error(),
            (ModelError{"invalid_input",
                        "This value is too short to hide behind a placeholder. Use the real value, or a key with at "
                        "least 16 random characters."}));
  // The same value passes without hosts, because its length matters only when a placeholder has to
  // stand in for it.
  ASSERT_TRUE(s().set_env_binding(item, "SHORT_KEY", "token", std::nullopt, proof(bind(item, "SHORT_KEY"))));
}

TEST_F(DeclarationsTest, OnlyDevelopmentAndProductionCorrectAWaitingRun) {
  ApprovalQueue queue;
  broker::approvals::PendingRun run;
  // The run is never put into the queue, so no answer can find it waiting.
  run.id = 7;
  // Staging is refused before the proof is looked at, so an empty one will do.
  EXPECT_EQ(s().correct_environment(queue, run, 1, Environment::Staging, OwnerProof{}).error(),
            (ModelError{"not_waiting", "The question no longer offers this correction."}));
  // Now both the environment and the proof fit, which leaves the empty queue as the reason.
  EXPECT_EQ(s().correct_environment(queue, run, 1, Environment::Development,
                                    proof(act::MarkDevelopment{run.id, 1}))
                .error()
                .code,
            "not_waiting");
}

}  // namespace
}  // namespace tovrel::owner::owner_store
