/*
 * Checks the text rules for credential requests without opening a vault. Tables of inputs and
 * expected results drive checked_line and registrable_domain, where an empty optional stands for a
 * refusal or for no domain. The other two tests change one field at a time, so a failure points at
 * the rule that broke.
 */
#include <gtest/gtest.h>

#include "vault/agent_items/agent_items.hpp"

namespace tovrel::vault::agent_items {
namespace {

// The pair of 128 and 129 characters pins the limit as inclusive. A text of nothing but white
// space and controls counts as empty, yet double spaces inside a text survive.
TEST(CheckedLine, LimitsEmptinessAndCleaning) {
  struct Case {
    std::string in;
    std::size_t limit;
    bool allow_empty;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {std::string(128, 'n'), 128, false, std::string(128, 'n')},
      {std::string(129, 'n'), 128, false, std::nullopt},
      {" \t\n\x01 ", 128, false, std::nullopt},
      {"", 500, true, ""},
      {"Stripe\tkey", 128, false, "Stripe key"},
      {"\nStripe", 128, false, "Stripe"},
      {"Stripe  key", 128, false, "Stripe  key"},
      {"  x  ", 1, false, "x"},  // the limit applies after trimming
  };
  for (const auto& c : cases) {
    const auto got = checked_line(c.in, c.limit, c.allow_empty);
    if (c.out) {
      EXPECT_EQ(got.value_or("<error>"), *c.out) << c.in;
    } else {
      EXPECT_EQ(got.error(), VaultErrorKind::InvalidInput) << c.in;
    }
  }
}

// Agent, project and name must all match, so changing the project or the agent alone is enough to
// make the requests differ.
TEST(CredentialRequestSameAs, NameKeyIgnoresCaseAndSpacingOnly) {
  CredentialRequest stored;
  stored.agent_id = 3;
  stored.project_key = "/home/me/app";
  stored.name = "Stripe  API\tKey";
  NewCredentialRequest asked;
  asked.agent_id = 3;
  asked.project_key = "/home/me/app";
  asked.name = " stripe api KEY ";
  EXPECT_TRUE(stored.same_as(asked));
  asked.project_key = "/home/me/other";
  EXPECT_FALSE(stored.same_as(asked));
  asked.project_key = stored.project_key;
  asked.agent_id = 4;
  EXPECT_FALSE(stored.same_as(asked));
  // Lowercasing and word splitting must also work for characters of more than one byte, not just
  // for ASCII.
  EXPECT_EQ(request_name_key("\xC3\x84RGER\xE2\x80\x83Token"), "\xC3\xA4rger token");
}

// The pairs with and without a scheme show that only bare hosts depend on the short list of
// endings. When a text names several hosts, the first one wins.
TEST(RegistrableDomain, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> domain;
  };
  const std::vector<Case> cases = {
      {"api.stripe.com", "stripe.com"},
      {"https://API.Stripe.com/keys", "stripe.com"},
      {"dashboard.example.zone", std::nullopt},
      {"https://dashboard.example.zone", "example.zone"},
      {"https://user:pw@console.aws.amazon.com:443/iam?x=1", "amazon.com"},
      {"localhost:8080", std::nullopt},
      {"co.uk", std::nullopt},
      {"https://co.uk", std::nullopt},
      {"www.example.co.uk", "example.co.uk"},
      {"read config.yaml then visit (https://app.netlify.com), please", "netlify.com"},
      {"see [api.github.com], or \"x.io\"", "github.com"},
      {"Get it at stripe.com, under keys", "stripe.com"},
      {"no host here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registrable_domain(c.text), c.domain) << c.text;
}

// At 500 bytes the purpose passes and at 501 it fails. It is set back to a valid text before
// where_to_get is tested, so that the last refusal can only come from where_to_get.
TEST(NewCredentialRequestNormalized, AppliesEachLimit) {
  NewCredentialRequest r;
  r.agent_id = 1;
  r.name = " Token ";
  r.purpose = std::string(500, 'p');
  ASSERT_TRUE(r.normalized());
  EXPECT_EQ(r.normalized()->name, "Token");
  r.purpose = std::string(501, 'p');
  EXPECT_FALSE(r.normalized());
  r.purpose = "deploy";
  r.where_to_get = std::string(501, 'w');
  EXPECT_FALSE(r.normalized());
}

}  // namespace
}  // namespace tovrel::vault::agent_items
