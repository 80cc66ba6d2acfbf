#include "vault/agent_records/short_lived.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "vault/agent_records/lease_service_account_key.hpp"
#include "vault/agent_records/short_lived_settings.hpp"
#include "vault/testing/agents_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::short_lived {
namespace {

using testing::count;
using testing::exec;
using testing::insert_item;
using testing::query_text;
using K = ShortLivedKind;

const std::string kSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kPem = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----";

Field field(std::string name, std::string_view value, bool secret) { return Field{std::move(name), SecretValue(value), secret}; }

std::vector<Field> fields(std::initializer_list<std::tuple<const char*, std::string_view, bool>> list) {
  std::vector<Field> out;
  for (const auto& [n, v, s] : list) out.push_back(field(n, v, s));
  return out;
}

TEST(ShortLivedFields, DraftChecks) {
  struct Case {
    const char* what;
    K kind;
    std::vector<Field> fields;
    bool ok;
  };
  Case cases[] = {
      {"aws", K::AwsSts, fields({{"access_key_id", "AKIAABCDEFGHIJKLMNOP", false}, {"secret_access_key", kSecretKey, true}}), true},
      {"aws key id marked secret", K::AwsSts,
       fields({{"access_key_id", "AKIAABCDEFGHIJKLMNOP", true}, {"secret_access_key", kSecretKey, true}}), false},
      {"two secret keys", K::AwsSts,
       fields({{"access_key_id", "AKIAABCDEFGHIJKLMNOP", false}, {"secret_access_key", kSecretKey, true},
               {"secret_access_key", kSecretKey, true}}),
       false},
      {"temporary key id", K::AwsSts,
       fields({{"access_key_id", "ASIAABCDEFGHIJKLMNOP", false}, {"secret_access_key", kSecretKey, true}}), false},
      {"secret with =", K::AwsSts,
       fields({{"access_key_id", "AKIAABCDEFGHIJKLMNOP", false},
               {"secret_access_key", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKE=", true}}),
       false},
      {"oauth without client secret", K::OauthRefresh,
       fields({{"client_id", "c", false}, {"refresh_token", "r", true}}), true},
      {"oauth empty client secret", K::OauthRefresh,
       fields({{"client_id", "c", false}, {"client_secret", "", true}, {"refresh_token", "r", true}}), false},
      {"github", K::GithubApp,
       fields({{"app_id", "18446744073709551615", false}, {"installation_id", "1", false}, {"private_key", "  " + kPem + "\n", true}}),
       true},
      {"app id 0", K::GithubApp,
       fields({{"app_id", "0", false}, {"installation_id", "1", false}, {"private_key", kPem, true}}), false},
      {"app id past u64", K::GithubApp,
       fields({{"app_id", "18446744073709551616", false}, {"installation_id", "1", false}, {"private_key", kPem, true}}), false},
      {"app id with +", K::GithubApp,
       fields({{"app_id", "+5", false}, {"installation_id", "1", false}, {"private_key", kPem, true}}), false},
      {"empty pem", K::GithubApp,
       fields({{"app_id", "5", false}, {"installation_id", "1", false},
               {"private_key", "-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----", true}}),
       false},
      {"reserved kind", K::NeonRole, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_draft_fields(c.kind, c.fields).has_value(), c.ok) << c.what;
}

TEST(ShortLivedFields, ProblemTexts) {
  EXPECT_EQ(field_value_problem(K::GithubApp, "installation_id", "x"),
            "the field installation_id is not a decimal number of at least 1.");
  EXPECT_EQ(field_value_problem(K::NeonRole, "password", "x"), "the field password is not a field of the kind neon_role.");
  EXPECT_EQ(field_value_problem(K::GoogleServiceAccount, "key_json", "{}"),
            "the field key_json is not a service-account key: its type is not service_account.");
  EXPECT_FALSE(field_value_problem(K::OauthRefresh, "refresh_token", std::string(4096, 'r')));
  EXPECT_TRUE(field_value_problem(K::OauthRefresh, "refresh_token", std::string(4097, 'r')));
}

TEST(ServiceAccountKey, Reasons) {
  const std::string good = R"({"type":"service_account","client_email":"ci@proj.iam.gserviceaccount.com",)"
                           R"("private_key":"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n",)"
                           R"("token_uri":"https://oauth2.googleapis.com/token"})";
  EXPECT_TRUE(lease::google::ServiceAccountKey::read(good));
  struct Case {
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"type":"service_account","type":"service_account"})", "it is not one JSON object with distinct keys."},
      {"[]", "it is not one JSON object with distinct keys."},
      {R"({"type":"user"})", "its type is not service_account."},
      {R"({"type":"service_account","client_email":"ci@gmail.com"})", "its client_email is not a service-account email."},
      {R"({"type":"service_account","client_email":"ci@p.iam.gserviceaccount.com","private_key":"x"})",
       "its private_key is not a PEM private key."},
  };
  for (const Case& c : cases) EXPECT_EQ(lease::google::ServiceAccountKey::read(c.text).error(), c.reason) << c.text;
}

// A key document with one member replaced (or added) as raw JSON.
std::string key_with(std::string_view key, std::string_view raw) {
  tovrel::json::Json doc = tovrel::json::Json::parse(R"({"type":"service_account","client_email":"ci@proj.iam.gserviceaccount.com",)"
                                     R"("private_key":"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n",)"
                                     R"("token_uri":"https://oauth2.googleapis.com/token","private_key_id":"abc123"})");
  doc[std::string(key)] = tovrel::json::Json::parse(raw);
  return doc.dump();
}

TEST(ServiceAccountKey, TheKeyGivesItsFourValuesAndRefusesWhatIsNotItsForm) {
  auto key = lease::google::ServiceAccountKey::read(key_with("extra", R"({"nested":[1,{"a":2}]})"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->client_email(), "ci@proj.iam.gserviceaccount.com");
  EXPECT_EQ(key->private_key().view(), "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(key->token_uri(), "https://oauth2.googleapis.com/token");
  EXPECT_EQ(key->private_key_id(), "abc123");
  EXPECT_TRUE(lease::google::ServiceAccountKey::read(key_with("type", R"("service\u005faccount")")));

  for (const char* id : {R"("ab-c")", R"("")", "7"}) {
    auto no_id = lease::google::ServiceAccountKey::read(key_with("private_key_id", id));
    ASSERT_TRUE(no_id) << id;
    EXPECT_FALSE(no_id->private_key_id()) << id;
  }
  auto long_id = lease::google::ServiceAccountKey::read(key_with("private_key_id", "\"" + std::string(129, 'a') + "\""));
  ASSERT_TRUE(long_id);
  EXPECT_FALSE(long_id->private_key_id());

  struct Case {
    std::string key, raw, reason;
  };
  const std::string email = "its client_email is not a service-account email.";
  const std::string pem = "its private_key is not a PEM private key.";
  const std::vector<Case> cases = {
      {"type", "true", "its type is not service_account."},
      {"client_email", R"("c+i@proj.iam.gserviceaccount.com")", email},
      {"client_email", R"("ci@x@proj.iam.gserviceaccount.com")", email},
      {"client_email", R"("ci@")", email},
      {"client_email", "\"" + std::string(231, 'a') + "@p.iam.gserviceaccount.com\"", email},
      {"private_key", "5", pem},
      {"private_key", R"({"pem":"x"})", pem},
      {"token_uri", R"("http://oauth2.googleapis.com/token")", "its token_uri is not an https:// URL."},
  };
  for (const auto& c : cases) {
    auto r = lease::google::ServiceAccountKey::read(key_with(c.key, c.raw));
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error(), c.reason) << c.raw;
  }
  EXPECT_EQ(lease::google::ServiceAccountKey::read(key_with("type", "1") + " {}").error(),
            "it is not one JSON object with distinct keys.");
  EXPECT_EQ(lease::google::ServiceAccountKey::read("").error(), "it is not one JSON object with distinct keys.");
}

class ShortLivedSwitchTest : public testing::SharedVaultTest {
 protected:
  std::int64_t marked(std::string_view kind, std::vector<testing::TestField> item_fields) {
    const auto item = insert_item(conn(), "custom", item_fields);
    exec(conn(), "INSERT INTO short_lived (item_id, kind, enabled, created_at, updated_at) VALUES (" +
                     std::to_string(item) + ", '" + std::string(kind) + "', 1, 1, 1)");
    return item;
  }
  std::string bound_name(std::int64_t item) {
    return query_text(conn(), "SELECT env_name FROM env_binding WHERE item_id = " + std::to_string(item));
  }
};

TEST_F(ShortLivedSwitchTest, SwitchingOffRebindsUnlessTheOwnerChoseAName) {
  const auto own = marked("aws_sts", {{"secret_access_key", "s"}});
  ASSERT_TRUE(vault().set_env_binding_with(own, "MY_AWS_SECRET", "secret_access_key", std::nullopt));
  ASSERT_TRUE(vault().set_short_lived_enabled(own, false, 100));
  EXPECT_EQ(bound_name(own), "MY_AWS_SECRET");

  const auto unbound = marked("aws_sts", {{"secret_access_key", "s"}});
  ASSERT_TRUE(vault().set_short_lived_enabled(unbound, false, 100));
  EXPECT_EQ(bound_name(unbound), "AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(query_text(conn(), "SELECT field FROM env_binding WHERE item_id = " + std::to_string(unbound)),
            "secret_access_key");

  const auto second = marked("aws_sts", {{"secret_access_key", "s"}});
  ASSERT_TRUE(vault().set_env_binding_with(second, "AWS_ACCESS_KEY_ID", "secret_access_key",
                                           std::vector<std::string>{"sts.amazonaws.com"}));
  ASSERT_TRUE(vault().set_short_lived_enabled(second, false, 100));
  EXPECT_EQ(bound_name(second), "");  // the static name is taken, so the item's default name
  EXPECT_EQ(count(conn(), "env_binding WHERE placeholder_hosts IS NULL AND item_id = " + std::to_string(second)), 1);

  const auto github = marked("github_app", {{"private_key", "k"}});
  ASSERT_TRUE(vault().set_short_lived_enabled(github, false, 100));
  EXPECT_EQ(count(conn(), "env_binding WHERE item_id = " + std::to_string(github)), 0);

  auto row = vault().short_lived(unbound);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->enabled);
  EXPECT_EQ((*row)->updated_at, 100);
}

TEST_F(ShortLivedSwitchTest, EachSwitchIsAnOwnerActivity) {
  const auto item = marked("google_service_account", {{"key_json", "{}"}});
  const std::string where = "activity WHERE agent_name = 'Owner' AND item_id = " + std::to_string(item);
  ASSERT_TRUE(vault().set_short_lived_enabled(item, true, 5));
  ASSERT_TRUE(vault().set_short_lived_enabled(item, true, 6));
  EXPECT_EQ(count(conn(), where), 2);
  EXPECT_EQ(query_text(conn(), "SELECT reason FROM " + where + " ORDER BY id DESC LIMIT 1"),
            "Temporary credentials on (Google service account access token).");
  EXPECT_EQ(count(conn(), "env_binding WHERE item_id = " + std::to_string(item)), 0);

  const auto plain = insert_item(conn(), "login", {{"password", "pw"}});
  EXPECT_EQ(vault().set_short_lived_enabled(plain, true, 5).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(vault().set_short_lived_enabled(item, true, -1).error(), VaultErrorKind::Storage);
  EXPECT_FALSE(*vault().short_lived(plain));
  exec(conn(), "PRAGMA ignore_check_constraints = ON");
  exec(conn(), "UPDATE short_lived SET kind = 'vault_token' WHERE item_id = " + std::to_string(item));
  exec(conn(), "PRAGMA ignore_check_constraints = OFF");
  EXPECT_EQ(vault().short_lived(item).error(), VaultErrorKind::Storage);
  EXPECT_EQ(vault().set_short_lived_enabled(item, false, 7).error(), VaultErrorKind::Storage);
}

}  // namespace
}  // namespace tovrel::vault::short_lived
