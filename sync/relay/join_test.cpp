// Joining a relay team from a new Mac against the relay itself on loopback: the owner's
// device makes a link and confirms the request, the new Mac asks, waits and signs in. The
// poll schedule runs on the test's clocks; the relay is stopped for the failures a poll
// must wait out, and started again on the same port.
#include "sync/relay/join.hpp"

#include <gtest/gtest.h>

#include "sync/relay/devices.hpp"
#include "sync/relay/errors.hpp"
#include "sync/relay_crypto/head.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::sync::relay {
namespace {

using namespace std::chrono_literals;
namespace config = tovrel_relay::config;

constexpr std::string_view kAccountOrigin = "https://connect.example";

// Clocks that move only when the test moves them.
struct TestClocks {
  Clock::time_point now = Clock::now();
  std::uint64_t unix = static_cast<std::uint64_t>(sync::unix_now());

  JoinClock clock() {
    return JoinClock{[this] { return now; }, [this] { return unix; }};
  }
};

class Joining : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = relay_crypto::DeviceKey::generate();
    ASSERT_TRUE(key);
    const std::vector<std::uint8_t> public_key(key->public_key().begin(), key->public_key().end());
    relay_.emplace(::tovrel::testing::OnRealPort{}, dir_.path() / "relay", [&](const config::RelayConfig& c) {
      auto team = tovrel_relay::server::testing::team_from_code(c, public_key);
      ASSERT_TRUE(team) << team.error().message;
      team_ = team->id.str();
    });
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    owner_.emplace(*RelayUrl::parse(relay_->origin()), team_, std::move(*key), std::nullopt);
  }

  // The owner's link, and the new Mac's request with it.
  PendingJoin request() {
    auto code = devices::create_link(*owner_, kAccountOrigin);
    EXPECT_TRUE(code) << code.error().debug();
    code_.emplace(std::move(*code));
    auto target = parse_link(code_->link, "", kAccountOrigin);
    EXPECT_TRUE(target) << target.error().debug();
    auto pending = PendingJoin::request_as(std::move(*target), "new mac", *relay_crypto::DeviceKey::generate(),
                                           clocks_.clock());
    EXPECT_TRUE(pending) << pending.error().debug();
    return std::move(*pending);
  }

  // The owner confirms the one request of its link.
  void confirm() {
    auto listed = devices::pending_links(*owner_, &*code_);
    ASSERT_TRUE(listed) << listed.error().debug();
    ASSERT_EQ(listed->size(), 1u);
    auto added = devices::confirm_link(*owner_, listed->front());
    ASSERT_TRUE(added) << added.error().debug();
  }

  std::vector<std::string> team_devices() {
    auto listed = devices::device_list(*owner_);
    EXPECT_TRUE(listed) << listed.error().debug();
    std::vector<std::string> names;
    if (listed) {
      for (const auto& d : *listed) names.push_back(d.name);
    }
    return names;
  }

  // Relay down: one poll that fails, then the wait it set until the next.
  static void fails(const PendingJoin& pending) {
    auto polled = pending.poll();
    ASSERT_TRUE(polled) << polled.error().debug();
    EXPECT_FALSE(*polled);
  }

  ::tovrel::testing::TempDir dir_;
  std::optional<::tovrel::testing::LoopbackRelay> relay_;
  std::string team_;
  std::optional<Session> owner_;
  std::optional<devices::LinkCode> code_;
  TestClocks clocks_;
};

