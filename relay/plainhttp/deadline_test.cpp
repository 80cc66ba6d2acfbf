/*
 * Runs connection deadlines, their reaper and the address keys against real sockets, Unix stream
 * pairs or loopback TCP. A deadline works on its own duplicate of the server's handle, so a
 * shutdown it makes shows on the test's handle and at the client's end. A time of zero sets a
 * limit that has already passed when the first check comes, while a long one keeps a limit out of
 * the way. Reads go through a `ReadHalf` where the deadline must act on them, and straight to the
 * socket where only its state is examined.
 */
#include "relay/plainhttp/deadline.hpp"

#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "net/address.hpp"
#include "relay/plainhttp/stream.hpp"

namespace tovrel_relay::plainhttp {
namespace {

using namespace std::chrono_literals;
using tovrel::io::Socket;

// A connected pair of stream sockets: the server's end with a deadline, and the client's.
struct Pair {
  Socket server;
  Socket client;
};

// The checks here are EXPECT because gtest's ASSERT macros return without a value and so cannot
// stand in a function that returns one.
Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Socket(fds[0]), Socket(fds[1])};
}

// The kind is TCP even over a Unix pair unless a test says otherwise. The local address has port
// 80, which the policy test relies on.
std::shared_ptr<Deadline> deadline_for(const Socket& server, DeadlineTimes times, SocketKind kind = SocketKind::tcp,
                                       std::shared_ptr<const KeepAlivePolicy> policy = nullptr) {
  return std::make_shared<Deadline>(kind, *server.duplicate(), times, tovrel::io::SocketAddr::loopback_v4(80),
                                    std::move(policy));
}

TEST(Deadline, AReadThatStartsAfterTheReadDeadlineTimesOutAndEndsReading) {
  auto pair = socket_pair();
  // The times are header, body and handling in that order. A zero header time puts the read
  // deadline at the moment of construction, so the first read is refused before it waits.
  auto deadline = deadline_for(pair.server, {0ms, 0ms, 1s});
  ReadHalf half(*pair.server.duplicate(), deadline);
  std::uint8_t byte = 0;
  auto read = half.read({&byte, 1});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, IoKind::timed_out);
  EXPECT_EQ(read.error().detail, "request read deadline");
  EXPECT_TRUE(deadline->expired());
  // Reading is shut down: the client can send nothing more, and a read ends at once.
  EXPECT_FALSE(pair.client.write_all(std::span<const std::uint8_t>(&byte, 1)));
  // The shutdown acts on the socket that both handles share, so this read reports the end of the
  // stream instead of blocking.
  EXPECT_EQ(*pair.server.read_some({&byte, 1}), 0u);
}

TEST(Deadline, AReadWaitsNoLongerThanWhatRemainsAndThenWouldBlock) {
  auto pair = socket_pair();
  // The read deadline is 200 ms away, under the five-second limit of a single read, so the
  // remaining time becomes the socket's time-out.
  auto deadline = deadline_for(pair.server, {200ms, 1s, 1s});
  ReadHalf half(*pair.server.duplicate(), deadline);
  std::uint8_t byte = 0;
  auto started = Clock::now();
  auto read = half.read({&byte, 1});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, IoKind::would_block);
  // Three seconds leaves room for a slow machine, yet stays below the five-second limit: a read
  // that ignored the nearer deadline would fail here.
  EXPECT_LT(Clock::now() - started, 3s);
  // The body phase gives the reads a new allowance.
  deadline->body();
  EXPECT_FALSE(deadline->expired());
  ASSERT_TRUE(pair.client.write_all(std::span<const std::uint8_t>(&byte, 1)));
  EXPECT_EQ(*half.read({&byte, 1}), 1u);
}

TEST(Deadline, AReleasedConnectionFollowsItsReleaseTimeoutOnly) {
  auto pair = socket_pair();
  // With all three times at zero, any request deadline still in force would refuse the read below;
  // after the release only the 100 ms count.
  auto deadline = deadline_for(pair.server, {0ms, 0ms, 0ms});
  deadline->release(100ms);
  EXPECT_TRUE(deadline->released());
  ReadHalf half(*pair.server.duplicate(), deadline);
  std::uint8_t byte = 7;
  ASSERT_TRUE(pair.client.write_all(std::span<const std::uint8_t>(&byte, 1)));
  EXPECT_EQ(*half.read({&byte, 1}), 1u);
  // Nothing is left to read, so this waits out the 100 ms and ends with would-block; timed-out
  // would mean that the read deadline still applied.
  auto idle = half.read({&byte, 1});
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, IoKind::would_block);
}

// A TCP connection on loopback: the accepted end and the client's.
Pair tcp_pair() {
  // Port 0 lets the kernel pick a free port, which the client then learns from the listener.
  auto listener = tovrel::io::listen_loopback(tovrel::io::SocketAddr::loopback_v4(0));
  EXPECT_TRUE(listener);
  auto client = tovrel::io::connect_tcp(*listener->local_addr(), 2s);
  EXPECT_TRUE(client);
  auto server = tovrel::io::accept_from(*listener, 2s);
  EXPECT_TRUE(server);
  return {std::move(*server), std::move(*client)};
}

