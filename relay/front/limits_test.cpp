/*
 * Exercises the minute counter, the daily allowance with its tickets, and the signed prefix, with
 * times passed in as plain numbers instead of read from a clock. Whether a ticket is committed,
 * moved or dropped decides what the next reserve returns, so the scopes and the order of
 * statements in these tests matter.
 */
#include "relay/front/limits.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"

namespace tovrel_relay::server::connect {
namespace {

// The first second of a UTC day, which also starts a minute, so the offsets added below read
// directly as seconds into the day.
constexpr std::uint64_t kDay = 20'000ULL * 86400;

TEST(RequestRate, CountsTheCalendarMinute) {
  RequestRate rate;
  const std::uint64_t minute = kDay + 120;
  // Fills the limit exactly: the thousandth request still passes, and the next one is refused.
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(rate.take(1000, minute + 10).refused);
  const auto refused = rate.take(1000, minute + 59);
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(refused.retry_after, 1u);
  // Still the same minute, so the full count holds and the wait is 60 - 10 = 50 seconds.
  EXPECT_EQ(rate.take(1000, minute + 10).retry_after, 50u);
  EXPECT_FALSE(rate.take(1000, minute + 60).refused);
  // A limit of 0 refuses even in a minute that has room under other limits.
  EXPECT_TRUE(rate.take(0, minute + 60).refused);
}

TEST(PrefixLimiter, EachNetworkGetsItsShareOfTheDailyCap) {
  PrefixLimiter limiter;
  std::vector<PrefixTicket> kept;
  for (int i = 0; i < 3; ++i) {
    auto ticket = limiter.reserve("198.51.100.0/24", 30, kDay);
    ASSERT_TRUE(ticket) << ticket.error().message;
    // The committed mark travels with the move into the vector, so neither the emptied ticket nor
    // the kept one returns a slot.
    ticket->commit();
    kept.push_back(std::move(*ticket));
  }
  // Cap 30 allows 30 / 10 = 3 teams. The spaces are trimmed before hashing, so this counts as the
  // same network's fourth.
  auto fourth = limiter.reserve(" 198.51.100.0/24 ", 30, kDay + 5);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().code, "rate_limited");
  EXPECT_EQ(fourth.error().message, "This network made its new teams for today. Try again tomorrow.");
  EXPECT_TRUE(limiter.reserve("198.51.100.0/24", 30, kDay + 86400)) << "a new day, a new allowance";

  // Pairs of daily cap and expected allowance: 19 / 10 rounds down to 1, 20 gives 2, and 1000
  // would give 100 but is held at 5.
  const std::pair<std::uint64_t, int> caps[] = {{0, 1}, {9, 1}, {19, 1}, {20, 2}, {50, 5}, {1000, 5}};
  for (const auto& [cap, allowed] : caps) {
    PrefixLimiter fresh;
    std::vector<PrefixTicket> tickets;
    for (int i = 0; i < allowed; ++i) {
      auto ticket = fresh.reserve("p", cap, kDay);
      ASSERT_TRUE(ticket) << cap;
      ticket->commit();
      tickets.push_back(std::move(*ticket));
    }
    EXPECT_FALSE(fresh.reserve("p", cap, kDay)) << cap;
  }
}

TEST(PrefixLimiter, AFailedCreationGivesItsSlotBackTheSameDayOnly) {
  PrefixLimiter limiter;
  { auto dropped = limiter.reserve("net", 0, kDay); ASSERT_TRUE(dropped); }
  // Cap 0 still allows one team, so this succeeds only if the ticket dropped above gave its slot
  // back.
  auto again = limiter.reserve("net", 0, kDay);
  ASSERT_TRUE(again) << "the dropped ticket returned its slot";
  again->commit();
  EXPECT_FALSE(limiter.reserve("net", 0, kDay));

  // The optional lets the test choose the moment at which the first day's ticket is destroyed.
  std::optional<PrefixTicket> late;
  { auto t = limiter.reserve("other", 0, kDay); ASSERT_TRUE(t); late.emplace(std::move(*t)); }
  auto tomorrow = limiter.reserve("other", 0, kDay + 86400);
  ASSERT_TRUE(tomorrow);
  tomorrow->commit();
  late.reset();  // dropped after the day rolled over: changes nothing
  // Had the late ticket lowered the new day's count, this reservation would pass.
  EXPECT_FALSE(limiter.reserve("other", 0, kDay + 86400));
}

TEST(PrefixLimiter, EmptyAndOverlongPrefixesShareTheUnknownAllowance) {
  PrefixLimiter limiter;
  auto empty = limiter.reserve("   ", 0, kDay);
  ASSERT_TRUE(empty);
  empty->commit();
  // At 65 characters the prefix is one over the limit and falls into the allowance that the blank
  // one used up; 64 characters below still count as a network of their own.
  EXPECT_FALSE(limiter.reserve(std::string(65, 'a'), 0, kDay));
  EXPECT_FALSE(limiter.reserve("unknown", 0, kDay));
  auto longest = limiter.reserve(std::string(64, 'a'), 0, kDay);
  ASSERT_TRUE(longest);
  longest->commit();
}

TEST(VerifiedPrefix, OnlyTheEdgeProxysMacOfTheExactPrefixVerifies) {
  const std::string secret_text = "edge secret of this relay";
  const auto secret = tovrel::crypto::view(secret_text);
  const std::string prefix = "198.51.100.0/24";
  const std::string mac = prefix_mac(secret, prefix);
  ASSERT_EQ(mac.size(), 64u);
  std::string upper = mac;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(verified_prefix(secret, prefix, mac), prefix);
  EXPECT_EQ(verified_prefix(secret, prefix, " " + upper + " "), prefix);
  EXPECT_EQ(verified_prefix(secret, prefix + " ", mac), std::nullopt) << "the prefix is signed as received";
  EXPECT_EQ(verified_prefix(secret, prefix, mac.substr(1)), std::nullopt);
  EXPECT_EQ(verified_prefix(secret, prefix, mac + "0"), std::nullopt);
  // The length is right at 64, so it is the hex decoding that refuses this one.
  EXPECT_EQ(verified_prefix(secret, prefix, "zz" + mac.substr(2)), std::nullopt);
  EXPECT_EQ(verified_prefix(tovrel::crypto::view("another secret"), prefix, mac), std::nullopt);
  EXPECT_EQ(verified_prefix(secret, std::nullopt, mac), std::nullopt);
  EXPECT_EQ(verified_prefix(secret, prefix, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tovrel_relay::server::connect
