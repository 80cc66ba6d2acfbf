/*
 * Checks the host rules that need no vault: address trimming and validation, which fields each
 * kind accepts, and the wording of activity entries. A small builder makes the changes, and two of
 * the tests run tables of cases through one function. Many refused cases break a single rule, so a
 * failure points to the check that moved.
 */
#include "vault/learning_store/bouncer_host.hpp"

#include <gtest/gtest.h>

namespace tovrel::vault {
namespace {

using bouncer_host::BouncerHostChange;
using BouncerHostKind = bouncer_host::HostKind;

// Consent defaults to 1, the value both remote kinds require, so cases for this computer have to
// pass 0 themselves. An absent bearer stays absent and does not become an empty one.
BouncerHostChange change(BouncerHostKind kind, std::string url, std::optional<std::string_view> bearer,
                         std::uint32_t consent = 1) {
  BouncerHostChange c;
  c.kind = kind;
  c.url = std::move(url);
  if (bearer) c.bearer.emplace(*bearer);
  c.consent_version = consent;
  return c;
}

// Trimming and validation are tested apart: normalized_url drops blanks and repeated slashes,
// while valid_host_url gets the raw text and refuses a trailing blank.
TEST(BouncerHostRules, AddressesAreNormalisedAndValidated) {
  EXPECT_EQ(change(BouncerHostKind::Connect, "  https://h.example.com/ ", std::nullopt).normalized_url(),
            "https://h.example.com");
  EXPECT_EQ(change(BouncerHostKind::Connect, "https://h.example.com//", std::nullopt).normalized_url(),
            "https://h.example.com");
  struct Case {
    std::string url;
    bool valid;
  };
  // The two long addresses straddle the limit: 8 bytes of scheme plus 192 make 200, which passes,
  // and one more byte fails. ":8443" with no name in front shows that a port alone is not a host.
  const std::vector<Case> cases = {
      {"https://h.example.com", true},
      {"https://h.example.com/", true},
      {"https://h.example.com:8443", true},
      {"https://:8443", false},
      {"http://127.0.0.1", false},
      {"HTTPS://h.example.com", false},
      {"https://h.example.com/v1", false},
      {"https://h.example.com?x=1", false},
      {"https://h.example.com#top", false},
      {"https://me@h.example.com", false},
      {"https://h.example.com\\x", false},
      {"https://h.example.com ", false},
      {"https://h\xc3\xa9.example.com", false},
      {"https://" + std::string(192, 'a'), true},  // 200 bytes
      {"https://" + std::string(193, 'a'), false},
      {"https://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bouncer_host::valid_host_url(c.url), c.valid) << c.url;
}

TEST(BouncerHostRules, EachKindTakesOnlyItsOwnFields) {
  auto token = bouncer_host::generate_bearer();
  ASSERT_TRUE(token);
  // 32 random bytes at two hex digits each.
  EXPECT_EQ(token->size(), 64u);
  // Kept as plain text so that several cases below can build their own bearer from it.
  const std::string generated(token->view());
  struct Case {
    BouncerHostChange change;
    bool accepted;
  };
  std::vector<Case> cases;
  // A blank address counts as empty because check_change normalizes before comparing.
  cases.push_back({change(BouncerHostKind::ThisMac, " ", std::nullopt, 0), true});
  cases.push_back({change(BouncerHostKind::ThisMac, "https://h.example.com", std::nullopt, 0), false});
  // The bearer has 16 characters, enough for an own server, so it is refused for the kind and not
  // for its length.
  cases.push_back({change(BouncerHostKind::ThisMac, "", "0123456789abcdef", 0), false});
  cases.push_back({change(BouncerHostKind::ThisMac, "", std::nullopt, 1), false});
  cases.push_back({change(BouncerHostKind::OwnServer, "https://h.example.com//", generated), true});
  // 15 and, on the next line, 513 lie one step outside the accepted range of 16 to 512.
  cases.push_back({change(BouncerHostKind::OwnServer, "https://h.example.com", std::string(15, 'b')), false});
  cases.push_back({change(BouncerHostKind::OwnServer, "https://h.example.com", std::string(513, 'b')), false});
  // At 17 characters the length fits, which leaves the space as the reason for refusal.
  cases.push_back({change(BouncerHostKind::OwnServer, "https://h.example.com", "0123456789 abcdef"), false});
  cases.push_back({change(BouncerHostKind::OwnServer, "https://h.example.com", std::nullopt), false});
  cases.push_back({change(BouncerHostKind::OwnServer, "https://h.example.com", generated, 0), false});
  cases.push_back({change(BouncerHostKind::Connect, "https://connect.example.com", std::nullopt), true});
  cases.push_back({change(BouncerHostKind::Connect, "https://connect.example.com", generated), false});
  // Consent is matched exactly, so a higher version than 1 is refused too.
  cases.push_back({change(BouncerHostKind::Connect, "https://connect.example.com", std::nullopt, 2), false});
  for (const Case& c : cases)
    EXPECT_EQ(bouncer_host::check_change(c.change).has_value(), c.accepted) << c.change.url;
}

// The bearer "x" is too short for check_change, yet the text is still produced, since
// activity_text only describes a change.
TEST(BouncerHostRules, ActivityNamesTheRoleAndTheTrimmedAddress) {
  const auto host = bouncer_host::activity_text(
      false, change(BouncerHostKind::OwnServer, " https://h.example.com/ ", "x"));
  EXPECT_EQ(host.first, "change bouncer brain host");
  EXPECT_EQ(host.second, "My server at https://h.example.com.");
  const auto trainer = bouncer_host::activity_text(true,
                                                   change(BouncerHostKind::ThisMac, "", std::nullopt, 0));
  EXPECT_EQ(trainer, (std::pair<std::string, std::string>{"change bouncer brain trainer", "This computer."}));
  // The longest valid address must appear whole: the entry is 219 bytes, well under the cap.
  const std::string long_url = "https://" + std::string(192, 'a');
  const auto connect =
      bouncer_host::activity_text(false, change(BouncerHostKind::Connect, long_url, std::nullopt));
  EXPECT_EQ(connect.second, "Tovrel Connect at " + long_url + ".");
  // An address of 808 bytes, which check_change would refuse, gives 18 + 808 + 1 = 827 bytes of
  // reason and so reaches the cap.
  const auto cut = bouncer_host::activity_text(
      false, change(BouncerHostKind::Connect, "https://" + std::string(800, 'a'), std::nullopt));
  EXPECT_EQ(cut.second.size(), 700u);
}

}  // namespace
}  // namespace tovrel::vault