TEST_F(Joining, FailuresHoldThePollsBackByDoublingWaitsUpToAMinuteAndAPendingAnswerResetsThem) {
  const PendingJoin pending = request();
  auto polled = pending.poll();
  ASSERT_TRUE(polled) << polled.error().debug();
  EXPECT_FALSE(*polled) << "not confirmed yet";

  // Unreachable relay: waits of 2, 4, 8 ... s, never above 60 s. Each poll is made when the
  // wait before it ends; the clock stands still in between.
  relay_->stop();
  const std::vector<Clock::duration> waits{2s, 4s, 8s, 16s, 32s, 60s, 60s};
  fails(pending);
  for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
    clocks_.now += waits[i];
    fails(pending);
  }
  ASSERT_TRUE(relay_->start()) << relay_->error().value_or("");
  confirm();
  // The relay would sign the new Mac in now, but the last wait has not ended.
  clocks_.now += waits.back() - 1ms;
  polled = pending.poll();
  ASSERT_TRUE(polled) << polled.error().debug();
  EXPECT_FALSE(*polled) << "no poll reached the relay before its time";
  clocks_.now += 1ms;
  polled = pending.poll();
  ASSERT_TRUE(polled) << polled.error().debug();
  ASSERT_TRUE(*polled);
  EXPECT_EQ((*polled)->team_id(), team_);
  EXPECT_NE((*polled)->device_id(), 0u);
}

TEST_F(Joining, APendingAnswerStartsTheWaitsAfresh) {
  const PendingJoin pending = request();
  relay_->stop();
  fails(pending);
  clocks_.now += 2s;
  fails(pending);  // the next wait is 4 s
  ASSERT_TRUE(relay_->start());
  clocks_.now += 4s;
  auto polled = pending.poll();  // "join_pending"
  ASSERT_TRUE(polled) << polled.error().debug();
  EXPECT_FALSE(*polled);
  relay_->stop();
  fails(pending);  // the first failure again: 2 s
  ASSERT_TRUE(relay_->start());
  confirm();
  clocks_.now += 2s;
  polled = pending.poll();
  ASSERT_TRUE(polled) << polled.error().debug();
  EXPECT_TRUE(*polled);
}

TEST_F(Joining, TheDeadlineIsTheEarlierOfTenMinutesAndTheLinksEndAndHoldsEvenBetweenPolls) {
  const std::uint64_t start = clocks_.unix;
  {
    // A Mac whose clock runs late: its own ten minutes end first.
    clocks_.unix = start - 1000;
    const PendingJoin pending = request();
    clocks_.unix = start - 1000 + PendingJoin::kJoinLifetime - 1;
    EXPECT_TRUE(pending.poll());
    relay_->stop();
    fails(pending);  // the next poll is not due for 2 s
    clocks_.unix += 1;
    EXPECT_EQ(pending.poll().error(), SyncError::relay(RelayRefusal::JoinRefused));
    ASSERT_TRUE(relay_->start());
    EXPECT_EQ(pending.poll().error(), SyncError::relay(RelayRefusal::JoinRefused));
  }
  // A clock that runs early: the relay's end of the link comes first.
  clocks_.unix = start + 300;
  const PendingJoin pending = request();
  clocks_.unix = code_->expires_at - 1;
  EXPECT_TRUE(pending.poll());
  // The relay counts the link's ten minutes from the request, a second after the code at most.
  clocks_.unix = code_->expires_at + 5;
  EXPECT_EQ(pending.poll().error(), SyncError::relay(RelayRefusal::JoinRefused));
}

TEST_F(Joining, CancellingWithdrawsTheRequestOrLeavesTheTeamWhenTheOwnerHadConfirmedIt) {
  const PendingJoin waiting = request();
  ASSERT_TRUE(waiting.cancel());
  EXPECT_EQ(waiting.poll().error(), SyncError::relay(RelayRefusal::JoinRefused));
  EXPECT_TRUE(devices::pending_links(*owner_, &*code_)->empty());

  // Confirmed while this Mac gave up: the relay answers that the link is used, and this Mac
  // signs in and removes itself.
  const PendingJoin confirmed = request();
  confirm();
  ASSERT_EQ(team_devices().size(), 2u);
  ASSERT_TRUE(confirmed.cancel());
  EXPECT_EQ(team_devices(), std::vector<std::string>{"laptop"});
}

}  // namespace
}  // namespace tovrel::sync::relay
