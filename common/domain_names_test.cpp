/*
 * Checks host-name conversion and public-suffix lookup through tables of inputs and expected
 * results. The suffix tests read whatever list the library loads, so they use long-established
 * entries and names that fall to the default rule.
 */
#include "common/domain_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovrel::text {
namespace {

TEST(DomainNames, ToAsciiIsStrictAndLowerCase) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Literals are split after a hex escape where the next letter could be read as another hex
  // digit, as in "\x8E" "com". The NUL case gives its length, 7, so that the bytes after the NUL
  // reach the function.
  const std::vector<Case> cases = {
      {"Example.COM", "example.com"},
      {"m\xC3\xBCnchen.de", "xn--mnchen-3ya.de"},
      {"xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
      {"a\xEF\xBC\x8E" "com", "a.com"},  // a full-width dot separates labels
      {"-a.com", std::nullopt},
      {"ab--c.com", std::nullopt},
      {"xn--abc.com", std::nullopt},
      {"a\xE2\x80\x8D" "b.com", std::nullopt},  // a joiner outside its context
      // Characters that the STD3 rules disallow refuse the name rather than vanish from it.
      {"a_b.com", std::nullopt},
      {"a b.com", std::nullopt},
      {"a=b.com", std::nullopt},
      {"a\xEF\xBC\xBF" "b.com", std::nullopt},  // full-width low line
      {"a\xE2\x84\x80" "b.com", std::nullopt},  // maps to "a/c"
      {std::string("a\0b.com", 7), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_to_ascii(c.in), c.out) << c.in;
}

TEST(DomainNames, PublicSuffixesWithoutTheDefaultRule) {
  for (const char* suffix : {"com", "co.uk", "github.io"}) EXPECT_TRUE(is_public_suffix(suffix)) << suffix;
  for (const char* name : {"example.com", "localhost", "intranet", "www.co.uk", ""})
    EXPECT_FALSE(is_public_suffix(name)) << name;
}

TEST(DomainNames, PublicSuffixOfANameSaysWhetherTheListNamesIt) {
  struct Case {
    std::string name;
    std::string suffix;
    bool listed;
  };
  // "intranet.corp" matches no listed rule, so the default rule yields its last label with
  // `listed` false.
  const std::vector<Case> cases = {
      {"www.example.co.uk", "co.uk", true},
      {"a.example.github.io", "github.io", true},
      {"co.uk", "co.uk", true},
      {"intranet.corp", "corp", false},
      {"localhost", "localhost", false},
  };
  for (const auto& c : cases) {
    const PublicSuffix got = public_suffix_of(c.name);
    EXPECT_EQ(got.suffix, c.suffix) << c.name;
    EXPECT_EQ(got.listed, c.listed) << c.name;
  }
  EXPECT_EQ(public_suffix_of("").suffix, "");
}

}  // namespace
}  // namespace tovrel::text
