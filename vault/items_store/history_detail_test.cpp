/*
 * Checks the parts of item history that need no database: edit tokens, event kind texts and the
 * uuid test behind conflict markers. Expected strings are spelled out because they are the stored
 * form, so a failure here can mean that existing rows would no longer read back.
 */
#include <gtest/gtest.h>

#include "vault/items_store/history.hpp"
#include "vault/merge/merge_origin.hpp"
#include "vault/merge/sync_schema.hpp"

namespace tovrel::vault {
namespace {

TEST(EditDetail, JoinsTokensInChangeOrder) {
  std::vector<EditChange> changes = {EditChange::title(), EditChange::notes(), EditChange::secret("password"),
                                     EditChange::field("url"), EditChange::tags()};
  EXPECT_EQ(EditChange::detail(changes), "title,notes,secret:password,field:url,tags");
  EXPECT_EQ(EditChange::detail({}), "");
}

TEST(EditDetail, ParseSkipsUnknownPiecesAndKeepsEmptyNames) {
  auto parsed = EditChange::parse_detail("title,secret:password,bogus,field:");
  // "bogus" disappears without ending the parse, so the piece after it is still read.
  EXPECT_EQ(parsed, (std::vector<EditChange>{EditChange::title(), EditChange::secret("password"), EditChange::field("")}));
  EXPECT_TRUE(EditChange::parse_detail("").empty());
  EXPECT_TRUE(EditChange::parse_detail("Title,TAGS").empty());
}

TEST(EventKinds, EveryKindRoundTripsAndOthersAreRefused) {
  // The loop ends at Moved, the last enumerator; a kind added after it is covered only if this
  // bound moves too.
  for (int i = 0; i <= static_cast<int>(ItemEventKind::Moved); ++i) {
    auto kind = static_cast<ItemEventKind>(i);
    EXPECT_EQ(parse_event_kind(event_kind_text(kind)), kind);
  }
  EXPECT_EQ(event_kind_text(ItemEventKind::VariableRemoved), "variable_removed");
  EXPECT_EQ(event_kind_text(ItemEventKind::Moved), "moved");
  EXPECT_FALSE(parse_event_kind("Created"));
  EXPECT_FALSE(parse_event_kind(""));
}

TEST(ConflictOrigin, OnlyTheDerivedEventUuidVerifies) {
  const std::string item = "0123456789abcdef0123456789abcdef";
  const std::string other = "fedcba9876543210fedcba9876543210";
  const std::string marker = std::string(history::kConflictOriginPrefix) + other;
  const std::string event = merge::derived_uuid("conflict-origin-v1", item, other);
  EXPECT_EQ(event.size(), 32u);
  EXPECT_TRUE(merge::verified_conflict_origin(item, marker, event));
  // The derivation depends on argument order: the same two uuids swapped give an event uuid that
  // does not verify.
  EXPECT_FALSE(merge::verified_conflict_origin(item, marker, merge::derived_uuid("conflict-origin-v1", other, item)));
  // One extra character after the origin uuid is enough to fail the check.
  EXPECT_FALSE(merge::verified_conflict_origin(item, marker + "0", event));
  // A marker naming the item itself is not a conflict copy.
  const std::string self = std::string(history::kConflictOriginPrefix) + item;
  EXPECT_FALSE(merge::verified_conflict_origin(item, self, merge::derived_uuid("conflict-origin-v1", item, item)));
}

}  // namespace
}  // namespace tovrel::vault
