/*
 * Checks the admission limits, monthly counters and restoring of Accounts, and the mapping between
 * node ids and public host names. Time is passed in as Unix seconds, so minute and month changes
 * are exact and need no clock. Several cases rely on the default BrokerSettings, so changing a
 * default limit there breaks the numbers here.
 */
#include "relay/tunnel_broker/usage.hpp"

#include <gtest/gtest.h>

#include "relay/tunnel_broker/public_names.hpp"

namespace tovrel_relay::server::tunnel {
namespace {

constexpr std::uint64_t kDec31Last = 1798761599;  // 2026-12-31 23:59:59 UTC
const Origin kOwn{Origin::Kind::Own, {}};
const Origin kPublic{Origin::Kind::Public, {}};
const Origin kAcme{Origin::Kind::Acme, {}};
Origin granted(std::string account) { return {Origin::Kind::Granted, std::move(account)}; }

TEST(TunnelUsage, MonthKeysFollowTheUtcCalendar) {
  EXPECT_EQ(month_key(0), 197001u);
  EXPECT_EQ(month_key(kDec31Last), 202612u);
  EXPECT_EQ(month_key(kDec31Last + 1), 202701u);
  // 2000 is a leap year although divisible by 100; without that rule this second would fall in
  // March.
  EXPECT_EQ(month_key(951782400), 200002u);  // 2000-02-29
}

TEST(TunnelUsage, OwnDialsPerMinuteAndOpenStreamsAreBounded) {
  BrokerSettings s;
  Accounts a;
  // Rounded down to the start of a minute, so t + 59 is still in the same minute and t + 60 opens
  // the next.
  const std::uint64_t t = 1'800'000'000 - 1'800'000'000 % 60;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(a.reserve(s, "acc_a", kOwn, t)) << i;
    a.release("acc_a", kOwn);
  }
  EXPECT_FALSE(a.reserve(s, "acc_a", kOwn, t + 59));
  EXPECT_TRUE(a.reserve(s, "acc_a", kOwn, t + 60));
  // The 60 dials of the first minute and the one of the next; the dial refused by the minute limit
  // is not counted.
  EXPECT_EQ(a.find("acc_a")->dials, 61u);

  Accounts open;
  // Raised so that the 65th reserve meets the limit on open streams and not the one on dials per
  // minute.
  s.dials_per_minute = 1000;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(open.reserve(s, "acc_a", kOwn, t));
  EXPECT_FALSE(open.reserve(s, "acc_a", kOwn, t));
  open.release("acc_a", kOwn);
  EXPECT_TRUE(open.reserve(s, "acc_a", kOwn, t));
}

TEST(TunnelUsage, PublicStreamsStopAtTheRelayShareWhileDialsGoOn) {
  BrokerSettings s;
  s.max_streams = 10;
  s.public_share = 50;
  // The public share is 50 percent of 10 streams, so 5. The high account limit and the five
  // different accounts leave the relay-wide share as the limit that refuses the sixth.
  s.public_streams_per_account = 100;
  Accounts a;
  const std::uint64_t t = 1'800'000'000;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.reserve(s, "acc_" + std::to_string(i), kPublic, t));
  EXPECT_FALSE(a.reserve(s, "acc_x", kPublic, t));
  EXPECT_TRUE(a.reserve(s, "acc_x", kOwn, t));
  // A fifth ACME stream of one account is refused even with room relay-wide.
  BrokerSettings wide;
  Accounts acme;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(acme.reserve(wide, "acc_a", kAcme, t));
  EXPECT_FALSE(acme.reserve(wide, "acc_a", kAcme, t));
}

TEST(TunnelUsage, GrantedStreamsCountUnderTheOwnerAndTheGrantee) {
  BrokerSettings s;
  Accounts a;
  const std::uint64_t t = 1'800'000'000;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(a.reserve(s, "acc_owner", granted("acc_g"), t));
  EXPECT_FALSE(a.reserve(s, "acc_owner", granted("acc_g"), t));
  a.count_open("acc_owner", granted("acc_g"), 10, t);
  a.count("acc_owner", granted("acc_g"), 5, t);
  const auto rows = a.usage_all(t);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, "acc_owner");
  EXPECT_EQ(rows[0].second.bytes, 15u);
  EXPECT_EQ(rows[1].first, "acc_owner/dial/acc_g");
  // 10 + 5 bytes, 16 admitted dials plus the refused one, which was counted before the open limit
  // turned it down, one stream from count_open, and 16 still open.
  EXPECT_EQ(rows[1].second, (Usage{15, 17, 1, 16, 202701}));
}

