/*
 * Checks how the worker's list becomes rows, when a new list counts as changed, and which
 * environments result. The builders make the worker's values, `rows_of` passes them through the
 * real conversion, and the tests compare the outcome with whole expected lists. Rows are thus
 * never written by hand, so the comparison and the conversion are tested against each other.
 */
#include "desktop/ui/bouncer_pages/remote_feeds.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovrel::desktop::remote_feeds {
namespace {

using questions::feed_reader::FeedStatus;
using ui::bouncer::DeviceScope;
using vault::trusted_device::TrustedDevice;
using vault::trusted_device::TrustedDeviceKind;

Feed feed_of(std::string name, std::uint64_t generated_at) {
  Feed f;
  f.mac = {"", std::move(name)};
  f.seq = 1;
  f.generated_at = generated_at;
  return f;
}

// `feed` and `status` are separate: the first is what is held, the second how the newest attempt
// went. With the default status, a computer whose `feed` is `Unreadable` still gets a row without
// a `problem`.
OtherMac mac(std::string uuid, std::string name, std::uint64_t at, questions::feed_reader::MacFeed feed,
             FeedStatus status = FeedStatus::Fine) {
  return OtherMac{7, at, std::move(uuid), std::move(name), std::move(feed), status};
}

TrustedDevice trusted(std::string uuid, std::string name, TrustedDeviceKind kind = TrustedDeviceKind::Mac) {
  TrustedDevice d;
  d.uuid = std::move(uuid);
  d.name = std::move(name);
  d.kind = kind;
  return d;
}

// `macs` must not be empty: nothing compared with nothing is no change, and the empty optional
// would then be dereferenced.
std::vector<RemoteMac> rows_of(const std::vector<OtherMac>& macs) { return *changed_rows({}, macs); }

// Each case edits a fresh copy of the base list in one way, so a failure points to the one field
// that the comparison missed or wrongly counted. The base has one computer with a feed and one
// without, to cover both sides of the variant.
TEST(RemoteFeeds, ChangedRowsAnswerNoneOnlyForTheSameMacsInTheSameOrder) {
  const std::vector<OtherMac> base = {mac("a", "Studio", 100, feed_of("Studio", 90)),
                                      mac("b", "Laptop", 200, FeedStatus::Unreadable)};
  struct Case {
    const char* what;
    std::function<void(std::vector<OtherMac>&)> change;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, false},
      {"a name", [](auto& m) { m[0].name = "Studio Mac"; }, true},
      {"a number", [](auto& m) { m[1].at = 201; }, true},
      {"the feed", [](auto& m) { m[0].feed = feed_of("Studio", 91); }, true},
      {"the reason for no feed", [](auto& m) { m[1].feed = FeedStatus::Malformed; }, true},
      {"a feed for no feed", [](auto& m) { m[1].feed = feed_of("Laptop", 5); }, true},
      {"the newest attempt's outcome", [](auto& m) { m[0].status = FeedStatus::Malformed; }, true},
      {"the order", [](auto& m) { std::swap(m[0], m[1]); }, true},
      {"one Mac fewer", [](auto& m) { m.pop_back(); }, true},
      {"the relay device id only", [](auto& m) { m[0].device_id = 99; }, false},
  };
  const auto rows = rows_of(base);
  for (const auto& c : cases) {
    auto next = base;
    c.change(next);
    const auto got = changed_rows(rows, next);
    EXPECT_EQ(got.has_value(), c.changed) << c.what;
    if (got) {
      // One changed computer still yields the full list; a caller replaces its rows and does not
      // merge them.
      EXPECT_EQ(*got, rows_of(next)) << c.what << ": the new rows are the whole new list";
    }
  }
  EXPECT_FALSE(changed_rows({}, {}));
  EXPECT_EQ(changed_rows(rows, {}), std::vector<RemoteMac>{}) << "all Macs gone is a change";
}

// The first computer has a feed and a failed newest attempt, so its row carries both. The other
// two have no feed, and their reason sits in `feed` while `problem` stays empty.
TEST(RemoteFeeds, RowsKeepTheFeedOrWhyThereIsNone) {
  const auto rows = rows_of({mac("a", "A", 1, feed_of("A", 1), FeedStatus::Unreadable),
                             mac("b", "B", 2, FeedStatus::Unreadable), mac("c", "C", 3, FeedStatus::Malformed)});
  ASSERT_TRUE(rows[0].readable());
  EXPECT_EQ(rows[0].problem, FeedProblem::SyncFirst) << "a newer feed failed; the older one stays";
  EXPECT_EQ(std::get<NoFeed>(rows[1].feed), NoFeed::SyncFirst);
  EXPECT_EQ(std::get<NoFeed>(rows[2].feed), NoFeed::UpdateFirst);
  EXPECT_FALSE(rows[1].problem);
}

TEST(RemoteFeeds, EnvironmentsListThisMacTheFeedsThenMacsKnownOnlyToTheVault) {
  const auto rows = rows_of({mac("f1", "  zeta  ", 100, feed_of("Zeta", 90)), mac("f2", "", 200, FeedStatus::Unreadable),
                             mac("f3", "Old", 300, FeedStatus::Malformed), mac("me", "Me too", 1, feed_of("Me", 1))});
  // "f1" is also in the feeds and must not appear twice, "me" is left out in both sources, and the
  // phone and the watch are not computers. That leaves "t1" and "t2" to come from the vault alone.
  const std::vector<TrustedDevice> devices = {trusted("t1", "Basement Mac"), trusted("f1", "Zeta"),
                                              trusted("p1", "Phone", TrustedDeviceKind::Iphone),
                                              trusted("w1", "Watch", TrustedDeviceKind::Watch), trusted("me", "Me"),
                                              trusted("t2", "")};
  const auto envs = environments(" ", {"me"}, devices, rows);
  struct Row {
    std::string name;
    std::optional<std::string> id;
    std::optional<std::uint64_t> number;
    std::optional<std::string> note;
    bool known_only;
  };
  std::vector<Row> got;
  for (const auto& e : envs) {
    // This computer has no device id, so an empty optional marks its row.
    got.push_back({e.name, e.scope == DeviceScope::this_mac() ? std::nullopt : std::optional(e.scope.id), e.last_report,
                   e.hint, e.unreadable});
  }
  // The four readable rows come first, then the two known only to the vault, each group by name
  // without case after this computer. A computer without a feed still counts as readable and
  // carries a hint. "zeta" shows 90, when its feed was made, not 100, when it was read.
  const std::vector<Row> want = {
      {"This computer", std::nullopt, std::nullopt, std::nullopt, false},
      {"Another computer", "f2", 200, "Sync this vault to see the agents of Another computer.", false},
      {"Old", "f3", 300, "Update Tovrel to see the agents of Old.", false},
      {"zeta", "f1", 90, std::nullopt, false},
      {"Another computer", "t2", std::nullopt, std::nullopt, true},
      {"Basement Mac", "t1", std::nullopt, std::nullopt, true},
  };
  // Stops the test on a length mismatch, since the loop below indexes `got` by the size of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_EQ(got[i].number, want[i].number) << i;
    EXPECT_EQ(got[i].note, want[i].note) << i;
    EXPECT_EQ(got[i].known_only, want[i].known_only) << i;
  }
  // With no other source, the list still holds this computer, its name trimmed.
  EXPECT_EQ(environments("  Ada's Mac ", {}, {}, {}).front().name, "Ada's Mac");
}

}  // namespace
}  // namespace tovrel::desktop::remote_feeds
