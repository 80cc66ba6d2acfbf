/*
 * Checks the ranking of labels, the grouping and order of action lines, and the uuid form. Lists
 * are compared whole, so their order counts too.
 */
#include "vault/records_usage/overview.hpp"

#include <gtest/gtest.h>

namespace tovrel::vault::overview {
namespace {

// Sets just the four members that actions_by_use reads.
usage::ItemUse use(std::int64_t at, ActionKind kind, usage::UseOutcome outcome, std::string label) {
  usage::ItemUse u;
  u.at = at;
  u.action_kind = kind;
  u.outcome = outcome;
  u.project_label = std::move(label);
  return u;
}

TEST(Overview, ProjectsByFrequencyThenByteOrder) {
  // "a" and "b" both occur twice, so byte order puts "a" first although "b" leads the input; the
  // empty label vanishes.
  std::vector<std::string> labels = {"b", "a", "b", "", "a", "c"};
  EXPECT_EQ(projects_by_use(labels), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(projects_by_use(std::vector<std::string>{}).empty());
}

TEST(Overview, ActionsCountFromSinceAndSortTiesByLaterKind) {
  using usage::UseOutcome;
  // Change, Delete and Read each have one allowed use from 100 on. Change leads with two that were
  // not allowed, as Denied and TimedOut both count there; Delete and Read tie on both counts, so
  // the later kind goes first.
  std::vector<usage::ItemUse> uses = {
      use(100, ActionKind::Read, UseOutcome::Allowed, "shop"),
      use(99, ActionKind::Deploy, UseOutcome::Allowed, "early"),  // a second before `since`
      use(100, ActionKind::Delete, UseOutcome::Allowed, "shop"),
      use(150, ActionKind::Change, UseOutcome::Denied, "web"),
      use(151, ActionKind::Change, UseOutcome::TimedOut, ""),
      use(152, ActionKind::Change, UseOutcome::Allowed, "web"),
  };
  auto lines = actions_by_use(uses, 100);
  EXPECT_EQ(lines, (std::vector<ActionUse>{
                       {ActionKind::Change, 1, 2, {"web"}},
                       {ActionKind::Delete, 1, 0, {"shop"}},
                       {ActionKind::Read, 1, 0, {"shop"}},
                   }));
  EXPECT_TRUE(actions_by_use({}, 0).empty());
}

TEST(Overview, ItemUuidShape) {
  EXPECT_TRUE(valid_item_uuid("0123456789abcdef0123456789abcdef"));
  // In order: upper case, one character short, one too many, hyphenated, empty.
  for (std::string_view bad : {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde",
                               "0123456789abcdef0123456789abcdef0", "01234567-89ab-cdef-0123-456789abcdef", ""}) {
    EXPECT_FALSE(valid_item_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovrel::vault::overview
