#include "vault/detect/detect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vault/detect/detect_text.hpp"

namespace tovrel::vault::detect {
namespace {

using agents::Environment;
using policy::DeclarationSource;

constexpr const char* kKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kPem = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----";
// "x_" and the hex of "One-time password".
constexpr const char* kOtpField = "x_4f6e652d74696d652070617373776f7264";

// What a record must show.
struct Want {
  Want(std::string t, CredentialKind k, std::vector<std::pair<std::string, bool>> f,
       std::optional<std::string> v = std::nullopt, std::optional<std::string> vf = std::nullopt,
       std::optional<std::size_t> l = std::nullopt)
      : title(std::move(t)), kind(k), fields(std::move(f)), variable(std::move(v)), variable_field(std::move(vf)),
        line(l) {}
  std::string title;
  CredentialKind kind;
  std::vector<std::pair<std::string, bool>> fields;  // name, secret
  std::optional<std::string> variable;
  std::optional<std::string> variable_field;
  std::optional<std::size_t> line;
};

void expect_record(const Detected& d, const Want& w) {
  EXPECT_EQ(d.title, w.title);
  EXPECT_EQ(d.kind, w.kind);
  std::vector<std::pair<std::string, bool>> fields;
  for (const Field& f : d.fields) fields.emplace_back(f.name, f.secret);
  EXPECT_EQ(fields, w.fields);
  EXPECT_EQ(d.variable, w.variable);
  EXPECT_EQ(d.variable_field, w.variable_field);
  EXPECT_EQ(d.line, w.line);
}

struct Case {
  const char* name;
  std::string text;
  std::vector<Want> records;
};

TEST(Detect, WhatEachKindOfTextYields) {
  const std::string pair_file = std::string("AWS_ACCESS_KEY_ID=") + kKeyId + "\nREGION_NAME=eu-west-1\n" +
                                "AWS_SECRET_ACCESS_KEY=" + kSecret;
  const std::string aws_title = "AWS access key";
  const Want pair_record{aws_title, CredentialKind::Custom, {{"access_key_id", false}, {"secret_access_key", true}},
                         "AWS_SECRET_ACCESS_KEY", "secret_access_key", 1};
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"white space only", " \n\t \r\n", {}},
      {"a lone value", "  hunter2-is-my-password \n", {{"Credential", CredentialKind::Custom, {{"secret", true}}}}},
      {"aws pair lines around another line",
       pair_file,
       {pair_record, {"REGION NAME", CredentialKind::Custom, {{"region_name", true}}, "REGION_NAME", std::nullopt, 2}}},
      {"two key id lines leave no pair",
       std::string("AWS_ACCESS_KEY_ID=") + kKeyId + "\nAWS_ACCESS_KEY_ID=AKIAI44QH8DHBEXAMPLE\nAWS_SECRET_ACCESS_KEY=" +
           kSecret,
       {{aws_title, CredentialKind::ApiKey, {{"token", true}}, "AWS_ACCESS_KEY_ID", std::nullopt, 1},
        {aws_title, CredentialKind::ApiKey, {{"token", true}}, "AWS_ACCESS_KEY_ID", std::nullopt, 2},
        {"AWS SECRET ACCESS KEY", CredentialKind::ApiKey, {{"token", true}}, "AWS_SECRET_ACCESS_KEY", std::nullopt, 3}}},
      {"two aws values on one line",
       std::string(kSecret) + ", " + kKeyId,
       {{aws_title, CredentialKind::Custom, {{"access_key_id", false}, {"secret_access_key", true}},
         "AWS_SECRET_ACCESS_KEY", "secret_access_key", std::nullopt}}},
      {"a lower-case key alone is not dotenv", "token=abc", {{"Credential", CredentialKind::Custom, {{"secret", true}}}}},
      {"export makes one line dotenv",
       "export token=abc",
       {{"Token", CredentialKind::Custom, {{"value_token", true}}, "TOKEN", std::nullopt, 1}}},
      {"an environment-style key makes one line dotenv",
       "MY_TOKEN=abc",
       {{"MY TOKEN", CredentialKind::Custom, {{"my_token", true}}, "MY_TOKEN", std::nullopt, 1}}},
      {"a short key alone is not dotenv", "A_B=x", {{"Credential", CredentialKind::Custom, {{"secret", true}}}}},
      {"base64 padding stays whole",
       "dGhpcyBpcyBhIHRva2Vu==",
       {{"Credential", CredentialKind::Custom, {{"secret", true}}}}},
      {"base64 padding on a second line keeps the text whole",
       "FIRST_KEY=abc\nZm9vYmFy==",
       {{"Credential", CredentialKind::Custom, {{"secret", true}}}}},
      {"a lower-case password key", "password=hunter2-long\nOTHER_NAME=x",
       {{"Password", CredentialKind::Custom, {{"value_password", true}}, "PASSWORD", std::nullopt, 1},
        {"OTHER NAME", CredentialKind::Custom, {{"other_name", true}}, "OTHER_NAME", std::nullopt, 2}}},
      {"a reserved variable name is dropped",
       "PATH=/opt/secret-bin\nOTHER_NAME=x",
       {{"PATH", CredentialKind::Custom, {{"path", true}}, std::nullopt, std::nullopt, 1},
        {"OTHER NAME", CredentialKind::Custom, {{"other_name", true}}, "OTHER_NAME", std::nullopt, 2}}},
      {"a private key pasted whole", kPem, {{"SSH key", CredentialKind::SshKey, {{"private_key", true}}}}},
      {"a private key in a quoted dotenv value",
       std::string("DEPLOY_KEY=\"") + kPem + "\"",
       {{"DEPLOY KEY", CredentialKind::SshKey, {{"private_key", true}}, "DEPLOY_KEY", std::nullopt, 1}}},
      {"a one-time password URI",
       "otpauth://totp/Issuer%20A:alice?secret=JBSWY3DPEHPK3PXP&issuer=Other",
       {{"Other (alice)", CredentialKind::Custom, {{kOtpField, true}}}}},
      {"a one-time password URI without a label",
       "otpauth://totp?secret=JBSWY3DPEHPK3PXP",
       {{"One-time password", CredentialKind::Custom, {{kOtpField, true}}}}},
      {"a counter-based URI yields nothing", "otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&counter=3", {}},
      {"a one-time password line of a dotenv file",
       "TOTP_URI=otpauth://totp/Shop:bob?secret=JBSWY3DPEHPK3PXP\nOTHER_NAME=x",
       {{"Shop (bob)", CredentialKind::Custom, {{kOtpField, true}}, std::nullopt, std::nullopt, 1},
        {"OTHER NAME", CredentialKind::Custom, {{"other_name", true}}, "OTHER_NAME", std::nullopt, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Detected> found = detect(c.text);
    ASSERT_EQ(found.size(), c.records.size());
    for (std::size_t i = 0; i < found.size(); ++i) expect_record(found[i], c.records[i]);
  }
}

TEST(Detect, AwsPairKeepsTheValuesAndMintsShortLivedTokens) {
  const auto found = detect(std::string("AWS_SECRET_KEY=") + kSecret + "\nAWS_ACCESS_KEY_ID=" + kKeyId);
  ASSERT_EQ(found.size(), 1u);
  const Detected& d = found.front();
  EXPECT_EQ(d.line, 1u);
  EXPECT_EQ(d.provider, "aws");
  EXPECT_EQ(d.short_lived, short_lived::ShortLivedKind::AwsSts);
  ASSERT_NE(d.field("access_key_id"), nullptr);
  EXPECT_EQ(d.field("access_key_id")->value.view(), kKeyId);
  EXPECT_EQ(d.field("secret_access_key")->value.view(), kSecret);
}

// Every member of two records, the line number aside.
void expect_same_record(const Detected& a, const Detected& b) {
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.hosts, b.hosts);
  ASSERT_EQ(a.fields.size(), b.fields.size());
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    EXPECT_EQ(a.fields[i].name, b.fields[i].name);
    EXPECT_EQ(a.fields[i].value.view(), b.fields[i].value.view());
    EXPECT_EQ(a.fields[i].secret, b.fields[i].secret);
  }
  EXPECT_EQ(a.provider, b.provider);
  EXPECT_EQ(a.variable, b.variable);
  EXPECT_EQ(a.variable_field, b.variable_field);
  EXPECT_EQ(a.sources, b.sources);
  EXPECT_EQ(a.risk, b.risk);
  EXPECT_EQ(a.scope, b.scope);
  EXPECT_EQ(a.reversibility, b.reversibility);
  EXPECT_EQ(a.environment, b.environment);
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.short_lived, b.short_lived);
}

