#include "net/limits.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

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

TEST(RateLimiter, AFullTableMakesRoomForANewKeyByDroppingTheKeyHitLeastRecently) {
  IpRateLimiter limiter(2);
  auto t0 = Clock::now();
  auto nth = [](std::uint32_t i) {
    return IpAddr::v4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                       static_cast<std::uint8_t>(i)});
  };
  const IpAddr member = ip("100.64.0.9");
  ASSERT_TRUE(limiter.admit_at(member, t0));
  for (std::uint32_t i = 0; i < kRateKeys; ++i) ASSERT_TRUE(limiter.admit_at(nth(i), t0 + seconds(1)));
  // The flood filled the table within the minute; a newcomer still gets in at once.
  EXPECT_TRUE(limiter.admit_at(ip("192.0.2.1"), t0 + seconds(2)));
  EXPECT_EQ(limiter.keys(), kRateKeys);
  // Known keys keep their own queues.
  EXPECT_TRUE(limiter.admit_at(nth(kRateKeys - 1), t0 + seconds(2)));
  EXPECT_FALSE(limiter.admit_at(nth(kRateKeys - 1), t0 + seconds(2)));
  // The member, hit least recently, made the room: it starts again rather than being locked out.
  EXPECT_TRUE(limiter.admit_at(member, t0 + seconds(3)));
  EXPECT_TRUE(limiter.admit_at(member, t0 + seconds(3)));
  EXPECT_FALSE(limiter.admit_at(member, t0 + seconds(3)));
  EXPECT_EQ(limiter.keys(), kRateKeys);
  // Once the old hits expire, a new key prunes them instead.
  EXPECT_TRUE(limiter.admit_at(ip("192.0.2.2"), t0 + seconds(61)));
  EXPECT_LT(limiter.keys(), 10u);
}