TEST(TunnelUsage, ANewMonthClearsCountersButKeepsOpenStreams) {
  BrokerSettings s;
  Accounts a;
  ASSERT_TRUE(a.reserve(s, "acc_o", granted("acc_busy"), kDec31Last));
  ASSERT_TRUE(a.reserve(s, "acc_o", granted("acc_idle"), kDec31Last));
  a.release("acc_o", granted("acc_idle"));
  a.count("acc_o", kOwn, 100, kDec31Last);
  const auto rows = a.usage_all(kDec31Last + 1);
  // acc_idle had no open stream and is dropped; acc_busy stays as a grantee, but with its month at
  // zero it gets no row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, (Usage{0, 0, 0, 1, 202701}));
  EXPECT_EQ(a.find("acc_o")->grantees.size(), 1u);
  EXPECT_EQ(a.find("acc_o")->open_granted, 1u);
}

TEST(TunnelUsage, RestoreRaisesToStoredRowsOfTheCurrentMonthOnly) {
  Accounts a;
  const std::uint64_t t = kDec31Last;
  a.count("acc_o", kOwn, 50, t);
  a.restore("acc_o", {40, 3, 2, 0, 202612}, t);
  a.restore("acc_o/dial/acc_g", {7, 1, 1, 0, 202612}, t);
  a.restore("acc_o/dial/acc_h", {8, 1, 1, 0, 202612}, t);
  a.restore("acc_o/ingress", {9, 0, 4, 0, 202611}, t);
  const Account* o = a.find("acc_o");
  ASSERT_NE(o, nullptr);
  // The live 50 exceeds the stored 40 and stays, while the dials rise from 0 to 3.
  EXPECT_EQ(o->bytes, 50u);
  EXPECT_EQ(o->dials, 3u);
  // 7 + 8, summed from the two grantee rows.
  EXPECT_EQ(o->granted_bytes, 15u);
  // The ingress row is of 202611, not the current 202612, and is ignored.
  EXPECT_EQ(o->public_bytes, 0u);
  // Forgetting a grantee removes its entry under the owner acc_o too.
  a.forget("acc_g");
  EXPECT_EQ(a.find("acc_o")->grantees.count("acc_g"), 0u);
}

TEST(TunnelPublicNames, NodeIdsAndNamesInTheZone) {
  const std::string id = node_id_of("acc_aaaaaaaaaa", "dev_bbbbbbbbbb");
  EXPECT_TRUE(valid_node_id(id));
  EXPECT_EQ(id, node_id_of("acc_aaaaaaaaaa", "dev_bbbbbbbbbb"));
  EXPECT_NE(id, node_id_of("acc_aaaaaaaaaa", "dev_cccccccccc"));
  // The "node_" prefix is dropped and the zone lowered; the cases below go the opposite way.
  EXPECT_EQ(public_name("node_abcdefgh23", "Node.Example"), "abcdefgh23.node.example");
  struct Case {
    std::string_view host;
    std::optional<std::string> node;
  };
  const std::vector<Case> cases = {
      {"ABCDEFGH23.NODE.EXAMPLE", "node_abcdefgh23"},
      {"abcdefgh21.node.example", std::nullopt},   // the digit 1 is not base32
      {"abcdefgh2.node.example", std::nullopt},    // nine characters
      {"node_abcde.node.example", std::nullopt},   // the id would be too long
      {"abcdefgh23.other.example", std::nullopt},
      {"abcdefgh23", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(node_of_public_name(c.host, "node.example"), c.node) << c.host;
  EXPECT_EQ(normal_zone("Node.Example.."), "node.example");
}

}  // namespace
}  // namespace tovrel_relay::server::tunnel