// The lines of a paste share one suggester and hand their values to their records: each
// line must still get exactly the record it gets when pasted with an inert line alone,
// whatever lines came before it.
TEST(Detect, EachLineOfAPasteGetsTheRecordItGetsAlone) {
  const std::vector<std::string> lines = {
      "STRIPE_SECRET_KEY=sk_live_51Habcdefghijklmnopqrstuvwxyz0123",
      "K0=v0",
      "GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789",
      "DATABASE_URL=postgres://app:s3cret@db.example.com:5432/orders",
      "K1=v1",
      "PROD_API_KEY=zq-live-value-0123",
      "TOTP_URI=otpauth://totp/Shop:bob?secret=JBSWY3DPEHPK3PXP",
      "DEV_TOKEN=abc",
      std::string("DEPLOY_KEY=\"") + kPem + "\"",
      "REDIS_URL=redis://:pw@cache.example.com:6379/0",
      R"(password="hunter2 \"quoted\"")",
      "OPENAI_API_KEY=sk-proj-abcdefghijklmnopqrstuvwxyz",
      "UNICODE_NOTE=caf\xc3\xa9 \xe2\x80\x94 prod value",
      "PATH=/opt/secret-bin",
      "SLACK_WEBHOOK=https://hooks.slack.com/services/T000/B000/XXXX",
      "K2=v2 # a comment",
      "AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE",
      "K3=v3",
  };
  std::string paste;
  for (const std::string& line : lines) paste += line + "\n";
  const std::vector<Detected> together = detect(paste);

  std::size_t at = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::vector<Detected> alone = detect(line + "\nINERT_NAME=x");
    if (alone.size() < 2) continue;  // the line yields no record of its own
    ASSERT_LT(at, together.size());
    expect_same_record(together[at], alone.front());
    ++at;
  }
  EXPECT_EQ(at, together.size());
  EXPECT_GT(at, lines.size() / 2);
}

