/*
 * Checks the socket protocol, the single-answer rule of tickets and the timing of parked agent
 * waits without starting a server. Replies land in a Delivered record, so a test can count the
 * answers as well as read them. The peer check runs over a socket pair within the test process,
 * and the wait test passes its own times to BrowserHost instead of sleeping.
 */
#include "native/browser_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "native/browser_test_support.hpp"

namespace tovrel::desktop::browser {
namespace {

using namespace std::chrono_literals;

using testing::RecordingGui;

// What a ticket's reply delivered.
struct Delivered {
  std::vector<bwire::Response> answers;
  bool listening = true;
  // The callback keeps a pointer to this object, so a Delivered must outlive its ticket, whose
  // destructor may still call it.
  BrowserTicket::Reply reply() {
    return [this](bwire::Response r) {
      answers.push_back(std::move(r));
      return listening;
    };
  }
};

BrowserWire wire_for(std::filesystem::path host) {
  // The guard path does not exist, so a check that gets as far as the guard cannot succeed.
  return BrowserWire(std::move(host), {"/nonexistent/tovrel", platform::system_program_identity()});
}

TEST(BrowserWire, BindingAndGestureAreReadBesideTheRequest) {
  const auto wire = wire_for("/x");
  const std::string nonce = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string extra;
    bool binding;
    bool gesture;
  };
  // The cases sit on the edges: an upper-case nonce is rejected, a connection of 100 characters
  // passes and one of 101 does not, and a gesture needs both of its fields.
  const std::vector<Case> cases = {
      {R"(,"bypass_nonce":")" + nonce + R"(","host_connection":"123-456")", true, false},
      {R"(,"bypass_nonce":"0F8FAD5B-D9CB-469F-A165-70867728950E","host_connection":"123")", false, false},
      {R"(,"bypass_nonce":")" + nonce + R"(","host_connection":")" + std::string(101, '1') + "\"", false, false},
      {R"(,"bypass_nonce":")" + nonce + R"(","host_connection":")" + std::string(100, '1') + "\"", true, false},
      {R"(,"trusted_gesture":true,"owner_window_host":1)", false, true},
      {R"(,"trusted_gesture":true,"owner_window_host":2)", false, false},
      {R"(,"owner_window_host":1)", false, false},
  };
  for (const auto& c : cases) {
    auto parsed = wire.parse(R"({"v":1,"cmd":"fill_code","url":"https://a.test/","item":3)" + c.extra + "}");
    // The parse must succeed in every case, since a bad binding or gesture is dropped without
    // failing the request.
    ASSERT_TRUE(parsed) << c.extra << ": " << parsed.error().message;
    EXPECT_EQ(parsed->binding.has_value(), c.binding) << c.extra;
    EXPECT_EQ(parsed->window_gesture, c.gesture) << c.extra;
  }
  // The repeated key "v" makes the whole line invalid, even though both values agree.
  auto bad = wire.parse(R"({"v":1,"cmd":"status","v":1})");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().ok);
}

