/*
 * Checks that words parse exactly and survive a round trip through as_str, and that the history
 * line names a provider only when there is one.
 */
#include "vault/declaration.hpp"

#include <gtest/gtest.h>

namespace tovrel::vault::agents {
namespace {

TEST(Declaration, WordsParseExactlyAndKeepTheirOrder) {
  EXPECT_EQ(parse<Environment>("production"), Environment::Production);
  EXPECT_FALSE(parse<Environment>("Production"));
  EXPECT_FALSE(parse<Environment>(" local"));
  EXPECT_EQ(parse<Scope>("read-only"), Scope::ReadOnly);
  EXPECT_FALSE(parse<Scope>("read_only"));
  EXPECT_EQ(parse<RiskLevel>(as_str(RiskLevel::Medium)), RiskLevel::Medium);
  EXPECT_EQ(parse<Reversibility>(as_str(Reversibility::Irreversible)), Reversibility::Irreversible);
  // This compares the enum's numbers, so it fails if the two enumerators change places.
  EXPECT_LT(Environment::Staging, Environment::Production);
  EXPECT_EQ(display_name(Scope::ReadWrite), "ReadWrite");
}

TEST(Declaration, HistoryDetail) {
  const Declaration d{"web", Environment::Production, RiskLevel::High, Scope::ReadWrite, Reversibility::Irreversible};
  EXPECT_EQ(d.history_detail(), "production, high risk, read-write, irreversible");
  // An empty provider must not leave a dangling "provider" at the end of the line.
  EXPECT_EQ(d.history_detail(""), d.history_detail());
  EXPECT_EQ(d.history_detail("stripe"), "production, high risk, read-write, irreversible, provider stripe");
}

}  // namespace
}  // namespace tovrel::vault::agents
