#include "net/limits.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tovrel::net::limits {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int socket_fd() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

TEST(RateLimiter, CountsAdmittedHitsForOneMinute) {
  TextRateLimiter limiter(3);
  auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit_at("peer", t0 + seconds(i)));
  EXPECT_FALSE(limiter.admit_at("peer", t0 + seconds(10)));
  // Refusals are not remembered: the first hit's expiry frees one place however often one retried.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.admit_at("peer", t0 + seconds(59)));
  EXPECT_TRUE(limiter.admit_at("peer", t0 + seconds(60)));
  EXPECT_FALSE(limiter.admit_at("peer", t0 + seconds(60)));
  EXPECT_TRUE(limiter.admit_at("other", t0 + seconds(60)));
}

TEST(RateLimiter, AFullTableRefusesNewKeysUntilOldHitsExpire) {
  IpRateLimiter limiter(2);
  auto t0 = Clock::now();
  for (std::uint32_t i = 0; i < kRateKeys; ++i) {
    auto a = IpAddr::v4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                         static_cast<std::uint8_t>(i)});
    ASSERT_TRUE(limiter.admit_at(a, t0));
  }
  EXPECT_FALSE(limiter.admit_at(ip("192.0.2.1"), t0 + seconds(1)));
  EXPECT_TRUE(limiter.admit_at(ip("10.0.0.0"), t0 + seconds(1)));   // known keys keep their own queues
  EXPECT_FALSE(limiter.admit_at(ip("10.0.0.0"), t0 + seconds(1)));
  EXPECT_TRUE(limiter.admit_at(ip("192.0.2.1"), t0 + seconds(61)));  // the prune made room
  EXPECT_EQ(limiter.keys(), 1u);
}

TEST(RateLimiter, WouldAdmitCountsNothing) {
  IpRateLimiter limiter(1);
  auto t0 = Clock::now();
  EXPECT_TRUE(limiter.would_admit_at(ip("100.64.0.1"), t0));
  EXPECT_EQ(limiter.keys(), 0u);
  EXPECT_TRUE(limiter.admit_at(ip("100.64.0.1"), t0));
  EXPECT_FALSE(limiter.would_admit_at(ip("100.64.0.1"), t0 + seconds(30)));
  EXPECT_TRUE(limiter.would_admit_at(ip("100.64.0.1"), t0 + seconds(60)));
}

TEST(Connections, BoundsPerAddressAndInTotalAndClosesRefusedDescriptors) {
  auto table = Connections::create(2, 1);
  int first_fd = socket_fd();
  auto first = table->admit(ip("100.64.0.1"), first_fd);
  ASSERT_TRUE(first);
  int refused_fd = socket_fd();
  EXPECT_FALSE(table->admit(ip("100.64.0.1"), refused_fd));
  EXPECT_FALSE(fd_open(refused_fd));
  auto second = table->admit(ip("100.64.0.2"), socket_fd());
  ASSERT_TRUE(second);
  EXPECT_FALSE(table->admit(ip("100.64.0.3"), socket_fd()));  // the total
  EXPECT_EQ(table->open(), 2u);
  first.reset();
  EXPECT_FALSE(fd_open(first_fd));
  EXPECT_TRUE(table->admit(ip("100.64.0.1"), socket_fd()));  // released at once
}

TEST(Connections, ShutdownAllWakesEveryConnection) {
  auto table = Connections::create(4, 4);
  EXPECT_TRUE(table->wait_idle(std::chrono::milliseconds(0)));
  table->shutdown_all();  // nothing open: nothing happens
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto slot = table->admit(ip("100.64.0.1"), ::dup(pair[0]));
  ASSERT_TRUE(slot);
  EXPECT_FALSE(table->wait_idle(std::chrono::milliseconds(0)));
  table->shutdown_all();
  char byte = 0;
  EXPECT_EQ(::read(pair[0], &byte, 1), 0);  // the shut-down socket reads its end at once
  slot.reset();
  EXPECT_TRUE(table->wait_idle(std::chrono::milliseconds(0)));
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace tovrel::net::limits
