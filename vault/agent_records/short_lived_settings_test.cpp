/*
 * Pins the accepted inputs, exact error sentences and written JSON of the settings functions. A
 * table drives parse_checked from text to result, and smaller tests call the writer, the URL
 * helpers and the kind lookups directly. The tests share no state and can run in any order.
 * Because messages are compared in full, rewording one means changing it here as well.
 */
#include "vault/agent_records/short_lived_settings.hpp"

#include <gtest/gtest.h>

namespace tovrel::vault::short_lived {
namespace {

// A copy, because the constant of the same name in the implementation sits in an unnamed namespace
// and cannot be reached from here.
constexpr const char* kNotRecord = "the settings are not a JSON object of known, distinct fields of the right types.";

TEST(ShortLivedSettings, ReadAndCheck) {
  using K = ShortLivedKind;
  struct Case {
    K kind;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Several rows depend on the order of the checks. The NeonRole row is one byte over the limit
  // and expects the length message although the kind is reserved. The rows with a repeated key,
  // even with equal values, and with text after the object expect the strict parser to refuse
  // them. The two revoke_url rows differ in what counts as the same authority: letter case is
  // ignored, a port is not.
  const Case cases[] = {
      {K::GithubApp, "{}", ""},
      {K::AwsSts, " \n{}", ""},
      {K::OauthRefresh, "{}", kNotRecord},
      {K::CloudflareToken, "{}", "this kind is reserved for a later version of Tovrel."},
      {K::NeonRole, std::string(16385, ' '), "the settings are longer than 16384 bytes."},
      {K::AwsSts, "[]", kNotRecord},
      {K::AwsSts, "{} x", kNotRecord},
      {K::AwsSts, R"({"region":"eu-central-1","region":"eu-central-1"})", kNotRecord},
      {K::AwsSts, R"({"Region":"eu-central-1"})", kNotRecord},
      {K::AwsSts, R"({"region":5})", kNotRecord},
      {K::AwsSts, R"({"region":null})", ""},
      {K::AwsSts, R"({"services":[]})", "the services setting is not 1 to 16 distinct AWS service names."},
      {K::AwsSts, R"({"services":["s3","s3"]})", "the services setting is not 1 to 16 distinct AWS service names."},
      {K::AwsSts, R"({"region":"us-gov-west-1"})", ""},
      {K::AwsSts, R"({"region":"us-east-1a"})", "the region setting is not an AWS region such as eu-central-1."},
      {K::AwsSts, R"({"region":"EU-central-1"})", "the region setting is not an AWS region such as eu-central-1."},
      {K::AwsSts, R"({"role_arn":"arn:aws:iam::12345678901:role/x"})",
       "the role_arn setting is not arn:aws:iam::<12 digits>:role/<name>."},
      {K::AwsSts, R"({"role_arn":"arn:aws:iam::123456789012:role/path/deploy"})", ""},
      {K::AwsSts, R"({"policy":"[]"})", "the policy setting is not the JSON text of a policy object."},
      {K::AwsSts, R"({"policy":"{}"})", ""},
      {K::GithubApp, R"({"permissions":{"contents":"read","contents":"write"}})", kNotRecord},
      {K::GithubApp, R"({"permissions":{"contents":"own"}})", kNotRecord},
      {K::GithubApp, R"({"permissions":{"Contents":"read"}})",
       "the permissions setting is not 1 to 64 distinct GitHub permission names."},
      {K::GithubApp, R"({"repositories":["tovrel.app","My-Repo_2"]})", ""},
      {K::GithubApp, R"({"api_url":"https://ghe.example.com/api?x=1"})",
       "the api_url setting is not an https:// URL without userinfo, query, or fragment."},
      {K::GoogleServiceAccount, R"({"impersonate":"ci bot@proj.iam.gserviceaccount.com"})",
       "the impersonate setting is not a service-account email (<name>@<project>.iam.gserviceaccount.com)."},
      {K::GoogleServiceAccount, R"({"impersonate":"ci@proj.iam.gserviceaccount.com"})", ""},
      {K::GoogleServiceAccount, R"({"scopes":["https://www.googleapis.com/auth/cloud-platform"]})", ""},
      {K::OauthRefresh, R"({"token_url":"https://a.example.com/t","client_auth":"post"})", kNotRecord},
      {K::OauthRefresh, R"({"token_url":"https://a.example.com/t","client_auth":"body","revoke_url":"https://A.example.com/r"})", ""},
      {K::OauthRefresh,
       R"({"token_url":"https://a.example.com/t","client_auth":"basic","revoke_url":"https://a.example.com:8443/r"})",
       "the revoke_url setting is not on the host of the token_url."},
      {K::OauthRefresh, R"({"token_url":"https://a.example.com/t","client_auth":"basic","scope":""})",
       "the scope setting is not 1 to 1024 bytes."},
  };
  for (const Case& c : cases) {
    auto r = parse_checked(c.kind, c.text);
    if (c.error.empty()) {
      // error() may be called only when no value is held, hence the conditional in the failure
      // text.
      EXPECT_TRUE(r) << c.text << " -> " << (r ? "" : r.error());
    } else {
      // ASSERT rather than EXPECT, since reading error() from a successful result is undefined. A
      // failure here ends the whole test, so later rows do not run.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(ShortLivedSettings, ImpersonateMessageNamesTheAddressPattern) {
  auto r = parse_checked(ShortLivedKind::GoogleServiceAccount, R"({"impersonate":"x"})");
  ASSERT_FALSE(r);
  // The length covers the full sentence including the <name>@<project> pattern, so a shortened or
  // altered suffix is likely to show up even if the table row is edited along with it.
  EXPECT_EQ(r.error().size(), 98u);
}

// The input names issues before contents, and the output must have them the other way round. The
// last two records are built directly and never checked, so they test the writer alone; the
// OauthSettings initializer is positional and follows the field order of the struct.
TEST(ShortLivedSettings, WriterSortsPermissionsAndLeavesOutAbsentFields) {
  auto r = parse_checked(ShortLivedKind::GithubApp, R"({"permissions":{"issues":"write","contents":"read"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json(*r), R"({"permissions":{"contents":"read","issues":"write"}})");
  EXPECT_EQ(to_json(AwsStsSettings{}), "{}");
  EXPECT_EQ(to_json(OauthSettings{"https://a/t", OauthClientAuth::Body, std::nullopt, "x"}),
            R"({"token_url":"https://a/t","client_auth":"body","scope":"x"})");
}

TEST(ShortLivedSettings, HttpsUrlRules) {
  // The prefix is 22 bytes (8 for the scheme, 13 for the host, 1 for the slash), so 2026 more
  // reach exactly 2048, the longest accepted URL. One further byte must fail.
  const std::string max = "https://a.example.com/" + std::string(2048 - 22, 'p');
  EXPECT_TRUE(is_https_url(max));
  EXPECT_FALSE(is_https_url(max + "p"));
  EXPECT_FALSE(is_https_url("https://a.example.com/a b"));
  EXPECT_FALSE(is_https_url("https://u@a.example.com/"));
  EXPECT_FALSE(is_https_url("https://a.example.com/#top"));
  EXPECT_FALSE(is_https_url("HTTPS://a.example.com/"));
  EXPECT_FALSE(is_https_url("https:///path"));
  EXPECT_TRUE(is_https_url("https://a.example.com:8443"));
  EXPECT_EQ(url_authority("https://A.Example.com:8443/x"), "a.example.com:8443");
  EXPECT_EQ(url_authority("http://a.example.com"), "");
}

// Lookup is case-sensitive. AwsSts and NeonRole are the first and last rows of the name table, so
// a row inserted or removed between them without a matching enum change would break the last
// check.
TEST(ShortLivedSettings, KindWordsAndLabels) {
  EXPECT_EQ(parse_kind("google_service_account"), ShortLivedKind::GoogleServiceAccount);
  EXPECT_FALSE(parse_kind("AWS_STS"));
  EXPECT_EQ(label(ShortLivedKind::AwsSts), "AWS temporary credentials (STS)");
  EXPECT_EQ(word(ShortLivedKind::NeonRole), "neon_role");
}

}  // namespace
}  // namespace tovrel::vault::short_lived
