/*
 * Checks the order in which a copy to keep is picked, the reading and pruning of the sheet's state
 * against a real session, and what is left when the session has no vault. The first part works on
 * hand-made groups and needs no vault.
 */
#include "desktop/ui/duplicates/duplicate_sets.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/testing/session_fixture.hpp"

namespace tovrel::desktop::ui::duplicates {
namespace {

using vault::CredentialKind;
using vault::testing::field;

// Members differ only in their id, since chosen_of looks at nothing else in them. The first id
// given becomes the group's key.
DuplicateGroup group(std::vector<std::int64_t> members, std::vector<std::int64_t> keepable, std::int64_t suggested) {
  DuplicateGroup g;
  for (auto id : members) g.members.push_back(vault::dedup::DuplicateMember{std::nullopt, "t", id, 1, false, {}});
  g.keepable = std::move(keepable);
  g.suggested = suggested;
  return g;
}

TEST(DuplicateChoice, ChosenThenSuggestedThenFirstCandidate) {
  State s;
  const auto g = group({5, 6, 7}, {6, 7}, 7);
  EXPECT_EQ(s.chosen_of(g), 7);
  // The key is 5, the first member, although 5 itself is not among the copies that can be kept.
  s.chosen[5] = 6;
  EXPECT_EQ(s.chosen_of(g), 6);
  s.chosen[5] = 5;  // not a candidate: the first candidate
  EXPECT_EQ(s.chosen_of(g), 6);
  EXPECT_EQ(s.chosen_of(group({5, 6}, {6}, 5)), 6) << "a suggestion that cannot be kept gives the first candidate";
  EXPECT_FALSE(s.chosen_of(group({5, 6}, {}, 5)));
}

class DuplicateSetsTest : public testing::SessionSuite {};

// Two items with equal fields form the one group. Both planted choices must go: one names an id
// that is no candidate, the other a key that no group has.
TEST_F(DuplicateSetsTest, RefreshReadsTheGroupsAndForgetsChoicesThatNoLongerFit) {
  auto same = [] {
    std::vector<vault::Field> f;
    f.push_back(field("username", "ann", false));
    f.push_back(field("password", "pw-1"));
    f.push_back(field("website", "https://example.com", false));
    return f;
  };
  const auto a = add("Example", CredentialKind::Login, std::nullopt, same());
  const auto b = add("Example", CredentialKind::Login, std::nullopt, same());
  EXPECT_TRUE(any(session()));

  State s;
  s.chosen[static_cast<std::int64_t>(a)] = 424242;  // no longer a candidate
  s.chosen[999] = static_cast<std::int64_t>(a);     // no group of that key
  s.refresh(session());
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.epoch, session().epoch());
  ASSERT_EQ(s.groups.size(), 1u);
  EXPECT_TRUE(s.chosen.empty());
  EXPECT_TRUE(s.chosen_of(s.groups[0]));

  ListCache cache;
  const auto& sets = cache.groups(session(), 1);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0], (std::vector<std::uint64_t>{a, b}));
  // Archiving changes the vault but not the key, so the one set still returned can only come from
  // the cache.
  on_vault([&](vault::Vault& v) { ASSERT_TRUE(v.set_archived(static_cast<std::int64_t>(b), true)); });
  EXPECT_EQ(cache.groups(session(), 1).size(), 1u) << "the same key reuses the sets";
  EXPECT_EQ(cache.key(), 1u);
}

// A default session gives no vault to read from. Its epoch is none as well, and the planted choice
// is dropped because no group is left to match it.
TEST(DuplicateSetsLocked, ReadsFailQuietly) {
  owner::owner_store::OwnerSession none;
  State s;
  s.chosen[1] = 1;
  s.refresh(none);
  EXPECT_EQ(s.error, "Tovrel could not read the vault.");
  EXPECT_TRUE(s.groups.empty());
  EXPECT_TRUE(s.chosen.empty());
  EXPECT_FALSE(s.epoch);
  EXPECT_FALSE(any(none));
  ListCache cache;
  EXPECT_TRUE(cache.groups(none, 3).empty());
}

}  // namespace
}  // namespace tovrel::desktop::ui::duplicates
