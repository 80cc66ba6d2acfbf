/*
 * Drives a nonce cache through a clock held in the fixture, so that expiry is tested without
 * waiting. The tests fix two rules, both counted per device: how long a nonce is refused, and how
 * many nonces a device may hold.
 */
#include "companion/limits.hpp"

#include <gtest/gtest.h>

namespace tovrel::companion::limits {
namespace {

using namespace std::chrono_literals;

class NonceCacheTest : public ::testing::Test {
 protected:
  NonceCache::Clock::time_point now_{};
  // The lambda reads now_ at each call, so adding to now_ moves the cache's time.
  NonceCache cache_{[this] { return now_; }};

  static Nonce nonce(std::uint32_t n) {
    Nonce out{};
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
  }
};

TEST_F(NonceCacheTest, ANonceIsRefusedAgainForFiveMinutes) {
  EXPECT_FALSE(cache_.seen("phone", nonce(1)));
  EXPECT_TRUE(cache_.insert("phone", nonce(1)));
  EXPECT_FALSE(cache_.insert("phone", nonce(1)));
  EXPECT_TRUE(cache_.seen("phone", nonce(1)));
  EXPECT_FALSE(cache_.seen("other", nonce(1)));
  EXPECT_TRUE(cache_.insert("other", nonce(1)));

  now_ += 299s;
  EXPECT_TRUE(cache_.seen("phone", nonce(1)));
  EXPECT_FALSE(cache_.insert("phone", nonce(1)));
  // Exactly 300 s after the first insert the nonce is free again; the refused insert at 299 s did
  // not extend its life.
  now_ += 1s;
  EXPECT_FALSE(cache_.seen("phone", nonce(1)));
  EXPECT_TRUE(cache_.insert("phone", nonce(1)));
}

TEST_F(NonceCacheTest, EachDeviceHoldsAtMost4096NoncesAtATime) {
  for (std::uint32_t n = 0; n < kMaxNoncesPerDevice; ++n) ASSERT_TRUE(cache_.insert("phone", nonce(n)));
  EXPECT_FALSE(cache_.insert("phone", nonce(5000)));
  EXPECT_FALSE(cache_.seen("phone", nonce(5000)));
  EXPECT_TRUE(cache_.insert("other", nonce(5000)));
  // Once the old ones expire the device has room again.
  now_ += 300s;
  EXPECT_TRUE(cache_.insert("phone", nonce(5000)));
  EXPECT_FALSE(cache_.seen("phone", nonce(0)));
}

}  // namespace
}  // namespace tovrel::companion::limits
