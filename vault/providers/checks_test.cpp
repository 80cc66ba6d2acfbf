/*
 * Pins the answers and the exact messages of the catalogue checks, the reading of `suggest`
 * records and the phrase matching. The larger tests are tables walked by a loop that prints the
 * input or the expected message of a failing row, so a new case is usually one more row. Where
 * several problems sit in one input, the expected message also fixes which of them is reported
 * first.
 */
#include "vault/providers/checks.hpp"

#include <gtest/gtest.h>

namespace tovrel::vault::providers {
namespace {

// Flattens a check to text, so a table row with an empty message expects success.
std::string message_of(const Check& c) { return c ? std::string() : c.error(); }

TEST(ProviderCheckId, AcceptsLowerCaseLettersDigitsDashAndUnderscore) {
  for (const char* good : {"github", "classic-token", "a_b", "9", "-x", "_"}) EXPECT_TRUE(check_id(good, "id")) << good;
  // The last text is a lower-case letter outside ASCII: it is refused because the rule is about
  // ASCII, not about case alone. Position does not matter, as "-x" and "_" above show.
  for (const char* bad : {"", "GitHub", "my id", "a.b", "\xc3\xa9"}) EXPECT_FALSE(check_id(bad, "id")) << bad;
  EXPECT_EQ(message_of(check_id("Bad", "signal id")),
            "`signal id` `Bad` must use lowercase letters, digits, `-`, and `_`");
}

TEST(ProviderCheckHost, AcceptsPlainLowerCaseHostNamesOnly) {
  for (const char* good : {"api.example.com", "localhost", "10.0.0.1", "a-b.c1"}) EXPECT_TRUE(check_host(good)) << good;
  // Ports, user parts, brackets and wildcards are refused, and so is "_", which check_id accepts.
  // An IPv4 address in dotted form passes as a host.
  for (const char* bad : {"", ".example.com", "example.com.", "-a.example", "a-", "a..b", "Example.com",
                          "a.example:443", "admin@host", "[::1]", "*.a.example", ".a", "a_b.example"}) {
    EXPECT_FALSE(check_host(bad)) << bad;
  }
  EXPECT_EQ(message_of(check_host("Example.com")), "`Example.com` is not a lowercase host name");
}

TEST(ProviderCheckTexts, ReportsTheFirstBadTextWithItsOwnMessage) {
  struct Case {
    std::vector<std::string> list;
    std::string message;
  };
  // The fourth row stops at the blank text before it reaches `Upper`. The last two rows show that
  // case is judged beyond ASCII too.
  const std::vector<Case> cases = {
      {{}, "`words` is an empty list"},
      {{" "}, "`words` has an empty text"},
      {{"GitHub"}, "`words` has `GitHub`: the detection compares lowercase text, so use lowercase"},
      {{"ok", "\t", "Upper"}, "`words` has an empty text"},
      {{"\xc3\x89t\xc3\xa9"}, "`words` has `\xc3\x89t\xc3\xa9`: the detection compares lowercase text, so use lowercase"},
      {{"github token", "\xc3\xa9t\xc3\xa9"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(check_texts(c.list, "words")), c.message) << c.message;
}

TEST(ProviderCheckClaims, RefusesEmptyMapsNamesListsAndTexts) {
  struct Case {
    NamedFields map;
    std::string message;
  };
  // Problems inside a list are reported under the map's name, a dot and the entry's name. Upper
  // case passes here, unlike in check_texts, because claim values are compared exactly as written.
  const std::vector<Case> cases = {
      {{}, "`jwt_claims` is empty"},
      {{{"", {"x"}}}, "`jwt_claims` has an empty name"},
      {{{"iss", {}}}, "`jwt_claims.iss` is an empty list"},
      {{{"iss", {"supabase"}}, {"role", {"  "}}}, "`jwt_claims.role` has an empty text"},
      {{{"iss", {"Supabase"}}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(check_claims(c.map, "jwt_claims")), c.message) << c.message;
}

TEST(ProviderParseFields, ReadsTheFourNamesExactly) {
  // A missing record and a record without members both read as no suggestion, not as an error.
  auto none = parse_fields(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto absent = parse_fields(FieldsFile{});
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());

  auto some = parse_fields(FieldsFile{"staging", std::nullopt, "read-write", std::nullopt});
  ASSERT_TRUE(some);
  EXPECT_EQ(some->environment, agents::Environment::Staging);
  EXPECT_EQ(some->scope, agents::Scope::ReadWrite);
  EXPECT_FALSE(some->risk);
  EXPECT_FALSE(some->reversibility);

  struct Case {
    FieldsFile file;
    std::string message;
  };
  // Texts are neither trimmed nor case-folded before the comparison. In the third row both members
  // are wrong, and environment is reported before risk.
  const std::vector<Case> cases = {
      {{std::nullopt, "High", std::nullopt, std::nullopt}, "`suggest.risk` has `High`"},
      {{" production", std::nullopt, std::nullopt, std::nullopt}, "`suggest.environment` has ` production`"},
      {{"prod", "nope", std::nullopt, std::nullopt}, "`suggest.environment` has `prod`"},
      {{std::nullopt, std::nullopt, std::nullopt, "undoable"}, "`suggest.reversibility` has `undoable`"},
  };
  for (const auto& c : cases) {
    auto read = parse_fields(c.file);
    ASSERT_FALSE(read) << c.message;
    EXPECT_EQ(read.error(), c.message);
  }
}

TEST(ProviderLabelHasPhrase, FindsThePhraseAsConsecutiveWords) {
  const std::vector<std::string> label = {"my", "github", "token"};
  struct Case {
    std::vector<std::string> words;
    std::string phrase;
    bool found;
  };
  // The phrase is split at Unicode white space, including U+00A0 and U+3000, while the label words
  // arrive already split. A match may end at the last word but not run past it.
  const std::vector<Case> cases = {
      {label, "github token", true},
      {label, "token github", false},
      {label, "github  token ", true},
      {label, "my token", false},
      {{"github"}, "github token", false},
      {label, "token", true},
      {label, "githu", false},
      {label, "   ", false},
      {label, "", false},
      {label, " github", true},
      {label, "\tmy\ngithub", true},
      {label, "my\u00a0github", true},
      {label, "my\u3000github token", true},
      {{"my", "github"}, "my github token", false},
      {{"x", "my", "github"}, "my github", true},
      {{"my\u00e9"}, "my\u00e9", true},
      {{"github", "token"}, "Github token", false},
  };
  for (const auto& c : cases) {
    // These views borrow from c.words, which outlives the call.
    const std::vector<std::string_view> words(c.words.begin(), c.words.end());
    EXPECT_EQ(label_has_phrase(words, c.phrase), c.found) << c.phrase;
  }
}

}  // namespace
}  // namespace tovrel::vault::providers