TEST(Detect, TextSizeLimit) {
  std::string largest(kMaxDetectBytes, 'a');
  EXPECT_EQ(detect("\n" + largest + "\n").size(), 1u);
  EXPECT_TRUE(detect(largest + "a").empty());
}

struct UrlCase {
  const char* url;
  std::string title;
  CredentialKind kind;
  std::vector<std::pair<std::string, std::string>> plain;  // non-secret fields and their values
  std::optional<std::string> password;
  std::string variable;
};

TEST(Detect, DatabaseUrls) {
  const std::vector<UrlCase> cases = {
      {"postgresql://app:s3cret@db.example.com:5432/orders?sslmode=require",
       "Orders database",
       CredentialKind::Database,
       {{"host", "db.example.com:5432"}, {"database", "orders"}, {"username", "app"}},
       "s3cret",
       "DATABASE_URL"},
      {"postgres://app@db.example.com/orders",
       "Orders database",
       CredentialKind::Custom,
       {{"host", "db.example.com"}, {"database", "orders"}, {"username", "app"}},
       std::nullopt,
       "DATABASE_URL"},
      {"postgres://admin@db.example.com/billing_main",
       "Billing Main database",
       CredentialKind::Custom,
       {{"host", "db.example.com"}, {"database", "billing_main"}, {"username", "admin"}},
       std::nullopt,
       "DATABASE_URL"},
      {"postgres://abcdefghijklmnopqrstuvwx@db.example.com/postgres",
       "PostgreSQL database",
       CredentialKind::Custom,
       {{"host", "db.example.com"}, {"database", "postgres"}},
       "abcdefghijklmnopqrstuvwx",
       "DATABASE_URL"},
      {"mysql://u:p%40ss@db.example.com/12345",
       "MySQL database",
       CredentialKind::Database,
       {{"host", "db.example.com"}, {"database", "12345"}, {"username", "u"}},
       "p@ss",
       "DATABASE_URL"},
      {"rediss://s3cretpass@cache.example.com:6380/0",
       "Redis database",
       CredentialKind::Custom,
       {{"host", "cache.example.com:6380"}, {"database", "0"}},
       "s3cretpass",
       "REDIS_URL"},
      {"AMQPS://guest:guest@mq.example.com/",
       "RabbitMQ broker",
       CredentialKind::Custom,
       {{"host", "mq.example.com"}, {"username", "guest"}},
       "guest",
       "AMQP_URL"},
      {"mongodb+srv://db!host/x", "MongoDB database", CredentialKind::Custom, {}, std::nullopt, "MONGODB_URI"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    const auto found = detect(c.url);
    ASSERT_EQ(found.size(), 1u);
    const Detected& d = found.front();
    EXPECT_EQ(d.title, c.title);
    EXPECT_EQ(d.kind, c.kind);
    std::vector<std::pair<std::string, std::string>> plain;
    for (const Field& f : d.fields) {
      if (!f.secret) plain.emplace_back(f.name, std::string(f.value.view()));
    }
    EXPECT_EQ(plain, c.plain);
    if (c.password) {
      ASSERT_NE(d.field("password"), nullptr);
      EXPECT_EQ(d.field("password")->value.view(), *c.password);
    } else {
      EXPECT_EQ(d.field("password"), nullptr);
    }
    ASSERT_FALSE(d.fields.empty());
    EXPECT_EQ(d.fields.back().name, "url");
    EXPECT_EQ(d.fields.back().value.view(), c.url);
    EXPECT_EQ(d.variable, c.variable);
    EXPECT_EQ(d.variable_field, "url");
    EXPECT_TRUE(d.hosts.empty());
  }
  // A dotenv key names the variable.
  const auto keyed = detect("ORDERS_DB=postgres://app:pw@db.example.com/orders");
  ASSERT_EQ(keyed.size(), 1u);
  EXPECT_EQ(keyed.front().variable, "ORDERS_DB");
}

TEST(Detect, ProviderValuesGetTheirTitleHostsAndDeclaration) {
  const auto live = detect("sk_live_51Habcdefghijklmnopqrstuv");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.front().title, "Stripe live");
  EXPECT_EQ(live.front().provider, "stripe");
  EXPECT_EQ(live.front().kind, CredentialKind::ApiKey);
  EXPECT_EQ(live.front().variable, "STRIPE_SECRET_KEY");
  ASSERT_EQ(live.front().fields.size(), 1u);
  EXPECT_EQ(live.front().fields.front().name, "token");
  EXPECT_FALSE(live.front().hosts.empty());
  EXPECT_EQ(live.front().environment, Environment::Production);
  EXPECT_EQ(live.front().sources.environment, DeclarationSource::Signal);

  // A test key is development by its prefix; a "prod" run in the value overrules that,
  // but only as a default.
  const auto test = detect("sk_test_51Habcdefghijklmnopqrstuv");
  ASSERT_EQ(test.size(), 1u);
  EXPECT_EQ(test.front().title, "Stripe test");
  EXPECT_EQ(test.front().environment, Environment::Development);
  EXPECT_EQ(test.front().sources.environment, DeclarationSource::Signal);
  const auto prod = detect("sk_test_51Habc-prod-defghijklmnop");
  ASSERT_EQ(prod.size(), 1u);
  EXPECT_EQ(prod.front().environment, Environment::Production);
  EXPECT_EQ(prod.front().sources.environment, DeclarationSource::Default);

  // Without any provider every attribute is the most sensitive default.
  const auto unknown = detect("zq-unknown-value-0123");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_FALSE(unknown.front().provider);
  EXPECT_EQ(unknown.front().sources, (policy::DeclarationSources{DeclarationSource::Default, DeclarationSource::Default,
                                                                 DeclarationSource::Default, DeclarationSource::Default}));
  EXPECT_EQ(unknown.front().risk, agents::RiskLevel::High);
  EXPECT_EQ(unknown.front().scope, agents::Scope::Admin);
  EXPECT_EQ(unknown.front().reversibility, agents::Reversibility::Irreversible);
}