TEST(Deadline, InputWaitingSeesUnreadBytesAndTheEndOfStream) {
  auto pair = tcp_pair();
  auto deadline = deadline_for(pair.server, {});
  EXPECT_FALSE(deadline->input_waiting());
  std::uint8_t byte = 1;
  ASSERT_TRUE(pair.client.write_all(std::span<const std::uint8_t>(&byte, 1)));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(deadline->input_waiting());
  // The check above only peeked, so the byte is still there to be read; once it is taken, nothing
  // waits.
  ASSERT_EQ(*pair.server.read_some({&byte, 1}), 1u);
  EXPECT_FALSE(deadline->input_waiting());
  pair.client.shutdown_write();
  std::this_thread::sleep_for(20ms);
  // At the end of the stream the peek returns zero rather than would-block, and that counts as
  // input too.
  EXPECT_TRUE(deadline->input_waiting());

  // A Unix socket always counts as having input waiting, so it is never kept alive.
  auto unix_pair = socket_pair();
  EXPECT_TRUE(deadline_for(unix_pair.server, {}, SocketKind::unix_socket)->input_waiting());
}

TEST(Deadline, AllowsOnlyWhatThePolicyAdmitsForAKnownPeer) {
  auto pair = socket_pair();
  auto peer = tovrel::io::SocketAddr::loopback_v4(5000);
  // Without a policy no connection is kept, whoever the peer is.
  EXPECT_FALSE(deadline_for(pair.server, {})->allows(peer));
  auto policy = std::make_shared<const KeepAlivePolicy>(KeepAlivePolicy{
      [](const tovrel::io::SocketAddr& from, const tovrel::io::SocketAddr& local) {
        return from.port() == 5000 && local.port() == 80;
      },
      45s});
  auto deadline = deadline_for(pair.server, {}, SocketKind::tcp, policy);
  EXPECT_TRUE(deadline->allows(peer));
  EXPECT_FALSE(deadline->allows(tovrel::io::SocketAddr::loopback_v4(5001)));
  // An unknown peer is refused before the policy's function is called.
  EXPECT_FALSE(deadline->allows(std::nullopt));
}

TEST(Reaper, ShutsDownConnectionsPastTheirHandlingDeadlineAndAllOnClose) {
  auto close = std::make_shared<std::atomic<bool>>(false);
  auto late = socket_pair();
  auto young = socket_pair();
  auto released = socket_pair();
  std::shared_ptr<Deadline> late_deadline = deadline_for(late.server, {1s, 1s, 0ms});
  std::shared_ptr<Deadline> young_deadline = deadline_for(young.server, {1s, 1s, 60s});
  std::shared_ptr<Deadline> released_deadline = deadline_for(released.server, {1s, 1s, 0ms});
  // Its handling limit is as far past as the late one's, but the reaper looks at the release first
  // and drops the entry without a shutdown.
  released_deadline->release(60s);
  {
    deadline::Reaper reaper(close);
    {
      std::lock_guard lock(reaper.registry()->mutex);
      // The registry holds weak pointers: the shared ones above must outlive the reaper's work, or
      // it would drop the entries without closing anything.
      reaper.registry()->entries = {late_deadline, young_deadline, released_deadline};
    }
    std::uint8_t byte = 0;
    (void)late.client.set_read_timeout(5s);
    EXPECT_EQ(*late.client.read_some({&byte, 1}), 0u);  // shut down by the reaper
    // The released connection has left the registry; the young one is still in it.
    for (int i = 0; i < 100; ++i) {
      std::lock_guard lock(reaper.registry()->mutex);
      if (reaper.registry()->entries.size() == 1) break;
    }
    // The flag must be set before the scope ends, since the reaper's destructor joins a thread
    // that runs until it sees it.
    close->store(true);
  }
  std::uint8_t byte = 0;
  (void)young.client.set_read_timeout(5s);
  // Its 60 s limit is far from over, so this end of stream comes from the closing pass, which the
  // join has waited for.
  EXPECT_EQ(*young.client.read_some({&byte, 1}), 0u);
  (void)released.client.set_read_timeout(100ms);
  auto still_open = released.client.read_some({&byte, 1});
  ASSERT_FALSE(still_open);
  EXPECT_EQ(still_open.error().kind, IoKind::timed_out);
}

// One host holds a whole IPv6 /64: its share of a server's places counts them all.
TEST(PlaceKey, AnIpv6NetworkOf64IsOnePlaceKeyAndAMappedIpv4ItsAddress) {
  const auto key = [](std::string_view text) {
    return PlaceKey::of(tovrel::net::IpAddr::parse(text)->with_port(443));
  };
  // Only the first eight bytes count, here 2001:db8:1:2, so the differing host halves give equal
  // keys; the next line changes the fourth group, which lies inside them.
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  EXPECT_EQ(key("::ffff:192.0.2.7"), key("192.0.2.7"));
  EXPECT_NE(key("192.0.2.7"), key("192.0.2.8"));
}

}  // namespace
}  // namespace tovrel_relay::plainhttp
