/*
 * Checks the host list taken from command arguments, the single use of an allowance, delivery
 * outside the vault's mutex, and the time limit on socket writes. The admission tests share one
 * pattern: the fixture stores an allowed request, consume turns it into an Admission, and its
 * answers are checked before or after the vault changes. A recording upstream stands in for the
 * network there, while the socket test uses a real socket pair.
 */
#include "broker/access_once/admission.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "broker/access_once/scoped_fixture.hpp"
#include "broker/packs/rule_set.hpp"

namespace tovrel::broker::access_once {
namespace {

using namespace std::chrono_literals;
using vault::ActionKind;

TEST(ExactRunHostsTest, OnlyCertainDestinations) {
  const packs::RuleSet rules;
  using Hosts = std::optional<std::vector<std::string>>;
  struct Case {
    std::vector<std::string> args;
    Hosts want;
  };
  // The fourth case shows normalising before duplicates are dropped: upper case and an explicit
  // ":443" both reduce to "api.example.com". The case mixing https with ftp shows that one bad URL
  // voids the good one beside it.
  const Case cases[] = {
      {{"curl", "https://api.example.com/v1"}, Hosts{{"api.example.com"}}},
      {{"curl", "http://api.example.com/v1"}, Hosts{{"api.example.com:80"}}},
      {{"curl", "https://api.example.com:8443/v1"}, Hosts{{"api.example.com:8443"}}},
      {{"curl", "https://API.example.com/a", "https://api.example.com:443/b"}, Hosts{{"api.example.com"}}},
      {{"curl", "-x", "http://proxy.example:3128", "https://api.example.com"}, std::nullopt},
      {{"curl", "--proxytunnel", "https://api.example.com"}, std::nullopt},
      {{"curl", "--resolve=api.example.com:443:10.0.0.1", "https://api.example.com"}, std::nullopt},
      {{"curl", "https://user@api.example.com/"}, std::nullopt},
      {{"curl", "ftp://files.example.com/x"}, std::nullopt},
      {{"curl", "https://api.example.com", "ftp://files.example.com/x"}, std::nullopt},
      {{"curl", "api.example.com"}, std::nullopt},
      {{"echo", "hello"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exact_run_hosts(rules, c.args), c.want) << fmt::format("{}", fmt::join(c.args, " "));
  }
  // Runs use the process-wide rule set, which starts as the built-in one.
  const std::vector<std::string> run = {"curl", "https://api.example.com/v1"};
  EXPECT_EQ(exact_run_hosts(run), (std::vector<std::string>{"api.example.com"}));
}

using AdmissionTest = testing::ScopedRequestTest;

// Keeps what was written and counts flushes. It also tries the slot's mutex during the write,
// which shows whether deliver had released it.
class RecordingUpstream : public Upstream {
 public:
  explicit RecordingUpstream(vault::SharedVaultSlot slot) : slot_(std::move(slot)) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    written.append(bytes.begin(), bytes.end());
    // The slot must be free while the destination is written to.
    slot_free = slot_->mutex.try_lock();
    if (slot_free) slot_->mutex.unlock();
    return {};
  }
  Status flush() override {
    ++flushes;
    return {};
  }
  std::string written;
  bool slot_free = false;
  int flushes = 0;

 private:
  vault::SharedVaultSlot slot_;
};

// A view, not a copy: the text must outlive the call that uses it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(AdmissionTest, OneRunGetsTheAllowanceExactlyOnce) {
  const auto id = allowed_request({"api.stripe.com", "files.stripe.com:8443"});

  // The same two hosts, but the comparison is by position, so a list that is not sorted like the
  // card's is refused.
  EXPECT_EQ(Admission::consume(slot_, id, expectation({"files.stripe.com:8443", "api.stripe.com"})).error().code,
            kUnavailableCode)
      << "hosts in another order";
  auto wrong_agent = expectation({"api.stripe.com", "files.stripe.com:8443"});
  wrong_agent.agent_id += 1;
  EXPECT_FALSE(Admission::consume(slot_, id, wrong_agent));
  auto wrong_action = expectation({"api.stripe.com", "files.stripe.com:8443"});
  wrong_action.action = ActionKind::Delete;
  EXPECT_FALSE(Admission::consume(slot_, id, wrong_action));