TEST(Detect, GoogleServiceAccountKeyBecomesAKeyFile) {
  const std::string key = R"({"type":"service_account","client_email":"ci@proj.iam.gserviceaccount.com",)"
                          R"("private_key":"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n",)"
                          R"("token_uri":"https://oauth2.googleapis.com/token"})";
  const auto found = detect(key);
  ASSERT_EQ(found.size(), 1u);
  const Detected& d = found.front();
  EXPECT_EQ(d.provider, "gcp");
  ASSERT_EQ(d.fields.size(), 1u);
  EXPECT_EQ(d.fields.front().name, "key_json");
  EXPECT_TRUE(d.fields.front().secret);
  EXPECT_EQ(d.variable_field, "key_json");
  EXPECT_EQ(d.kind, CredentialKind::Custom);
  EXPECT_EQ(d.short_lived, short_lived::ShortLivedKind::GoogleServiceAccount);
}

// Two small providers: acme, known by a variable name and by a live-key prefix, whose usual
// variable is the short name A_B; and beta, known only by its prefix.
const providers::Catalog& small_catalog() {
  static const providers::Catalog catalog = [] {
    static constexpr std::string_view kAcme = R"({"schema_version":1,"provider_version":1,"id":"acme",
      "kind":"provider","label":"Acme","description":"Acme keys.","known_hosts":["api.acme.test"],
      "variable":"A_B","prefixes":["acme_live_","acme_test_"],"signals":[
      {"id":"live-key","when":{"value_starts":["acme_live_"]},"suggest":{"risk":"medium"},"reason":"A live key."},
      {"id":"usual-name","when":{"env_names":["a_b"]},"suggest":{"risk":"low"},"reason":"The usual name."},
      {"id":"variable-name","when":{"env_name_contains":["acme"]},"reason":"The name says Acme."}]})";
    static constexpr std::string_view kBeta = R"({"schema_version":1,"provider_version":1,"id":"beta",
      "kind":"provider","label":"Beta","description":"Beta tokens.","known_hosts":["api.beta.test"],
      "variable":"BETA_TOKEN","title":"Beta token","prefixes":["beta_"],"signals":[
      {"id":"name","when":{"words":["beta"]},"reason":"The name says Beta."}]})";
    const providers::CatalogFile files[] = {{"acme.json", kAcme}, {"beta.json", kBeta}};
    auto loaded = providers::Catalog::from_files(files);
    if (!loaded) throw std::runtime_error(loaded.error().file + ": " + loaded.error().message);
    return std::move(*loaded);
  }();
  return catalog;
}

