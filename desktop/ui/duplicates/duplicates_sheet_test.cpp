/*
 * Checks the sheet's helpers that need neither a vault nor a window: the picker's labels, the
 * row's summary and the choice of groups for merging all.
 */
#include "desktop/ui/duplicates/duplicates_sheet.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::duplicates {
namespace {

vault::dedup::DuplicateMember member(std::int64_t id, std::string title, vault::CredentialKind kind = vault::CredentialKind::Login) {
  vault::dedup::DuplicateMember m;
  m.id = id;
  m.title = std::move(title);
  m.kind = kind;
  return m;
}

TEST(DuplicatesSheet, KeepOptionsNumberTitlesThatRepeatByTheirPlaceInTheGroup) {
  DuplicateGroup g;
  g.members = {member(4, "Mail"), member(9, "Work mail"), member(12, "Mail")};
  // The candidates stand in another order than the members: 12 comes first here but is the third
  // member, hence the 3 in its label.
  g.keepable = {12, 4, 9, 77};  // 77 is no member
  const std::vector<std::pair<std::int64_t, std::string>> want{{12, "Mail (3)"}, {4, "Mail (1)"}, {9, "Work mail"}};
  EXPECT_EQ(keep_options(g), want);
}

TEST(DuplicatesSheet, TheSummaryNamesTheKindAndWhatDiffersButTheTitle) {
  DuplicateGroup same;
  // The members have different kinds, which shows that the summary takes the kind of the first
  // one.
  same.members = {member(1, "A", vault::CredentialKind::ApiKey), member(2, "B")};
  same.identical = true;
  EXPECT_EQ(summary(same), "API key · Same values");
  DuplicateGroup differs = same;
  differs.identical = false;
  differs.labels = {"Password", "Notes", "Title"};
  EXPECT_EQ(summary(differs), "API key · Differs: Password, Notes");
}

TEST(DuplicatesSheet, MergeAllIdenticalTakesOnlyIdenticalMergeableGroups) {
  DuplicateGroup a, b, c;
  a.identical = true, a.mergeable = true;
  b.identical = true, b.mergeable = false;
  c.identical = false, c.mergeable = true;
  const std::vector<DuplicateGroup> groups{a, b, c};
  const auto picked = merge_identical(groups);
  ASSERT_EQ(picked.size(), 1u);
  // Compares addresses: the result points into the vector passed in, so that vector must outlive
  // it.
  EXPECT_EQ(picked.front(), &groups[0]);
}

}  // namespace
}  // namespace tovrel::desktop::ui::duplicates