TEST(BrowserWire, OnlyOurOwnHostMaySpeakForABrowser) {
  // Both ends belong to this process, so the peer of pair[0] is the test program itself.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const auto self = std::filesystem::canonical("/proc/self/exe");
  auto status = wire_for("/nonexistent/tovrel-browser-host").parse(R"({"v":1,"cmd":"status"})");
  ASSERT_TRUE(status);
  const auto stranger = wire_for("/nonexistent/tovrel-browser-host").check_peer(pair[0], *status);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->code, "refused");
  // Here the peer is this very program, standing in for the host.
  const bool installed_like = !platform::system_program_identity()->verify(self);
  if (installed_like) {
    // The status command needs no browser check and carries no gesture, so passing the host test
    // is enough.
    EXPECT_EQ(wire_for(self).check_peer(pair[0], *status), std::nullopt);
    // A command that needs the browser check runs the guard, which is not in this tree.
    auto poll = wire_for(self).parse(
        R"({"v":1,"cmd":"agent_poll","instance":"0123456789abcdef0123456789abcdef","url":"https://a.test/","focused":false,"exposed":false,"filled":[]})");
    ASSERT_TRUE(poll) << poll.error().message;
    const auto refused = wire_for(self).check_peer(pair[0], *poll);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, "unsupported");
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(BrowserTicket, SuccessOnlyWhileLiveErrorsAlways) {
  Delivered late;
  {
    BrowserTicket ticket(late.reply(), std::make_shared<std::atomic<bool>>(false), false, Clock::now() - 1s);
    EXPECT_FALSE(std::move(ticket).send(bwire::Response::success("Filled.", bwire::shape::None{})));
  }
  // Exactly one answer: the failed send already used up the reply, so the destructor adds none.
  ASSERT_EQ(late.answers.size(), 1u);
  EXPECT_EQ(late.answers[0].code, "cancelled");
  EXPECT_EQ(late.answers[0].message, kTicketCancelled);

  Delivered error;
  BrowserTicket failing(error.reply(), std::make_shared<std::atomic<bool>>(false), false, Clock::now() - 1s);
  // The deadline has passed here too, yet an error still goes out.
  EXPECT_TRUE(std::move(failing).send(bwire::Response::error("refused", "No.")));
  EXPECT_EQ(error.answers.at(0).code, "refused");

  Delivered cancelled;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  BrowserTicket watched(cancelled.reply(), flag, true, Clock::now() + 60s);
  EXPECT_TRUE(watched.allows_window());
  // Setting the shared flag alone ends the ticket, with 60 seconds still left before its deadline.
  flag->store(true);
  EXPECT_FALSE(watched.allows_window());
  EXPECT_FALSE(std::move(watched).send(bwire::Response::success("Filled.", bwire::shape::None{})));
  EXPECT_EQ(cancelled.answers.at(0).code, "cancelled");

  Delivered dropped;
  { BrowserTicket unanswered(dropped.reply(), std::make_shared<std::atomic<bool>>(false), false, Clock::now() + 60s); }
  EXPECT_EQ(dropped.answers.at(0).code, "cancelled");
}

TEST(AgentWaits, AWaitIsReplacedAnsweredOnNewDemandAndReleasedAfterFiftySeconds) {
  BrowserHost host;
  RecordingGui gui;
  const auto t0 = Clock::now();
  const std::string instance(32, 'a');
  Delivered first, second, third;
  auto ticket = [](Delivered& d) {
    // Tickets compare their deadline with the real clock, not with the times passed in below. At
    // 215 seconds it lies well beyond the 50-second park, so the park limit is what decides.
    return BrowserTicket(d.reply(), std::make_shared<std::atomic<bool>>(false), false, Clock::now() + 215s);
  };
  host.register_wait(instance, ticket(first), gui, t0);
  host.register_wait(instance, ticket(second), gui, t0);
  ASSERT_EQ(first.answers.size(), 1u);
  EXPECT_EQ(first.answers[0].message, "Wait replaced");

  host.poll_agent_waits(false, 7, gui, t0 + 1s);
  EXPECT_TRUE(second.answers.empty());
  ASSERT_FALSE(gui.after.empty());
  // One of the 50 seconds has passed, and the remaining 49 are less than what the ticket's
  // deadline leaves.
  EXPECT_EQ(gui.after.back(), 49s);

  host.poll_agent_waits(true, 7, gui, t0 + 2s);
  ASSERT_EQ(second.answers.size(), 1u);
  EXPECT_EQ(second.answers[0].message, "Agent wait completed");
  // No generation was recorded for this instance yet, so demand at 7 is owed and pending is true.
  EXPECT_TRUE(std::get<bwire::shape::AgentWait>(second.answers[0].data).pending);

  // The same demand is reported once: the next wait runs its full 50 seconds.
  host.register_wait(instance, ticket(third), gui, t0 + 3s);
  // Parked at 3 and polled at 52, the wait is 49 seconds old and stays.
  host.poll_agent_waits(true, 7, gui, t0 + 52s);
  EXPECT_TRUE(third.answers.empty());
  // At 53 it is exactly 50 seconds old, which is no longer under the limit. It is released with
  // pending false, because generation 7 was already reported.
  host.poll_agent_waits(true, 7, gui, t0 + 53s);
  ASSERT_EQ(third.answers.size(), 1u);
  EXPECT_FALSE(std::get<bwire::shape::AgentWait>(third.answers[0].data).pending);
}

}  // namespace
}  // namespace tovrel::desktop::browser
