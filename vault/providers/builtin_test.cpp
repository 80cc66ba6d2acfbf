#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "vault/providers/providers.hpp"

namespace tovrel::vault::providers {
namespace {

TEST(BuiltinCatalog, LoadsNineteenProvidersSortedByIdAndEightGeneralSignals) {
  const auto& catalog = builtin();
  ASSERT_TRUE(catalog) << catalog.error().file << ": " << catalog.error().message;
  ASSERT_EQ(catalog->providers.size(), 19u);
  EXPECT_TRUE(std::is_sorted(catalog->providers.begin(), catalog->providers.end(),
                             [](const Provider& a, const Provider& b) { return a.id < b.id; }));
  EXPECT_EQ(catalog->general.size(), 8u);
  EXPECT_EQ(builtin_files().size(), 20u);
}

TEST(BuiltinCatalog, CarriesEachProvidersVariableTitleAndPrefixes) {
  struct Case {
    std::string id;
    std::string variable;
    std::string title;
    std::size_t prefixes;
    bool real_value;
  };
  const std::vector<Case> cases = {
      {"anthropic", "ANTHROPIC_API_KEY", "Anthropic API key", 1, false},
      {"aws", "AWS_ACCESS_KEY_ID", "AWS access key", 2, true},
      {"cloudflare", "CLOUDFLARE_API_TOKEN", "Cloudflare API token", 0, false},
      {"gcp", "GOOGLE_API_KEY", "Google Cloud API key", 1, true},
      {"github", "GITHUB_TOKEN", "GitHub token", 6, true},
      {"openai", "OPENAI_API_KEY", "OpenAI API key", 4, false},
      {"planetscale", "PLANETSCALE_SERVICE_TOKEN", "PlanetScale token", 2, true},
      {"postgres", "DATABASE_URL", "PostgreSQL database", 0, false},
      {"stripe", "STRIPE_SECRET_KEY", "Stripe API key", 6, true},
      {"supabase", "SUPABASE_SERVICE_ROLE_KEY", "Supabase key", 3, true},
      {"twilio", "TWILIO_AUTH_TOKEN", "Twilio auth token", 0, false},
  };
  for (const auto& c : cases) {
    const Provider* p = find(c.id);
    ASSERT_NE(p, nullptr) << c.id;
    EXPECT_EQ(p->variable, c.variable) << c.id;
    EXPECT_EQ(p->title, c.title) << c.id;
    EXPECT_EQ(p->prefixes.size(), c.prefixes) << c.id;
    EXPECT_EQ(p->real_value, c.real_value) << c.id;
  }
  EXPECT_TRUE(find("postgres")->generic);
  EXPECT_TRUE(find("postgres")->known_hosts.empty());
}

TEST(BuiltinCatalog, FindsProvidersByExactIdOnly) {
  ASSERT_NE(find("github"), nullptr);
  EXPECT_EQ(find("github")->label, "GitHub");
  for (const char* id : {"GitHub", " github", "nosuch", ""}) EXPECT_EQ(find(id), nullptr) << id;
  EXPECT_TRUE(known_hosts("nosuch").empty());
  EXPECT_FALSE(known_hosts("stripe").empty());
  EXPECT_EQ(known_hosts("stripe").data(), find("stripe")->known_hosts.data());
}

TEST(BuiltinCatalog, ThreadsThatAskAtOnceShareOneCatalogue) {
  const Provider* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = find("slack"); });
  std::thread b([&] { seen[1] = find("slack"); });
  a.join();
  b.join();
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST(BuiltinCatalog, RecognisesPublishedTokenForms) {
  struct Case {
    std::string value;
    std::string provider;
    std::string signal;
  };
  const std::vector<Case> cases = {
      {"AKIAIOSFODNN7EXAMPLE", "aws", "aws/long-term-access-key"},
      {"ASIAIOSFODNN7EXAMPLE", "aws", "aws/temporary-access-key"},
      {"ghp_" + std::string(36, 'a'), "github", "github/classic-token"},
      {"ghr_" + std::string(76, 'B'), "github", "github/refresh-token"},
      {"AIza" + std::string(35, '-'), "gcp", "gcp/api-key"},
      {"SG." + std::string(22, 'x') + "." + std::string(43, 'y'), "sendgrid", "sendgrid/api-key"},
      {"AC" + std::string(32, 'f'), "twilio", "twilio/account-sid"},
      {"xoxb-1-2-abc", "slack", "slack/bot-token"},
      {"sk-ant-admin01-abc", "anthropic", "anthropic/admin-key"},
      {"mysql://u:pscale_pw_abc@aws.connect.psdb.cloud/db", "planetscale", "planetscale/password"},
  };
  for (const auto& c : cases) {
    ItemFacts facts;
    facts.fields.push_back(FactField{"token", SecretValue(c.value), true});
    const Suggestion s = builtin()->suggest(facts);
    EXPECT_EQ(s.provider, c.provider) << c.value;
    EXPECT_NE(std::find(s.signals.begin(), s.signals.end(), c.signal), s.signals.end()) << c.value;
  }
}

}  // namespace
}  // namespace tovrel::vault::providers
