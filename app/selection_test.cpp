/*
 * Checks id parsing, the lookup by id and name, and the expiry in an agent's row, with small lists
 * built in memory. The two helpers set the fields that the expectations depend on, and errors are
 * compared with their full text.
 */
#include "app/selection.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop {
namespace {

vault::ItemSummary item(std::int64_t id, std::string title) {
  vault::ItemSummary s;
  s.id = id;
  s.title = std::move(title);
  return s;
}

// Every agent's token expires at second 1000, which the expiry test relies on.
vault::agents::AgentSummary agent(std::uint64_t id, std::string name, bool revoked = false) {
  vault::agents::AgentSummary a;
  a.id = id;
  a.name = std::move(name);
  a.revoked = revoked;
  a.token_expires_at = 1000;
  return a;
}

TEST(Selection, IdsAreUnsignedDecimalsWithOnePlusAtMost) {
  EXPECT_EQ(read_id("+12"), 12u);
  EXPECT_EQ(read_id("18446744073709551615"), UINT64_MAX);
  // The long number is one above the 64-bit maximum. " 1" fails because read_id does not trim; the
  // finders do that first.
  for (const char* bad : {"", "+", "-", "-1", "++1", "1x", "18446744073709551616", " 1"}) {
    EXPECT_FALSE(read_id(bad)) << bad;
  }
}

TEST(Selection, CredentialsAreFoundByIdThenByNameInAnyCase) {
  const std::vector<vault::ItemSummary> items = {item(1, "GitHub"), item(2, "7"), item(3, "Stripe"), item(4, "stripe")};
  EXPECT_EQ(find_item(items, "  github ")->id, 1);
  EXPECT_EQ(find_item(items, "3")->id, 3);
  EXPECT_EQ(find_item(items, "7")->id, 2);  // no id 7: the title that is a number
  auto missing = find_item(items, " Nope ");
  ASSERT_FALSE(missing);
  // The message quotes the query trimmed, but in the case it was typed.
  EXPECT_EQ(missing.error(), (Error{"not_found", "No credential has the ID or the name \"Nope\"."}));
  auto twice = find_item(items, "STRIPE");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(),
            (Error{"ambiguous", "More than one credential has the name \"STRIPE\". Use an ID: 3, 4."}));
}

TEST(Selection, OfAgentsWithOneNameTheOnlyLiveOneIsChosen) {
  const std::vector<vault::agents::AgentSummary> one_live = {agent(1, "ci", true), agent(2, "CI")};
  // Both names match without regard to case, and the revoked agent 1 drops out.
  EXPECT_EQ(find_agent(one_live, "ci")->id, 2u);
  const std::vector<vault::agents::AgentSummary> both_live = {agent(1, "ci"), agent(2, "ci")};
  EXPECT_EQ(find_agent(both_live, "ci").error(),
            (Error{"ambiguous", "More than one agent has the name \"ci\". Use an ID: 1, 2."}));
  EXPECT_EQ(find_agent(both_live, "cd").error().message, "No agent has the ID or the name \"cd\".");
}

TEST(Selection, AnAgentsTokenIsExpiredFromItsLastSecond) {
  // One second before the expiry the token is still valid; at 1000 exactly it is not.
  EXPECT_FALSE(agent_row(agent(1, "ci"), false, 999).token_expired);
  const auto row = agent_row(agent(1, "ci"), true, 1000);
  EXPECT_TRUE(row.token_expired);
  EXPECT_TRUE(row.sees_all);
  EXPECT_EQ(row.token_expires_at, 1000u);
}

}  // namespace
}  // namespace tovrel::desktop