TEST(RateLimiter, RetryAfterIsTheWaitUntilTheOldestCountedHitExpires) {
  IpRateLimiter limiter(2);
  auto t0 = Clock::now();
  const IpAddr peer = ip("100.64.0.1");
  EXPECT_EQ(limiter.retry_after_at(peer, t0), 0u);
  ASSERT_TRUE(limiter.admit_at(peer, t0));
  EXPECT_EQ(limiter.retry_after_at(peer, t0 + seconds(1)), 0u);  // one more would pass
  ASSERT_TRUE(limiter.admit_at(peer, t0 + seconds(10)));
  EXPECT_EQ(limiter.retry_after_at(peer, t0 + seconds(20)), 40u);
  EXPECT_EQ(limiter.retry_after_at(peer, t0 + seconds(59) + std::chrono::milliseconds(500)), 1u);
  EXPECT_EQ(limiter.retry_after_at(peer, t0 + seconds(60)), 0u);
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

// Two 16-byte keys that libstdc++'s std::hash gives one value whatever its seed: each 8-byte
// block is mixed by a bijection, and flipping the top bit of both mixed blocks cancels out.
std::pair<std::string, std::string> std_hash_twins() {
  constexpr std::uint64_t mul = 0xc6a4a7935bd1e995ULL;
  std::uint64_t inverse = mul;  // Newton's steps: each doubles the correct low bits
  for (int i = 0; i < 6; ++i) inverse *= 2 - mul * inverse;
  const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  const auto mix = [&](std::uint64_t k) { return shift_mix(k * mul) * mul; };
  const auto unmix = [&](std::uint64_t d) { return shift_mix(d * inverse) * inverse; };
  const auto text = [](std::uint64_t a, std::uint64_t b) {
    std::string out(16, '\0');
    std::memcpy(out.data(), &a, 8);
    std::memcpy(out.data() + 8, &b, 8);
    return out;
  };
  const std::uint64_t a = 0x0102030405060708ULL;
  const std::uint64_t b = 0x1122334455667788ULL;
  constexpr std::uint64_t top = 1ULL << 63;
  return {text(a, b), text(unmix(mix(a) ^ top), unmix(mix(b) ^ top))};
}

TEST(RateLimiter, KeysThatCollideUnderTheStandardHashDoNotCollideInTheLimitersHash) {
  const auto [first, second] = std_hash_twins();
  ASSERT_NE(first, second);
  ASSERT_EQ(std::hash<std::string>{}(first), std::hash<std::string>{}(second)) << "the standard library's hash changed";
  EXPECT_NE(detail::SeededHash{}(first), detail::SeededHash{}(second));
  EXPECT_NE(detail::SeededHash{}(ip("10.0.0.1")), detail::SeededHash{}(ip("10.0.0.2")));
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

TEST(Connections, AFairTableShrinksTheShareOfAddressesThatHoldPlacesAsItFills) {
  // 16 places, 4 per address; past half full an address holding some gets fewer.
  auto table = Connections::create(16, 4, true);
  std::vector<ConnectionSlot> held;
  auto take = [&](std::string_view address) {
    auto slot = table->admit(ip(address), socket_fd());
    if (slot) held.push_back(std::move(*slot));
    return slot.has_value();
  };
  struct Step {
    std::string_view address;
    int tries;
    int admitted;
  } steps[] = {
      {"100.64.0.1", 4, 4},  // 4 of 16 open: the full share
      {"100.64.0.2", 4, 4},  // 8 open
      {"100.64.0.3", 4, 3},  // past half full the share falls with the free places
      {"100.64.0.4", 4, 2},
      {"100.64.0.5", 2, 1},  // near the end, one place for each address that holds none
      {"100.64.0.6", 2, 1},
      {"100.64.0.7", 2, 1},  // the 16th place
      {"100.64.0.8", 1, 0},  // full
  };
  for (const auto& step : steps) {
    int admitted = 0;
    for (int i = 0; i < step.tries; ++i) admitted += take(step.address) ? 1 : 0;
    EXPECT_EQ(admitted, step.admitted) << step.address;
  }
  EXPECT_EQ(table->open(), 16u);
  // Without fairness one address takes its whole share however full the table is.
  auto plain = Connections::create(4, 4);
  std::vector<ConnectionSlot> plain_held;
  for (int i = 0; i < 4; ++i) {
    auto slot = plain->admit(ip("100.64.0.1"), socket_fd());
    ASSERT_TRUE(slot) << i;
    plain_held.push_back(std::move(*slot));
  }
}


// One end of a fresh socket pair; the table gets a duplicate, the test keeps both ends.
struct Pair {
  int ends[2] = {-1, -1};
  Pair() { (void)::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
  ~Pair() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  int table_fd() const { return ::dup(ends[0]); }
  // Whether the table shut it for reading: its read then ends at once.
  bool shut_for_reading() const {
    char byte = 0;
    return ::recv(ends[0], &byte, 1, MSG_DONTWAIT) == 0;
  }
};

std::shared_ptr<ConnectionUse> answered_use() {
  auto use = ConnectionUse::kept();
  use->heard();
  use->answering();
  use->answered();
  return use;
}

TEST(ConnectionUse, IsIdleOnlyOnceTheAnswerToEverythingHeardHasGoneOut) {
  auto use = ConnectionUse::kept();
  EXPECT_FALSE(use->idle_since()) << "a connection that has not asked yet is opening, not idle";
  use->heard();
  EXPECT_FALSE(use->idle_since()) << "in a request";
  use->answering();
  EXPECT_FALSE(use->idle_since()) << "answering";
  use->heard();  // the next request came while the answer went out
  use->answered();
  EXPECT_FALSE(use->idle_since()) << "a request heard after its answer began waits for its own";
  use->answering();
  use->answered();
  EXPECT_TRUE(use->idle_since());
  use->heard();
  EXPECT_FALSE(use->idle_since()) << "the next request";
  EXPECT_TRUE(ConnectionUse::waiting()->idle_since()) << "a connection waiting for its client from the start";
}

TEST(Connections, AnIdleKeptConnectionGivesItsPlaceToANewcomer) {
  // 4 places, 2 per address.
  auto table = Connections::create(4, 2);
  Pair old_idle, busy, own_idle, young_idle;
  auto busy_use = ConnectionUse::kept();
  busy_use->heard();  // a long poll: asked, not answered
  auto old_use = answered_use();
  auto own_use = answered_use();
  std::vector<ConnectionSlot> held;
  held.push_back(*table->admit(ip("100.64.0.1"), old_idle.table_fd(), old_use));
  held.push_back(*table->admit(ip("100.64.0.2"), busy.table_fd(), busy_use));
  held.push_back(*table->admit(ip("100.64.0.3"), own_idle.table_fd(), own_use));
  std::this_thread::sleep_for(kIdleBeforeGivingUp + std::chrono::milliseconds(100));
  // Idle, but only just: its client may be about to ask again.
  held.push_back(*table->admit(ip("100.64.0.4"), young_idle.table_fd(), answered_use()));
  ASSERT_EQ(table->open(), 4u);

  struct Case {
    std::string_view why;
    std::string_view newcomer;
    bool admitted;
    const Pair* gives_way;  // nothing: no connection is cut
  } cases[] = {
      {"the newcomer's own idle connection goes first, though another was idle longer", "100.64.0.3", true, &own_idle},
      {"then the one idle longest", "100.64.0.9", true, &old_idle},
      {"a busy one and one idle a moment keep their places", "100.64.0.10", false, nullptr},
  };
  for (const auto& c : cases) {
    Pair fresh;
    auto slot = table->admit(ip(c.newcomer), fresh.table_fd());
    EXPECT_EQ(slot.has_value(), c.admitted) << c.why;
    if (slot) held.push_back(std::move(*slot));
    for (const Pair* p : {&old_idle, &busy, &own_idle, &young_idle}) {
      if (p == c.gives_way) {
        EXPECT_TRUE(p->shut_for_reading()) << c.why;
      }
    }
    EXPECT_EQ(table->open(), 4u) << c.why;
  }
  EXPECT_TRUE(old_use->given_up());
  EXPECT_TRUE(own_use->given_up());
  EXPECT_FALSE(busy_use->given_up());
  EXPECT_FALSE(busy.shut_for_reading());
  EXPECT_FALSE(young_idle.shut_for_reading());
  // The slots that gave their places away end without giving them a second time.
  held.erase(held.begin());
  held.erase(held.begin() + 1);
  EXPECT_EQ(table->open(), 4u);
  EXPECT_FALSE(table->wait_idle(std::chrono::milliseconds(0)));
  held.clear();
  EXPECT_EQ(table->open(), 0u);
  EXPECT_TRUE(table->wait_idle(std::chrono::milliseconds(0)));
}

TEST(Connections, ANewcomerOfAnAddressHoldingNothingTakesAnOpeningPlaceOfTheAddressHoldingMost) {
  // Every place taken a moment ago, faster than any connection turns idle for long.
  auto table = Connections::create(6, 4, true);
  Pair opening_old, opening_young, arrived_a, arrived_b, kept_a, kept_b;
  auto arrived = [] {
    auto use = ConnectionUse::waiting();
    use->heard();  // its first bytes came in full
    return use;
  };
  auto old_use = ConnectionUse::waiting();
  std::vector<ConnectionSlot> held;
  held.push_back(*table->admit(ip("100.64.0.1"), opening_old.table_fd(), old_use));
  held.push_back(*table->admit(ip("100.64.0.1"), opening_young.table_fd(), ConnectionUse::waiting()));
  held.push_back(*table->admit(ip("100.64.0.2"), arrived_a.table_fd(), arrived()));
  held.push_back(*table->admit(ip("100.64.0.2"), arrived_b.table_fd(), arrived()));
  held.push_back(*table->admit(ip("100.64.0.3"), kept_a.table_fd(), answered_use()));
  held.push_back(*table->admit(ip("100.64.0.3"), kept_b.table_fd(), answered_use()));
  ASSERT_EQ(table->open(), 6u);

  struct Case {
    std::string_view why;
    std::string_view newcomer;
    bool admitted;
  } cases[] = {
      {"an address holding nothing takes the oldest opening place of the address holding most", "100.64.0.9", true},
      {"an address holding a place takes nobody's young place", "100.64.0.1", false},
      {"connections whose first bytes came, and kept ones idle a moment, keep their places", "100.64.0.10", false},
  };
  for (const auto& c : cases) {
    Pair fresh;
    auto slot = table->admit(ip(c.newcomer), fresh.table_fd());
    EXPECT_EQ(slot.has_value(), c.admitted) << c.why;
    if (slot) held.push_back(std::move(*slot));
    EXPECT_EQ(table->open(), 6u) << c.why;
  }
  EXPECT_TRUE(old_use->given_up());
  EXPECT_TRUE(opening_old.shut_for_reading());
  for (const Pair* p : {&opening_young, &arrived_a, &arrived_b, &kept_a, &kept_b}) EXPECT_FALSE(p->shut_for_reading());
}

TEST(Connections, AnAddressWhoseOwnConnectionsAreBusyIsHeldToItsShare) {
  auto table = Connections::create(8, 2);
  Pair a, b, other;
  auto ask = [] {
    auto use = ConnectionUse::kept();
    use->heard();
    return use;
  };
  std::vector<ConnectionSlot> held;
  held.push_back(*table->admit(ip("100.64.0.1"), a.table_fd(), ask()));
  held.push_back(*table->admit(ip("100.64.0.1"), b.table_fd(), ask()));
  held.push_back(*table->admit(ip("100.64.0.2"), other.table_fd(), answered_use()));
  std::this_thread::sleep_for(kIdleBeforeGivingUp + std::chrono::milliseconds(100));
  // What an address does is limited, not what others keep idle: nobody else's place helps it.
  Pair third;
  EXPECT_FALSE(table->admit(ip("100.64.0.1"), third.table_fd()));
  EXPECT_FALSE(other.shut_for_reading());
}

}  // namespace
}  // namespace tovrel::net::limits