struct ChoiceCase {
  const char* name;
  std::string text;
  std::string title;
  std::optional<std::string> provider;
  std::optional<std::string> variable;
  agents::RiskLevel risk;
  DeclarationSource risk_source;
};

TEST(Detect, ProviderChoiceBetweenNameAndValueEvidence) {
  const std::vector<ChoiceCase> cases = {
      {"value evidence keeps the variable", "ACME_KEY=acme_live_0123456789", "Acme live", "acme", "ACME_KEY",
       agents::RiskLevel::Medium, DeclarationSource::Signal},
      {"a prefix alone without a key", "acme_test_0123456789", "Acme test", "acme", "A_B", agents::RiskLevel::High,
       DeclarationSource::Default},
      {"a name-only provider is titled by its key", "ACME_KEY=plain-value-0123", "ACME KEY", "acme", "ACME_KEY",
       agents::RiskLevel::High, DeclarationSource::Default},
      {"the provider's own variable gives its title", "A_B=plain-value-0123", "Acme API key", "acme", "A_B",
       agents::RiskLevel::High, DeclarationSource::Default},
      {"another provider's prefix beats a name-only suggestion", "ACME_KEY=beta_0123456789", "Beta token", "beta",
       "ACME_KEY", agents::RiskLevel::High, DeclarationSource::Default},
      {"a short key that is no provider variable", "C_D=plain-value-0123", "Credential", std::nullopt, std::nullopt,
       agents::RiskLevel::High, DeclarationSource::Default},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = detect_with(small_catalog(), c.text);
    ASSERT_EQ(found.size(), 1u);
    const Detected& d = found.front();
    EXPECT_EQ(d.title, c.title);
    EXPECT_EQ(d.provider, c.provider);
    EXPECT_EQ(d.variable, c.variable);
    EXPECT_EQ(d.risk, c.risk);
    EXPECT_EQ(d.sources.risk, c.risk_source);
    if (c.provider) {
      EXPECT_EQ(d.kind, CredentialKind::ApiKey);
      EXPECT_EQ(d.hosts, std::vector<std::string>{"api." + *c.provider + ".test"});
      EXPECT_EQ(d.fields.front().name, "token");
    } else {
      EXPECT_TRUE(d.hosts.empty());
    }
  }
}

