/*
 * Drives the nonce store through issue, check and grant with times passed in as numbers, so expiry
 * and clock changes are tested without waiting. The cases share one fixed time, two teams and two
 * key digests. Each test builds its own StoreNonces, because the signing key, the spent table and
 * the clock live in that object and carry over between calls.
 */
#include "relay/device_sign_in/store_nonces.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "relay/device/keys.hpp"

namespace tovrel_relay::server::devices {
namespace {

// Well below 2^32 (4,294,967,296), so expiries near this time fit the nonce format; the last test
// goes to that edge on purpose.
constexpr std::uint64_t kNonceNow = 1'800'000'000;
const ids::TeamId kNonceTeam = *ids::TeamId::parse("t_abcdefgh23");
const ids::TeamId kOtherTeam = *ids::TeamId::parse("t_zzzzzzzz23");

KeyDigest digest(std::string_view seed) { return tovrel::crypto::sha256(tovrel::crypto::view(seed)); }
const KeyDigest kLaptop = digest("laptop");
const KeyDigest kPhone = digest("phone");

// Checks and then grants at one time value. A failed check and a replay both give unauthenticated,
// so tests that must tell them apart call check directly.
RelayStatus spend(StoreNonces& nonces, const std::string& text, const KeyDigest& key, std::uint64_t now,
                  std::size_t table = kSpentStoreNonces) {
  const auto checked = nonces.check(kNonceTeam, text, key, now);
  if (!checked) return tovrel::fail("unauthenticated", "not valid");
  return nonces.grant(*checked, key, now, table, kSpentPerKey);
}

TEST(StoreNonces, AnIssuedNonceIsSpentOnceByItsOwnKeyAndTeamWithinItsLife) {
  StoreNonces nonces;
  const auto nonce = nonces.issue(kNonceTeam, kLaptop, kNonceNow);
  ASSERT_TRUE(nonce);
  // 32 bytes are 256 bits; at six bits a character that takes 42.7, so 43 characters.
  EXPECT_EQ(nonce->size(), 43u);
  EXPECT_FALSE(nonces.check(kNonceTeam, *nonce, kPhone, kNonceNow)) << "another device's challenge";
  EXPECT_FALSE(nonces.check(kOtherTeam, *nonce, kLaptop, kNonceNow)) << "another team's challenge";
  std::string flipped = *nonce;
  // Picks a letter that differs from the present one, so the text really changes.
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(nonces.check(kNonceTeam, flipped, kLaptop, kNonceNow)) << "a changed random part";
  EXPECT_FALSE(nonces.check(kNonceTeam, *nonce + "AAAA", kLaptop, kNonceNow)) << "more than 32 bytes";
  EXPECT_FALSE(nonces.check(kNonceTeam, std::string(47, 'A'), kLaptop, kNonceNow)) << "longer than 46 characters";

  ASSERT_TRUE(spend(nonces, *nonce, kLaptop, kNonceNow + 59));
  EXPECT_EQ(spend(nonces, *nonce, kLaptop, kNonceNow + 59).error().code, "unauthenticated") << "a replay";
  // The wall time steps back from +59 to 0 here while the nonce clock stays, so this nonce's 60 s
  // count from the later clock value.
  const auto late = nonces.issue(kNonceTeam, kLaptop, kNonceNow);
  EXPECT_FALSE(nonces.check(kNonceTeam, *late, kLaptop, kNonceNow + 60)) << "past its life";
}

TEST(StoreNonces, TheNonceClockNeverRunsBack) {
  StoreNonces nonces;
  const auto nonce = nonces.issue(kNonceTeam, kLaptop, kNonceNow);
  ASSERT_TRUE(nonce);
  // The wall clock is set back an hour: the nonce keeps its life on the nonce clock.
  EXPECT_TRUE(nonces.check(kNonceTeam, *nonce, kLaptop, kNonceNow - 3600));
  EXPECT_TRUE(nonces.check(kNonceTeam, *nonce, kLaptop, kNonceNow - 3600 + 59));
  // From the first set-back reading the wall time has now risen 60 s, which ends the life although
  // it still shows less than the time of issue.
  EXPECT_FALSE(nonces.check(kNonceTeam, *nonce, kLaptop, kNonceNow - 3600 + 60));
}

TEST(StoreNonces, SpendingIsBoundedPerKeyAndInAll) {
  StoreNonces nonces;
  // Each round issues a fresh nonce, since a repeated one would fail as a replay before the limit
  // of 30 is reached.
  for (std::size_t i = 0; i < kSpentPerKey; ++i) ASSERT_TRUE(spend(nonces, *nonces.issue(kNonceTeam, kLaptop, kNonceNow), kLaptop, kNonceNow));
  const auto refused = spend(nonces, *nonces.issue(kNonceTeam, kLaptop, kNonceNow), kLaptop, kNonceNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (tovrel::Error{"rate_limited", "This device signed in too often. Try again in a minute."}));
  EXPECT_TRUE(spend(nonces, *nonces.issue(kNonceTeam, kPhone, kNonceNow), kPhone, kNonceNow)) << "another key is not held back";
  // The thirty spent nonces expired at +60, so they no longer count against the laptop.
  EXPECT_TRUE(spend(nonces, *nonces.issue(kNonceTeam, kLaptop, kNonceNow + 60), kLaptop, kNonceNow + 60)) << "a minute later";

  StoreNonces small;
  ASSERT_TRUE(spend(small, *small.issue(kNonceTeam, kLaptop, kNonceNow), kLaptop, kNonceNow, 1));
  // The phone has spent nothing itself; the laptop's one live entry fills the table of 1, hence
  // busy and not rate_limited.
  EXPECT_EQ(spend(small, *small.issue(kNonceTeam, kPhone, kNonceNow), kPhone, kNonceNow, 1).error(),
            (tovrel::Error{"busy", "The sign-in table is full. Try again later."}));
}

TEST(StoreNonces, ClearingForgetsTheKeyAndTheClockStopsAtTheFormatsEnd) {
  StoreNonces nonces;
  const auto nonce = nonces.issue(kNonceTeam, kLaptop, kNonceNow);
  nonces.clear();
  EXPECT_FALSE(nonces.check(kNonceTeam, *nonce, kLaptop, kNonceNow));
  // The expiry is now + 60: 2^32 - 61 gives 2^32 - 1, the largest 32-bit value, and one second
  // later no longer fits.
  EXPECT_TRUE(nonces.issue(kNonceTeam, kLaptop, (std::uint64_t{1} << 32) - 61));
  StoreNonces late;
  EXPECT_EQ(late.issue(kNonceTeam, kLaptop, (std::uint64_t{1} << 32) - 60).error(),
            (tovrel::Error{"relay_error", "The clock is past the nonce format."}));
}

}  // namespace
}  // namespace tovrel_relay::server::devices
