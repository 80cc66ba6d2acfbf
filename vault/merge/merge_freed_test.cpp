// A password merged in from another device's copy, or written out into a copy of this
// vault, leaves no freed block behind that still holds it.
#include <gtest/gtest.h>

#include <optional>

#include "tests/support/freed_marker.hpp"
#include "vault/testing/sync_fixture.hpp"

namespace tovrel::vault {
namespace {

constexpr std::string_view kMarker = "freed-memory-marker-5b0c9e7d-password-value";

ItemDraft with_password(std::string title) {
  ItemDraft d = testing::custom_draft(std::move(title));
  d.fields.push_back(testing::field("password", kMarker, true));
  return d;
}

TEST(MergeFreedMemory, MergingAndWritingCopiesLeaveNoPasswordInFreedMemory) {
  testing::TwoDevices dev;
  ASSERT_TRUE(dev.b().add(with_password("Bank")));
  ASSERT_TRUE(dev.a().add(with_password("Mail")));
  dev.send(dev.a(), "A", dev.b());
  // Concurrent edits of one item: a conflict copy is made from the losing version.
  testing::rename_item(dev.a(), "Mail", "Mail A");
  const std::int64_t id = testing::id_of(dev.b(), "Mail");
  ASSERT_TRUE(dev.b().update(id, static_cast<std::uint64_t>(testing::revision_of(dev.b(), id)), with_password("Mail B")));
  const auto copy_b = dev.push(dev.b(), "B");

  std::size_t hits = 0;
  std::optional<decltype(dev.a().merge_from(copy_b))> merged;
  std::optional<decltype(dev.a().write_sync_copy(dev.dir() / "after.tovrel", "A"))> written;
  {
    const tovrel::testing::FreedMarkerScan scan(kMarker);
    merged.emplace(dev.a().merge_from(copy_b));
    written.emplace(dev.a().write_sync_copy(dev.dir() / "after.tovrel", "A"));
    hits = scan.hits();
  }
  ASSERT_TRUE(*merged) << merged->error();
  ASSERT_TRUE(*written);
  EXPECT_EQ((*merged)->conflicts.size(), 1u);
  EXPECT_EQ(hits, 0u);
}

TEST(MergeFreedMemory, TheScanSeesAStringLeftBehind) {
  const tovrel::testing::FreedMarkerScan scan(kMarker);
  { std::string leak(kMarker); }
  EXPECT_EQ(scan.hits(), 1u);
}

}  // namespace
}  // namespace tovrel::vault
