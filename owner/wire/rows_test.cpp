/*
 * Pins the computed values at their boundaries, the exact JSON text the writers produce, and what
 * the readers accept or refuse. Writers are compared as whole strings, so reordering or renaming a
 * member fails here.
 */
#include "owner/wire/rows.hpp"

#include <gtest/gtest.h>

namespace tovrel::owner::wire {
namespace {

// A last use at 7,408,000 is idle for exactly the limit and still learning, while one second
// earlier is expired. The final case is blocked, long idle and unapproved at once, showing that
// the block wins.
TEST(OwnerRows, PatternStateFollowsBlockExpiryAndApprovals) {
  constexpr std::uint64_t now = 10'000'000;
  struct Case {
    bool blocked;
    std::uint32_t approvals;
    std::uint64_t last_used_at;
    const char* state;
  } cases[] = {
      {true, 5, now, "blocked"},
      {false, 2, now - kPatternExpirySeconds, "learning (2 approvals)"},
      {false, 2, now - kPatternExpirySeconds - 1, "expired"},
      {false, 3, now, "active"},
      {false, 0, now + 500, "learning (0 approvals)"},
      {true, 0, 0, "blocked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pattern_state(c.blocked, c.approvals, c.last_used_at, now), c.state) << c.last_used_at;
  }
}

TEST(OwnerRows, ProducerValuesAtTheirEdges) {
  EXPECT_TRUE(token_expired(1000, 1000));
  EXPECT_FALSE(token_expired(1000, 999));
  // A clock of -5 is treated as 0, which is before 1 but not before 0.
  EXPECT_FALSE(token_expired(1, -5));
  EXPECT_TRUE(token_expired(0, -5));
  EXPECT_EQ(item_name_or_id(std::nullopt, 42), "Item 42");
  EXPECT_EQ(item_name_or_id("GitHub", 42), "GitHub");
}

TEST(OwnerRows, AbsentOptionalMembersAreWrittenAsNull) {
  EXPECT_EQ(write_record(RuleView{}), R"({"allow":[],"forbid":[],"expires_at":null,"max_runs_per_hour":null,"instruction":""})");
  EXPECT_EQ(write_record(GrantRow{42, item_name_or_id(std::nullopt, 42), std::nullopt, GrantMode::Ask, {}}),
            R"({"item_id":42,"item_name":"Item 42","folder":null,"mode":"ask","rule":{"allow":[],"forbid":[],)"
            R"("expires_at":null,"max_runs_per_hour":null,"instruction":""}})");
  // The second argument selects the indented form.
  EXPECT_EQ(write_record(DetailView{"Password", std::nullopt, true}, true),
            "{\n  \"label\": \"Password\",\n  \"value\": null,\n  \"hidden\": true\n}");
}

TEST(OwnerRows, ReadersRefuseWrongTypesAndRepeatsAndSkipUnknownMembers) {
  // The extra "note" member must not stop the read.
  const json::Json ok = json::Json::parse(R"({"item_id":1,"item_name":"a","operation":"read","note":[1]})");
  EXPECT_TRUE(read_operation_row(ok));
  const char* refused[] = {
      R"({"item_id":-1,"item_name":"a","operation":"read"})",
      R"({"item_id":1.5,"item_name":"a","operation":"read"})",
      R"({"item_id":1,"item_name":7,"operation":"read"})",
      R"({"item_id":1,"item_name":"a"})",
      R"({"item_id":1,"item_name":null,"operation":"read"})",
  };
  for (const char* text : refused) EXPECT_FALSE(read_operation_row(json::Json::parse(text))) << text;
  // Repeats have to be marked during parsing, because an ordinary parsed object keeps one value
  // per name.
  auto twice = json::parse_marking_repeats(R"({"item_id":1,"item_id":2,"item_name":"a","operation":"read"})");
  ASSERT_TRUE(twice);
  EXPECT_FALSE(read_operation_row(*twice));
  EXPECT_FALSE(read_grant_row(json::Json::parse(
      R"({"item_id":1,"item_name":"a","folder":null,"mode":"always","rule":{"allow":[],"forbid":[],"instruction":""}})")));
}

}  // namespace
}  // namespace tovrel::owner::wire
