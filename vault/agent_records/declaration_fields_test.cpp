/*
 * Exercises the helpers around a declaration: the comma-separated form of a field list, the
 * comparison of a suggestion with the owner's choice, the relaxing of defaulted values before
 * judging, the search for production in logged JSON, and the local time offset. Most tests pass a
 * table of cases through one call, so a new rule is usually one more row. The time zone test
 * changes process-wide state, the TZ variable, and has to undo it before it ends.
 */
#include "vault/declarations/suggestions.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/learning_store/bouncer_log.hpp"
#include "vault/learning_store/stats.hpp"

namespace tovrel::vault {
namespace {

using agents::Declaration;
using agents::Environment;
using agents::Reversibility;
using agents::RiskLevel;
using agents::Scope;
using policy::DeclarationSource;
using policy::DeclarationSources;
using suggestions::DeclarationField;

TEST(DeclarationFieldLists, JoinAndSplitStrictly) {
  EXPECT_EQ(suggestions::join_fields({DeclarationField::Environment, DeclarationField::Risk}), "environment,risk");
  EXPECT_EQ(suggestions::join_fields({}), "");
  struct Case {
    std::string text;
    std::optional<std::vector<DeclarationField>> fields;  // none: Storage
  };
  // Empty pieces are skipped, so "risk,,scope" gives two fields and ",," gives none. Pieces are
  // matched as they stand: the blank in "risk, scope" fails the whole text, as do a capital letter
  // and "project", which is no field name here.
  const std::vector<Case> cases = {
      {"risk,,scope", std::vector{DeclarationField::Risk, DeclarationField::Scope}},
      {"", std::vector<DeclarationField>{}},
      {",,", std::vector<DeclarationField>{}},
      {"provider,reversibility,", std::vector{DeclarationField::Provider, DeclarationField::Reversibility}},
      {"risk, scope", std::nullopt},
      {"Risk", std::nullopt},
      {"project", std::nullopt},
  };
  for (const Case& c : cases) {
    auto split = suggestions::split_fields(c.text);
    if (c.fields) {
      ASSERT_TRUE(split) << c.text;
      EXPECT_EQ(*split, *c.fields) << c.text;
    } else {
      ASSERT_FALSE(split) << c.text;
      EXPECT_EQ(split.error(), VaultErrorKind::Storage);
    }
  }
}

TEST(SuggestedDeclarationFields, ListsTheFieldsTheOwnerChanged) {
  suggestions::SuggestedDeclaration s;
  s.provider.reset();
  s.environment = Environment::Production;
  s.risk = RiskLevel::High;
  s.scope = Scope::Admin;
  s.reversibility = Reversibility::Irreversible;
  // The project text plays no part in the comparison: neither this one nor the empty one below
  // adds a field to the result.
  const Declaration same{"any project", Environment::Production, RiskLevel::High, Scope::Admin,
                         Reversibility::Irreversible};
  EXPECT_TRUE(s.changed_fields(same, std::nullopt).empty());
  // An absent suggested provider against a present one is a change; two absent ones, as in the
  // line before, are not.
  EXPECT_EQ(s.changed_fields(same, std::string("stripe")), std::vector{DeclarationField::Provider});
  s.provider = "stripe";
  EXPECT_TRUE(s.changed_fields(same, std::string("stripe")).empty());
  // Three values differ: the provider by letter case alone, the environment and the scope.
  // Comparing whole vectors makes the order of the result part of the check, with the provider
  // first.
  const Declaration other{"", Environment::Staging, RiskLevel::High, Scope::ReadOnly, Reversibility::Irreversible};
  EXPECT_EQ(s.changed_fields(other, std::string("Stripe")),
            (std::vector{DeclarationField::Provider, DeclarationField::Environment, DeclarationField::Scope}));
}

TEST(JudgedDeclaration, DefaultsRelaxOnlyForOwnerPlacedLocalCredentials) {
  using S = DeclarationSource;
  const Declaration high_dev{"p", Environment::Development, RiskLevel::High, Scope::Admin, Reversibility::Irreversible};
  struct Case {
    DeclarationSources sources;
    Declaration in;
    RiskLevel risk;
    Reversibility reversibility;
  };
  Declaration staging = high_dev;
  staging.environment = Environment::Staging;
  Declaration low_local = high_dev;
  low_local.environment = Environment::Local;
  low_local.risk = RiskLevel::Low;
  // Only the first row relaxes: its first source is Owner, the environment is Development, and the
  // second and fourth sources are Default, so High drops to Medium and Irreversible to Reversible.
  // Staging stops this in the second row, and a first source of Signal in the third. In the
  // fourth, Low is not raised to Medium and the owner's reversibility stands. In the fifth, Usage
  // and Signal do not count as defaults.
  const std::vector<Case> cases = {
      {{S::Owner, S::Default, S::Signal, S::Default}, high_dev, RiskLevel::Medium, Reversibility::Reversible},
      {{S::Owner, S::Default, S::Owner, S::Default}, staging, RiskLevel::High, Reversibility::Irreversible},
      {{S::Signal, S::Default, S::Owner, S::Default}, high_dev, RiskLevel::High, Reversibility::Irreversible},
      {{S::Owner, S::Default, S::Owner, S::Owner}, low_local, RiskLevel::Low, Reversibility::Irreversible},
      {{S::Owner, S::Usage, S::Owner, S::Signal}, high_dev, RiskLevel::High, Reversibility::Irreversible},
  };
  for (const Case& c : cases) {
    const Declaration out = c.sources.judged(c.in);
    EXPECT_EQ(out.risk, c.risk);
    EXPECT_EQ(out.reversibility, c.reversibility);
    // Judging may touch risk and reversibility only; the other values must come through unchanged
    // in each row.
    EXPECT_EQ(out.scope, c.in.scope);
    EXPECT_EQ(out.environment, c.in.environment);
    EXPECT_EQ(out.project, c.in.project);
  }
}

TEST(StatsHelpers, ProductionDeclarationsInTheLoggedJson) {
  struct Case {
    std::string text;
    bool production;
  };
  // An object inside an array counts, even after a null. A bare object, another word, a nested
  // array as the value and text that is not JSON all give false, so the caller has no error to
  // handle.
  const std::vector<Case> cases = {
      {R"([null,{"environment":"production"}])", true},
      {R"({"environment":"production"})", false},
      {R"([1,{"environment":"staging"}])", false},
      {R"([{"environment":["production"]}])", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bouncer_log::declares_production(c.text), c.production) << c.text;
}

TEST(StatsHelpers, LocalOffsetFollowsTheTimeZoneWithinItsRange) {
  {
    tovrel::testing::ScopedEnv tz("TZ", "UTC");
    // The C library takes up a changed TZ at tzset, so the call has to follow the change and
    // precede the offsets.
    tzset();
    for (std::int64_t t : {std::int64_t{0}, std::int64_t{1'700'000'000}}) EXPECT_EQ(stats::local_offset(t), 0);
  }
  {
    // A POSIX rule string spells out the zone and its changeover days itself: five hours behind
    // UTC, with daylight time from the second Sunday in March to the first Sunday in November.
    tovrel::testing::ScopedEnv tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
    tzset();
    EXPECT_EQ(stats::local_offset(1'700'000'000), -5 * 3600);  // November: standard time
    EXPECT_EQ(stats::local_offset(1'690'000'000), -4 * 3600);  // July: daylight time
    // A time before 1970 and the first second of the year 10000 are out of range and give 0,
    // although this zone is never at offset 0.
    EXPECT_EQ(stats::local_offset(-1), 0);
    EXPECT_EQ(stats::local_offset(253'402'300'800), 0);
  }
  // Runs after the scoped settings have ended, so that the library does not keep the test's zone
  // for later tests in the process.
  tzset();
}

}  // namespace
}  // namespace tovrel::vault