// A lone user-part token is a password when it looks generated (over 23 bytes, a "%", or
// over 11 bytes with upper case, lower case and a digit) and for the password-only rows;
// a decoded user name with ":" or "@" is dropped, and an empty password is none.
TEST(Detect, DatabaseUrlUserParts) {
  struct UserCase {
    const char* url;
    std::optional<std::string> username;
    std::optional<std::string> password;
    CredentialKind kind;
  };
  const std::vector<UserCase> cases = {
      {"postgres://Abcdefgh1234@db.example.com/app", std::nullopt, "Abcdefgh1234", CredentialKind::Custom},
      {"postgres://abcdefgh1234@db.example.com/app", "abcdefgh1234", std::nullopt, CredentialKind::Custom},
      {"postgres://Abcdefgh123@db.example.com/app", "Abcdefgh123", std::nullopt, CredentialKind::Custom},
      {"postgres://a%2Fb@db.example.com/app", std::nullopt, "a/b", CredentialKind::Custom},
      {"postgres://us%40er:pw@db.example.com/app", std::nullopt, "pw", CredentialKind::Custom},
      {"postgres://user:@db.example.com/app", "user", std::nullopt, CredentialKind::Custom},
      {"postgres://user::x@db.example.com/app", "user", ":x", CredentialKind::Database},
      {"redis://:@cache.example.com", std::nullopt, std::nullopt, CredentialKind::Custom},
      {"amqp://guest@mq.example.com/jobs", std::nullopt, "guest", CredentialKind::Custom},
  };
  for (const UserCase& c : cases) {
    SCOPED_TRACE(c.url);
    const auto found = detect(c.url);
    ASSERT_EQ(found.size(), 1u);
    const Detected& d = found.front();
    const Field* user = d.field("username");
    const Field* password = d.field("password");
    EXPECT_EQ(user ? std::optional<std::string>(user->value.view()) : std::nullopt, c.username);
    EXPECT_EQ(password ? std::optional<std::string>(password->value.view()) : std::nullopt, c.password);
    EXPECT_EQ(d.kind, c.kind);
  }
}

TEST(Detect, DatabaseTitleNamesAHostedProvider) {
  const auto found = detect("postgres://app:pw@ep-cool-1.eu-central-1.neon.tech/postgres");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front().provider, "neon");
  EXPECT_EQ(found.front().title, "Neon database");
  EXPECT_TRUE(found.front().hosts.empty());
}

TEST(Detect, OneTimePasswordTitles) {
  const std::string secret = "secret=JBSWY3DPEHPK3PXP";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"otpauth://totp/ACME:bob?issuer=Big+Corp&" + secret, "Big Corp (bob)"},
      {"otpauth://totp/ACME:%20bob%20?" + secret + "&issuer=", "ACME (bob)"},
      {"otpauth://totp/A:b?" + secret + "&issuer=X&issuer=Y&issuer=%20", "Y (b)"},
      {"otpauth://totp/A:b?" + secret + "#issuer=Z", "A (b)"},
      {"otpauth://totp/bob%40example.com?" + secret, "bob@example.com"},
      {"otpauth://totp/?" + secret + "&issuer=Shop", "Shop"},
      {"otpauth://totp/:?" + secret, "One-time password"},
  };
  for (const auto& [uri, title] : cases) {
    SCOPED_TRACE(uri);
    const auto found = detect(uri);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().title, title);
    ASSERT_EQ(found.front().fields.size(), 1u);
    EXPECT_EQ(found.front().fields.front().value.view(), uri);
  }
}

// Only a whole run of ASCII letters and digits says production; it overrules what a
// signal said, as a default.
TEST(Detect, ProductionWordsInTheValue) {
  const std::vector<std::pair<std::string, Environment>> cases = {
      {"sk_test_51Habc-prodigy-live1", Environment::Development},
      {"sk_test_51Habc.LIVE.x", Environment::Production},
      {"sk_test_51Habc_production_x", Environment::Production},
      {"sk_test_51Habc_product", Environment::Development},
  };
  for (const auto& [value, environment] : cases) {
    SCOPED_TRACE(value);
    const auto found = detect(value);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().provider, "stripe");
    EXPECT_EQ(found.front().environment, environment);
  }
}

TEST(DetectText, TitlesAndDecoding) {
  EXPECT_EQ(title_case("my-api_key"), "My Api Key");
  EXPECT_EQ(title_case("  straße\u3000ärger--x "), "Straße Ärger X");
  EXPECT_EQ(title_case("ßuper"), "SSuper");
  EXPECT_EQ(clip_title("\x01 Tab\tbed \x7f"), "Tabbed");
  EXPECT_EQ(clip_title(" \x02 "), "Credential");
  const std::string long_title = std::string(127, 'a') + "\u00e9";  // the last character would be cut in two
  EXPECT_EQ(clip_title(long_title), std::string(127, 'a'));
  EXPECT_EQ(clip_title(std::string(126, 'a') + "  b"), std::string(126, 'a'));
  EXPECT_EQ(decode("a%20b%2Fc+d").view(), "a b/c+d");
  EXPECT_EQ(decode("100%").view(), "100%");
  EXPECT_EQ(decode("%zz%41").view(), "%zz%41");
  EXPECT_EQ(decode("%ff").view(), "%ff");
}

}  // namespace
}  // namespace tovrel::vault::detect
