/*
 * Checks how stored declarations and variable bindings show up in the environment state, the
 * labels, the provider and the tile. Each test adds items, stores facts through the vault with the
 * fixture's helpers, and then reads them back the way the screens do. A default-built OwnerSession
 * serves as the case in which reads fail.
 */
#include "desktop/ui/item_screens/looks.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/ui/testing/session_fixture.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "vault/declarations/policy.hpp"

namespace tovrel::desktop::ui::items {
namespace {

using vault::CredentialKind;
using vault::agents::Declaration;
using vault::agents::Environment;
using vault::policy::DeclarationSource;
using vault::policy::DeclarationSources;
using State = EnvState::State;

// The assertions in these helpers sit inside lambdas, so a failed one leaves the lambda and not
// the test; the test goes on and its later expectations may fail as well.
class LooksTest : public testing::SessionSuite {
 protected:
  // Saves the declaration first and then marks where its environment came from, because the state
  // under test depends on both.
  static void declare(std::uint64_t item, Environment env, DeclarationSource source,
                      std::optional<std::string> provider = std::nullopt) {
    on_vault([&](vault::Vault& v) {
      Declaration d;
      d.environment = env;
      d.project = "shop";
      ASSERT_TRUE(v.save_declaration(static_cast<std::int64_t>(item), d, provider, std::nullopt));
      DeclarationSources sources;
      sources.environment = source;
      ASSERT_TRUE(v.set_declaration_sources(static_cast<std::int64_t>(item), sources));
    });
  }
  static void bind(std::uint64_t item, std::string_view name) {
    on_vault([&](vault::Vault& v) {
      ASSERT_TRUE(v.set_env_binding_with(static_cast<std::int64_t>(item), name, "token", std::nullopt));
    });
  }
  // The service is empty and the title plain, so the resulting label depends on the kind and the
  // binding alone.
  static std::string label(std::uint64_t item) {
    return Looks::of(session(), item, CredentialKind::ApiKey, "", "Key").kind_label;
  }
};

TEST_F(LooksTest, EnvironmentStateFollowsTheDeclarationAndItsSource) {
  const auto none = add("None", CredentialKind::ApiKey);
  const auto guessed = add("Guessed", CredentialKind::ApiKey);
  const auto used = add("Used", CredentialKind::ApiKey);
  const auto prod = add("Prod", CredentialKind::ApiKey);
  const auto staging = add("Staging", CredentialKind::ApiKey);
  const auto signal = add("Signal", CredentialKind::ApiKey);
  // Production with a default source must still read as guessed: the source is weighed before the
  // environment.
  declare(guessed, Environment::Production, DeclarationSource::Default);
  declare(used, Environment::Local, DeclarationSource::Usage);
  declare(prod, Environment::Production, DeclarationSource::Owner);
  declare(staging, Environment::Staging, DeclarationSource::Owner);
  // A signal counts as a declaration just as the owner's own word does, unlike usage, which stays
  // a guess.
  declare(signal, Environment::Production, DeclarationSource::Signal);

  EXPECT_EQ(EnvState::of(session(), none).state, State::Undeclared);
  EXPECT_EQ(EnvState::of(session(), guessed).state, State::Guessed) << "whatever the environment is";
  EXPECT_EQ(EnvState::of(session(), used).state, State::Guessed);
  EXPECT_EQ(EnvState::of(session(), prod).state, State::DeclaredProduction);
  EXPECT_EQ(EnvState::of(session(), signal).state, State::DeclaredProduction);
  // Compares the whole value, so the environment has to come through as well as the state.
  EXPECT_EQ(EnvState::of(session(), staging), (EnvState{State::Declared, Environment::Staging}));

  // The item exists and is declared in the fixture's vault, but this session has none open, so the
  // read has to fall back to undeclared.
  owner::owner_store::OwnerSession no_vault;
  EXPECT_EQ(EnvState::of(no_vault, prod).state, State::Undeclared);
}

TEST_F(LooksTest, ApiKeyLabelsFollowTheBoundVariableSuffix) {
  struct Case {
    std::string variable;
    std::string_view label;
  };
  const auto own = add("Own", CredentialKind::ApiKey);
  // X_API_TOKEN, X_AUTH_TOKEN and X_ACCESS_TOKEN guard the order of the suffix table: with
  // "_TOKEN" tested first, all three would read "Token". MY_KEY matches no suffix and takes the
  // fallback, while X_API_KEY reaches the same words through the table.
  const Case cases[] = {
      {"STRIPE_SECRET_KEY", "Secret key"}, {"GITHUB_TOKEN", "Token"},     {"MY_KEY", "API key"},
      {"X_API_TOKEN", "API token"},        {"X_AUTH_TOKEN", "Auth token"}, {"X_ACCESS_TOKEN", "Access token"},
      {"AWS_ACCESS_KEY_ID", "Access key"}, {"X_API_KEY", "API key"},
  };
  // A fresh item for each case keeps one binding from affecting the next.
  for (const auto& c : cases) {
    const auto item = add("Key " + c.variable, CredentialKind::ApiKey);
    bind(item, c.variable);
    EXPECT_EQ(label(item), c.label) << c.variable;
  }
  // The default name contains the item's own id, so the item has to be added before the name can
  // be built.
  bind(own, fmt::format("TOVREL_ITEM_{}", own));
  EXPECT_EQ(label(own), "API key") << "the default name is no custom name";
  EXPECT_EQ(label(add("Unbound", CredentialKind::ApiKey)), "API key");
  // The vault stores upper-case names only; the suffix test itself ignores case.
  EXPECT_EQ(api_key_label("github_token"), "Token");
}

TEST_F(LooksTest, ProviderComesFromTheDeclarationBeforeTheTexts) {
  const auto login = add("Work login", CredentialKind::Login);
  // The declaration says "stripe" while the service below says "GitHub", so the two sources
  // disagree and the expectations show which one wins.
  declare(login, Environment::Staging, DeclarationSource::Owner, "stripe");
  const Looks declared = Looks::of(session(), login, CredentialKind::Login, "GitHub", "Work login");
  EXPECT_EQ(declared.provider, "Stripe");
  EXPECT_EQ(declared.kind_label, "Login");
  EXPECT_EQ(declared.tile.fill, kit::rgb(0x635BFF)) << "the tile follows the catalogue's name";
  EXPECT_EQ(declared.env.state, State::Declared);

  // With no declaration stored, the provider can only come from the service or the title.
  const auto plain = add("Repo", CredentialKind::Login);
  const Looks named = Looks::of(session(), plain, CredentialKind::Login, "GitHub", "Repo");
  EXPECT_EQ(named.provider, "GitHub");
  EXPECT_EQ(named.env.state, State::Undeclared);
}

TEST_F(LooksTest, UnknownItemsGetTheirKindsTile) {
  const auto db = add("Orders", CredentialKind::Database);
  // Neither the empty service nor "Orders" names a provider, so the tile must be the plain one of
  // its kind.
  const Looks looks = Looks::of(session(), db, CredentialKind::Database, "", "Orders");
  EXPECT_FALSE(looks.provider);
  EXPECT_EQ(looks.tile.icon, kit::Icon::Database);
  EXPECT_EQ(looks.tile.fill, kit::rgb(0x336791));
  EXPECT_FALSE(looks.tile.letter);
  EXPECT_FALSE(looks.tile.round);

  owner::owner_store::OwnerSession no_vault;  // every read fails: still a label and a tile
  // Id 9 was never added here, which does not matter because the session has no vault to look in.
  // The terminal icon also checks that the SSH kind's number lands on the right kit icon.
  const Looks bare = Looks::of(no_vault, 9, CredentialKind::SshKey, "", "Box");
  EXPECT_EQ(bare.kind_label, "SSH key");
  EXPECT_EQ(bare.tile.icon, kit::Icon::Terminal);
  EXPECT_EQ(bare.env.state, State::Undeclared);
}

}  // namespace
}  // namespace tovrel::desktop::ui::items
