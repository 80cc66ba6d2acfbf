/*
 * Checks the parameter parsing, the escapes and the forms of the secrets, and then that the HTML
 * pages built in reply.hpp escape what they are given. Fixed inputs are compared with exact
 * results; random values are checked for length and alphabet only. Nothing here needs a store or a
 * node.
 */
#include "relay/oauth/codec.hpp"

#include <gtest/gtest.h>

#include "relay/oauth/reply.hpp"

namespace tovrel_relay::server::oauth {
namespace {

// An empty form is a valid empty map, not a failure. A bare name and a name with an empty value
// come out alike, and escapes take hex digits of either case.
TEST(OAuthForms, DecodeEachNameOnceOrNotAtAll) {
  struct Case {
    std::string_view text;
    std::optional<Params> params;
  };
  const Case cases[] = {
      {"a=1&b=2", Params{{"a", "1"}, {"b", "2"}}},
      {"&&a&b=&", Params{{"a", ""}, {"b", ""}}},
      {"s=b+c%2B%c3%a9", Params{{"s", "b c+\xC3\xA9"}}},
      {"", Params{}},
      {"client_id=x&client_id=y", std::nullopt},
      {"a=%4", std::nullopt},
      {"a=%", std::nullopt},
      {"a=%zz", std::nullopt},
      {"a=%FF", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(decode_form(c.text), c.params) << c.text;
}

TEST(OAuthForms, JsonBodiesAreReadOnlyUnderTheirMediaTypeAndOnlyWithStrings) {
  // The inner parentheses keep the macro from taking the comma inside the braces as an argument
  // separator.
  EXPECT_EQ(params_of(R"({"client_id":"c"})", " Application/JSON ; charset=utf-8"), (Params{{"client_id", "c"}}));
  EXPECT_EQ(params_of(R"({"client_id":5})", "application/json"), std::nullopt);
  EXPECT_EQ(params_of("client_id=c", "application/json"), std::nullopt);
  EXPECT_EQ(params_of("client_id=c", std::nullopt), (Params{{"client_id", "c"}}));
  // Read as a form, this body has neither "&" nor "=", so all of it becomes one name with an empty
  // value.
  EXPECT_EQ(params_of(R"({"client_id":"c"})", "text/plain"), (Params{{R"({"client_id":"c"})", ""}}));
}

TEST(OAuthForms, EscapesKeepOnlyTheirSafeCharacters) {
  EXPECT_EQ(percent_encode("a-._~Z9 /?&=\xC3\xA9"), "a-._~Z9%20%2F%3F%26%3D%C3%A9");
  EXPECT_EQ(escape_html("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(OAuthSecrets, PkceUsesS256OfAVerifierOfTheAllowedCharacters) {
  // RFC 7636, appendix B.
  EXPECT_EQ(s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_TRUE(verifier_ok(std::string(43, 'a')));
  EXPECT_TRUE(verifier_ok(std::string(128, '~')));
  EXPECT_FALSE(verifier_ok(std::string(42, 'a')));
  EXPECT_FALSE(verifier_ok(std::string(129, 'a')));
  // The length is 43 and thus allowed, so the "+" alone causes the refusal.
  EXPECT_FALSE(verifier_ok(std::string(42, 'a') + "+"));
}

TEST(OAuthSecrets, SecretsIdsAndMatchCodesHaveTheirForms) {
  auto secret = new_secret();
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->view().size(), 43U);
  auto id = random_hex();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id->size(), 32U);
  // The codes are random, so many draws are needed to make a stray character or a misplaced hyphen
  // likely to show.
  for (int i = 0; i < 200; ++i) {
    auto code = new_match_code();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 7U);
    EXPECT_EQ((*code)[3], '-');
    const auto letters = code->substr(0, 3) + code->substr(4);
    EXPECT_EQ(letters.find_first_not_of("ACDEFGHJKMNPQRTUVWXY3479"), std::string::npos) << *code;
  }
}

TEST(OAuthPages, MarkupInEveryFieldIsEscaped) {
  const std::string markup = "<script>alert('x')</script>&\"";
  // The same markup fills all three text fields; the checks below find the escaped form in the
  // sentence with both names and in the code paragraph.
  const auto html = Page::waiting(markup, markup, markup, 61).html();
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot; wants to connect to &lt;script&gt;"),
            std::string::npos);
  EXPECT_NE(html.find("<p class=\"code\">&lt;script&gt;"), std::string::npos);
  EXPECT_TRUE(html.starts_with("<!doctype html>\n<html lang=\"en\">"));
  EXPECT_TRUE(html.ends_with("</html>\n"));
}

// 61 seconds already count as 2 minutes, and 0 still shows 1, so the page never announces zero
// minutes. One minute takes the singular.
TEST(OAuthPages, TheWaitingPageRoundsTheMinutesUp) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {61, "ends in 2 minutes."}, {60, "ends in 1 minute."}, {0, "ends in 1 minute."}, {300, "ends in 5 minutes."}};
  for (const auto& [seconds, text] : cases) {
    EXPECT_NE(Page::waiting("c", "your computer", "ACD-EFG", seconds).html().find(text), std::string::npos) << seconds;
  }
}

}  // namespace
}  // namespace tovrel_relay::server::oauth
