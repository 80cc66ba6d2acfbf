#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "vault/providers/providers.hpp"

namespace tovrel::vault::providers {
namespace {

using agents::Environment;
using agents::RiskLevel;
using agents::Scope;
using json::Json;

const Catalog& suggest_catalog() {
  const auto& c = builtin();
  if (!c) throw std::runtime_error(c.error().file + ": " + c.error().message);
  return *c;
}

FactField field(std::string name, std::string_view value, bool secret = true) {
  return FactField{std::move(name), SecretValue(value), secret};
}

ItemFacts with_value(std::string_view value) {
  ItemFacts f;
  f.fields.push_back(field("token", value));
  return f;
}

// A catalogue of small provider files: each entry is (id, generic, signals).
Catalog fixture(const std::vector<std::tuple<std::string, bool, Json>>& providers, Json general = nullptr) {
  std::vector<std::string> names, texts;
  for (const auto& [id, generic, signals] : providers) {
    Json j{{"schema_version", 1}, {"provider_version", 1}, {"id", id}, {"kind", "provider"}, {"label", id},
           {"description", "A test provider."}, {"variable", "TEST_TOKEN"}, {"signals", signals}};
    if (generic) j["generic"] = true;
    else j["known_hosts"] = {id + ".example"};
    names.push_back(id + ".json");
    texts.push_back(j.dump());
  }
  if (!general.is_null()) {
    Json j{{"schema_version", 1}, {"provider_version", 1}, {"id", "general"}, {"kind", "general"},
           {"label", "General"}, {"description", "General words."}, {"signals", general}};
    names.push_back("general.json");
    texts.push_back(j.dump());
  }
  std::vector<CatalogFile> files;
  for (std::size_t i = 0; i < names.size(); ++i) files.push_back({names[i], texts[i]});
  auto c = Catalog::from_files(files);
  if (!c) throw std::runtime_error(c.error().file + ": " + c.error().message);
  return std::move(*c);
}

Json signal(std::string id, Json when, Json suggest = nullptr, std::string reason = "") {
  Json s{{"id", id}, {"when", when}, {"reason", reason.empty() ? "Because of " + id + "." : reason}};
  if (!suggest.is_null()) s["suggest"] = suggest;
  return s;
}

std::string jwt(const Json& payload) {
  const auto part = [](const std::string& text) { return codec::base64url_encode(codec::as_bytes(text)); };
  return part(R"({"alg":"HS256","typ":"JWT"})") + "." + part(payload.dump()) + ".c2lnbmF0dXJl";
}

// The token with "==" after its payload, which readers ignore.
std::string padded(const std::string& token) {
  const auto second = token.rfind('.');
  return token.substr(0, second) + "==" + token.substr(second);
}

TEST(CatalogPrefixMatch, TakesTheLongestPrefixThatIsShorterThanTheValue) {
  const Catalog& c = suggest_catalog();
  struct Case {
    std::string value;
    std::string provider;  // empty: no match
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"sk_live_", "", ""},
      {"sk_live_x", "stripe", "sk_live_"},
      {"sk-ant-api03-abc", "anthropic", "sk-ant-"},
      {"sk-proj-abc", "openai", "sk-proj-"},
      {"sk-abc", "openai", "sk-"},
      {"sk-", "", ""},
      {"github_pat_11AB", "github", "github_pat_"},
      {"nothing-known", "", ""},
  };
  for (const auto& c2 : cases) {
    auto m = c.prefix_match(c2.value);
    if (c2.provider.empty()) {
      EXPECT_FALSE(m) << c2.value;
      continue;
    }
    ASSERT_TRUE(m) << c2.value;
    EXPECT_EQ(m->provider->id, c2.provider) << c2.value;
    EXPECT_EQ(m->prefix, c2.prefix) << c2.value;
  }
}

// Whether the conditions hold for facts that hold only this value.
bool matches_value(const Conditions& c, std::string_view value) {
  FactsView v;
  v.values = {value};
  return c.matches(v);
}

TEST(ConditionsMatch, HostsMatchThemselvesAndTheirSubdomainsOnly) {
  Conditions c;
  c.hosts = std::vector<std::string>{"example.test"};
  struct Case {
    std::string host;
    bool match;
  };
  const std::vector<Case> cases = {
      {"example.test", true}, {"api.example.test", true}, {"example.test.evil", false}, {"notexample.test", false}};
  for (const auto& k : cases) {
    FactsView v;
    v.hosts = {k.host};
    EXPECT_EQ(c.matches(v), k.match) << k.host;
  }
}

TEST(ConditionsMatch, JsonWebTokensNeedEveryClaimAsAnAcceptedString) {
  Conditions c;
  c.jwt_claims = NamedFields{{"iss", {"supabase"}}, {"role", {"service_role", "admin"}}};
  struct Case {
    std::string what;
    std::string value;
    bool match;
  };
  const std::vector<Case> cases = {
      {"all claims", jwt({{"iss", "supabase"}, {"role", "service_role"}, {"exp", 1}}), true},
      {"other accepted", "  " + jwt({{"iss", "supabase"}, {"role", "admin"}}) + "\n", true},
      {"lacks role", jwt({{"iss", "supabase"}}), false},
      {"number claim", jwt({{"iss", "supabase"}, {"role", 5}}), false},
      {"other text", jwt({{"iss", "supabase"}, {"role", "anon"}}), false},
      {"nested only", jwt({{"iss", "supabase"}, {"app", {{"role", "admin"}}}}), false},
      {"padded", padded(jwt({{"iss", "supabase"}, {"role", "admin"}})), true},
      {"four parts", jwt({{"iss", "supabase"}, {"role", "admin"}}) + ".x", false},
      {"bad alphabet", "a.eyJ+aXNzIjoic3VwYWJhc2UifQ.c", false},
      {"not json", "a." + codec::base64url_encode(codec::as_bytes(std::string("nope"))) + ".c", false},
  };
  for (const auto& k : cases) EXPECT_EQ(matches_value(c, k.value), k.match) << k.what;
}

TEST(ConditionsMatch, JsonFieldsReadOnlyTheNamedStringMembers) {
  Conditions c;
  c.json_fields = NamedFields{{"type", {"service_account"}}};
  struct Case {
    std::string value;
    bool match;
  };
  const std::vector<Case> cases = {
      {R"(  {"type": "service_account", "private_key": "-----BEGIN", "n": [1, {"type": "x"}]})", true},
      {R"({"type": "user"})", false},
      {R"({"type": 1})", false},
      {R"({"n": {"type": "service_account"}})", false},
      {R"({"type": "service_account", "type": "service_account"})", false},
      {R"({"type": "service_account")", false},
      {R"(["type", "service_account"])", false},
  };
  for (const auto& k : cases) EXPECT_EQ(matches_value(c, k.value), k.match) << k.value;
}

// A pasted value is outside input: 64 levels still read, deeper nesting
// (up to the whole 1 MiB paste of brackets) is no match and no failure.
TEST(ConditionsMatch, DeeplyNestedJsonIsNoMatch) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return R"({"type": "service_account", "n": )" + std::string(depth, open) + std::string(depth, close) + "}";
  };
  Conditions fields;
  fields.json_fields = NamedFields{{"type", {"service_account"}}};
  EXPECT_TRUE(matches_value(fields, nested(63, '[', ']')));
  EXPECT_FALSE(matches_value(fields, nested(64, '[', ']')));
  EXPECT_FALSE(matches_value(fields, nested(500'000, '[', ']')));
  std::string objects = R"({"type": "service_account", "n": )";
  for (int i = 0; i < 100'000; ++i) objects += R"({"a": )";
  EXPECT_FALSE(matches_value(fields, objects + "1" + std::string(100'000, '}') + "}"));

  Conditions claims;
  claims.jwt_claims = NamedFields{{"iss", {"supabase"}}};
  const std::string deep_payload = R"({"iss": "supabase", "n": )" + std::string(100'000, '[') +
                                   std::string(100'000, ']') + "}";
  const std::string token = "a." + codec::base64url_encode(codec::as_bytes(deep_payload)) + ".c";
  EXPECT_FALSE(matches_value(claims, token));
}

TEST(ConditionsMatch, ShapesCountTheBytesAfterTheStartInTheirCharset) {
  Conditions c;
  c.value_shape = Shape{{"AKIA"}, 4, 6, Charset::UpperAlnum};
  struct Case {
    std::string value;
    bool match;
  };
  const std::vector<Case> cases = {{"AKIAAB12", true}, {"AKIAAB1234", true}, {"AKIAAB1", false},
                                   {"AKIAAB12345", false}, {"AKIAab12", false}, {"XAKIAAB12", false}};
  for (const auto& k : cases) EXPECT_EQ(matches_value(c, k.value), k.match) << k.value;
}

TEST(FactsView, SplitsNamesAndPlainValuesButNotSecrets) {
  ItemFacts f;
  f.title = "Prod DB";
  f.notes = "dashboard at https://Console.Example.com/x";
  f.labels = {"Team-A"};
  f.variable = "DEV_TOKEN";
  f.fields.push_back(field("password", "admin secret words"));
  f.fields.push_back(field("url", "postgres://u:pw@H1.db.example:5432,h2.db.example/app"));
  f.fields.push_back(field("host", " Cache.Example.com:6379 ", false));
  f.fields.push_back(field("username", "Root User", false));
  f.fields.push_back(field("public_key", "ssh-ed25519 AAAA admin", false));
  f.fields.push_back(field("website", "see https://shop.example.com", false));
  const FactsView v = FactsView::of(f);
  EXPECT_EQ(v.hosts, (std::vector<std::string>{"cache.example.com", "console.example.com", "h1.db.example",
                                                "h2.db.example", "shop.example.com"}));
  EXPECT_EQ(v.variable_names,
            (std::vector<std::string_view>{"dev_token", "password", "url", "host", "username", "public_key", "website"}));
  EXPECT_EQ(std::vector<std::string_view>(v.variable_words.begin(), v.variable_words.end()),
            (std::vector<std::string_view>{"dev", "token"}));
  const auto has = [&](std::vector<std::string_view> words) {
    return std::any_of(v.word_lists.begin(), v.word_lists.end(),
                       [&](WordList list) { return std::ranges::equal(list, words); });
  };
  EXPECT_TRUE(has({"prod", "db"}));
  EXPECT_TRUE(has({"team", "a"}));
  EXPECT_TRUE(has({"root", "user"}));
  EXPECT_TRUE(has({"cache", "example", "com"}));
  EXPECT_FALSE(has({"admin", "secret", "words"}));
  EXPECT_FALSE(has({"ssh", "ed25519", "aaaa", "admin"}));
  EXPECT_FALSE(has({"see", "https", "shop", "example", "com"}));
  EXPECT_EQ(v.values.size(), 6u);
}

// What a view holds, as plain strings.
struct ViewTexts {
  std::vector<std::string> values, names, hosts, variable_words;
  std::vector<std::vector<std::string>> word_lists;
  friend bool operator==(const ViewTexts&, const ViewTexts&) = default;
};

ViewTexts texts_of(const FactsView& v) {
  const auto strings = [](auto&& range) { return std::vector<std::string>(range.begin(), range.end()); };
  ViewTexts out{strings(v.values), strings(v.variable_names), v.hosts, strings(v.variable_words), {}};
  for (const WordList list : v.word_lists) out.word_lists.push_back(strings(list));
  return out;
}

TEST(FactsView, ARebuiltViewHoldsWhatAFreshOneHolds) {
  ItemFacts large;
  large.title = "Prod DB ÃtÃ©";
  large.notes = "see https://console.example.com/x";
  large.labels = {"Team-A", "Ops"};
  large.variable = "DEV_TOKEN";
  large.fields.push_back(field("url", "postgres://u:pw@h1.db.example,h2.db.example/app"));
  large.fields.push_back(field("host", "cache.example.com:6379", false));
  large.fields.push_back(field("username", "Root User", false));
  ItemFacts small;
  small.variable = "K0";
  small.fields.push_back(field("k0", "v0"));
  ItemFacts empty;

  const std::vector<const ItemFacts*> order = {&large, &small, &large, &empty, &small};
  FactsView reused;
  std::vector<FactRef> fields;
  for (const ItemFacts* facts : order) {
    fields.clear();
    for (const FactField& f : facts->fields) fields.push_back({f.name, f.value.view(), f.secret});
    FactsRef ref{facts->title, facts->notes, facts->labels, fields, std::nullopt};
    if (facts->variable) ref.variable = *facts->variable;
    reused.assign(ref);
    EXPECT_EQ(texts_of(reused), texts_of(FactsView::of(*facts)));
  }
  // A moved view keeps pointing at its own words.
  const FactsView moved = std::move(reused);
  EXPECT_EQ(texts_of(moved), texts_of(FactsView::of(small)));
}

TEST(Words, SplitsAtEveryCharacterThatIsNoLetterOrDigit) {
  EXPECT_EQ(words("stripe_secret-key.2"), (std::vector<std::string>{"stripe", "secret", "key", "2"}));
  EXPECT_EQ(words("  \xc3\xa9t\xc3\xa9__caf\xc3\xa9 "), (std::vector<std::string>{"\xc3\xa9t\xc3\xa9", "caf\xc3\xa9"}));
  EXPECT_TRUE(words("--").empty());
}

TEST(CatalogSuggest, ReadsStripeKeysByValueVariableAndWords) {
  ItemFacts f = with_value("sk_live_51HxYz");
  f.variable = "STRIPE_SECRET_KEY";
  const Suggestion s = suggest_catalog().suggest(f);
  EXPECT_EQ(s.provider, "stripe");
  EXPECT_EQ(s.evidence, Evidence::Value);
  EXPECT_EQ(s.signals, (std::vector<std::string>{"stripe/live-secret-key", "stripe/variable-name", "stripe/name"}));
  EXPECT_EQ(s.strong_environment, Environment::Production);
  EXPECT_EQ(s.strong_risk, RiskLevel::High);
  EXPECT_EQ(s.strong_scope, Scope::Admin);
  ASSERT_TRUE(s.environment);
  EXPECT_EQ(s.environment->value, Environment::Production);
  EXPECT_FALSE(s.environment->disagreement);
  EXPECT_EQ(s.reason, "The value is a live Stripe secret key, which moves real money.");
}

TEST(CatalogSuggest, AGeneralWordFromAPlainFieldSuggestsAScope) {
  ItemFacts f;
  f.fields.push_back(field("username", "admin", false));
  const Suggestion s = suggest_catalog().suggest(f);
  EXPECT_EQ(s.signals, std::vector<std::string>{"general/admin-word"});
  EXPECT_FALSE(s.provider);
  ASSERT_TRUE(s.scope);
  EXPECT_EQ(s.scope->value, Scope::Admin);
  EXPECT_EQ(s.scope->note, "A name or a label says admin or root.");
  EXPECT_FALSE(s.strong_scope);
}

TEST(CatalogSuggest, DisagreeingSignalsGiveTheMoreSensitiveValueWithANote) {
  const Catalog c = fixture({{"svc", false,
                              Json::array({signal("medium", {{"words", {"svc"}}}, {{"risk", "medium"}}, "Says medium."),
                                           signal("high", {{"env_names", {"svc_key"}}}, {{"risk", "high"}}, "Says high."),
                                           signal("high-too", {{"words", {"key"}}}, {{"risk", "high"}}, "Says high.")})}});
  ItemFacts f;
  f.title = "svc";
  f.variable = "SVC_KEY";
  const Suggestion s = c.suggest(f);
  ASSERT_TRUE(s.risk);
  EXPECT_EQ(s.risk->value, RiskLevel::High);
  EXPECT_TRUE(s.risk->disagreement);
  EXPECT_EQ(s.risk->note,
            "Says high. Another signal suggests medium: Says medium. The signals disagree, so Tovrel chose the more "
            "sensitive value, high.");
  EXPECT_EQ(s.reason, "Says high.");  // the variable name outranks the words
  EXPECT_EQ(s.evidence, Evidence::VariableName);
  EXPECT_FALSE(s.strong_risk);
}

TEST(CatalogSuggest, AWordInTheVariableNameMakesTheEnvironmentStrong) {
  const Catalog& c = suggest_catalog();
  ItemFacts titled;
  titled.title = "dev database";
  const Suggestion by_title = c.suggest(titled);
  ASSERT_TRUE(by_title.environment);
  EXPECT_EQ(by_title.environment->value, Environment::Development);
  EXPECT_FALSE(by_title.strong_environment);

  ItemFacts named;
  named.variable = "DEV_TOKEN";
  const Suggestion by_variable = c.suggest(named);
  EXPECT_EQ(by_variable.strong_environment, Environment::Development);
}

TEST(CatalogSuggest, AProviderTiedToHostsReplacesAGenericOneEvenWithWeakerEvidence) {
  ItemFacts f = with_value("postgres://app:pw@db.example.com/app");
  f.title = "neon main";
  const Suggestion s = suggest_catalog().suggest(f);
  EXPECT_EQ(s.provider, "neon");
  EXPECT_EQ(s.evidence, Evidence::Words);
  EXPECT_EQ(s.signals, (std::vector<std::string>{"neon/name", "postgres/connection-url"}));

  const Catalog c = fixture({{"aaa", true, Json::array({signal("url", {{"value_starts", {"x://"}}})})},
                             {"bbb", false, Json::array({signal("name", {{"words", {"bbb"}}})})}});
  ItemFacts g = with_value("x://h");
  g.title = "bbb";
  EXPECT_EQ(c.suggest(g).provider, "bbb");
}

TEST(CatalogSuggest, EqualEvidenceKeepsTheProviderFirstById) {
  const Catalog c = fixture({{"zeta", false, Json::array({signal("name", {{"words", {"shared"}}})})},
                             {"alpha", false, Json::array({signal("name", {{"words", {"shared"}}})})},
                             {"mid", false, Json::array({signal("value", {{"value_contains", {"zz"}}})})}});
  ItemFacts f;
  f.title = "shared";
  EXPECT_EQ(c.suggest(f).provider, "alpha");
  f.fields.push_back(field("token", "xxzzxx"));
  EXPECT_EQ(c.suggest(f).provider, "mid");
}

TEST(CatalogSuggest, NothingMatchingSuggestsNothing) {
  ItemFacts f = with_value("qwerty");
  f.title = "Something";
  const Suggestion s = suggest_catalog().suggest(f);
  EXPECT_EQ(s, Suggestion{});
}

TEST(CatalogSuggest, LocalHostsCountOnlyWithTheWordLocal) {
  const Catalog& c = suggest_catalog();
  ItemFacts tunnel = with_value("postgres://u:p@localhost:5432/app");
  const Suggestion plain = c.suggest(tunnel);
  EXPECT_FALSE(plain.environment);
  tunnel.title = "local db";
  const Suggestion local = c.suggest(tunnel);
  ASSERT_TRUE(local.environment);
  EXPECT_EQ(local.environment->value, Environment::Local);
  ASSERT_TRUE(local.risk);
  EXPECT_EQ(local.risk->value, RiskLevel::Low);
}

TEST(SuggestionPrefilled, FillsWhatWasSuggestedAndTheCautiousRest) {
  Suggestion s;
  s.provider = "stripe";
  s.risk = Merged<RiskLevel>{"n", false, RiskLevel::Medium};
  const auto d = s.prefilled();
  using suggestions::DeclarationField;
  EXPECT_EQ(d.from_signals, (std::vector<DeclarationField>{DeclarationField::Provider, DeclarationField::Risk}));
  EXPECT_EQ(d.provider, "stripe");
  EXPECT_EQ(d.risk, RiskLevel::Medium);
  EXPECT_EQ(d.environment, Environment::Production);
  EXPECT_EQ(d.scope, Scope::Admin);
  EXPECT_EQ(d.reversibility, agents::Reversibility::Irreversible);
}

}  // namespace
}  // namespace tovrel::vault::providers