  // Succeeds after three refused attempts, which shows that a mismatch leaves the permit unspent.
  auto admission = Admission::consume(slot_, id, expectation({"api.stripe.com", "files.stripe.com:8443"}));
  ASSERT_TRUE(admission) << admission.error().message;
  // Identical to the call before it, so the permit's consumed mark is what makes the difference.
  auto second = Admission::consume(slot_, id, expectation({"api.stripe.com", "files.stripe.com:8443"}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kUnavailableMessage);

  EXPECT_TRUE(admission->live());
  EXPECT_TRUE(admission->covers("api.stripe.com", 443));
  EXPECT_TRUE(admission->covers("files.stripe.com", 8443));
  // Looked up as "api.stripe.com:80", which is not on the list. The next line is the reverse: port
  // 443 is looked up as the bare name, but this host is listed with 8443.
  EXPECT_FALSE(admission->covers("api.stripe.com", 80));
  EXPECT_FALSE(admission->covers("files.stripe.com", 443));
  EXPECT_LE(admission->remaining(), 300s);
  // Leaves ten seconds of slack for a slow test machine.
  EXPECT_GE(admission->remaining(), 290s);
}

TEST_F(AdmissionTest, DeliversWithoutHoldingTheVaultSlot) {
  const auto id = allowed_request({"api.stripe.com"});
  auto admission = Admission::consume(slot_, id, expectation({"api.stripe.com"}));
  ASSERT_TRUE(admission);
  RecordingUpstream upstream(slot_);

  // False here means an empty optional, so no write was tried; a failed write would be a present
  // value holding an error.
  EXPECT_FALSE(admission->deliver("evil.example", 443, upstream, bytes_of("GET /")));
  EXPECT_TRUE(upstream.written.empty());

  auto wrote = admission->deliver("api.stripe.com", 443, upstream, bytes_of("GET / HTTP/1.1\r\n\r\n"));
  // Two separate checks: first that a write took place, then that it succeeded.
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(upstream.written, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(upstream.flushes, 1);
  EXPECT_TRUE(upstream.slot_free);
}

TEST_F(AdmissionTest, NothingHoldsAfterTheVaultLocks) {
  const auto id = allowed_request({"api.stripe.com"});
  auto admission = Admission::consume(slot_, id, expectation({"api.stripe.com"}));
  ASSERT_TRUE(admission);
  {
    // The inner scope gives the mutex back before live() and the other checks take it themselves.
    std::lock_guard lock(slot_->mutex);
    ASSERT_TRUE(v().lock());
  }
  RecordingUpstream upstream(slot_);
  EXPECT_FALSE(admission->live());
  EXPECT_FALSE(admission->covers("api.stripe.com", 443));
  EXPECT_EQ(admission->remaining(), 0s);
  EXPECT_FALSE(admission->deliver("api.stripe.com", 443, upstream, bytes_of("GET /")));
  EXPECT_TRUE(upstream.written.empty());

  // A slot that is gone is not kept alive by the admission.
  slot_.reset();
  EXPECT_FALSE(admission->live());
  EXPECT_EQ(admission->remaining(), 0s);
}

TEST(SocketUpstreamTest, AStalledPeerEndsTheWriteInBoundedTime) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // A small send buffer makes the large write below fill up quickly.
  int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  SocketUpstream upstream(fds[0], 100ms);

  // Five bytes fit the buffer, so this succeeds before anyone reads, and reading them back shows
  // they arrived unchanged.
  ASSERT_TRUE(upstream.write(bytes_of("hello")));
  char got[5];
  ASSERT_EQ(::read(fds[1], got, sizeof got), 5);
  EXPECT_EQ(std::string_view(got, 5), "hello");

  const std::string big(4 << 20, 'x');  // far more than the peer's buffers hold
  // Nobody reads the 4194304 bytes. The first part fills the buffers, then poll finds no room
  // until the 100 ms are over.
  auto stalled = upstream.write(bytes_of(big));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().code, "upstream_timeout");

  ::close(fds[1]);
  // With the peer closed, the write fails with an I/O error instead of waiting for the deadline.
  // MSG_NOSIGNAL matters here, since SIGPIPE would end the test process.
  auto broken = upstream.write(bytes_of(big));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "upstream_io");
  ::close(fds[0]);
}

}  // namespace
}  // namespace tovrel::broker::access_once
