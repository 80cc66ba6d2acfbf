/*
 * Checks that a probe tells a departed client from a server that merely stopped reading, and that
 * a scope shows its probe to one thread only. The first test runs over loopback TCP because the
 * answer comes from the kernel's TCP state, which a Unix pair lacks.
 */
#include "relay/plainhttp/peer.hpp"

#include <sys/socket.h>

#include <chrono>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/owner_line.hpp"

namespace tovrel_relay::plainhttp {
namespace {

using namespace std::chrono_literals;
using tovrel::io::Socket;

// A loopback TCP connection as the server holds it: the client's end, the server's own
// handle and the probe over the handle the connection's deadline keeps.
struct Connection {
  Socket client;
  Socket server;
  std::shared_ptr<const PeerProbe> probe;
};

Connection connected() {
  auto listener = tovrel::io::listen_loopback(tovrel::io::SocketAddr::loopback_v4(0));
  EXPECT_TRUE(listener);
  auto client = tovrel::io::connect_tcp(*listener->local_addr(), 2000ms);
  EXPECT_TRUE(client);
  auto server = tovrel::io::accept_from(*listener, 2000ms);
  EXPECT_TRUE(server);
  // The probe alone keeps this deadline alive. It has neither local address nor policy, as asking
  // whether the peer is gone uses neither.
  auto deadline = std::make_shared<const Deadline>(SocketKind::tcp, *server->duplicate(), DeadlineTimes{},
                                                   std::nullopt, nullptr);
  return {std::move(*client), std::move(*server), std::make_shared<const PeerProbe>(std::move(deadline))};
}

bool send_text(const Socket& socket, std::string_view text) {
  return socket.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).has_value();
}

TEST(PeerProbe, SeesTheClientGoButNotTheServersOwnEndOfReading) {
  struct Case {
    const char* why;
    void (*act)(Connection&);
    bool gone;
  };
  for (const Case& c : {
           Case{"a following request waits unread", [](Connection&) {}, false},
           Case{"the server stopped reading after the last request",
                [](Connection& k) { ::shutdown(k.server.fd(), SHUT_RD); }, false},
           Case{"the client closed", [](Connection& k) { k.client = Socket(-1); }, true},
           Case{"the client stopped sending", [](Connection& k) { k.client.shutdown_write(); }, true},
       }) {
    SCOPED_TRACE(c.why);
    auto k = connected();
    // The request is sent first and never read, so the client's FIN has to be noticed behind
    // unread bytes.
    ASSERT_TRUE(send_text(k.client, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    c.act(k);
    if (c.gone) {
      // The FIN takes a moment to arrive, so the probe is asked repeatedly for up to two seconds.
      EXPECT_TRUE(tovrel::testing::eventually([&] { return k.probe->gone(); }, 2000ms));
    } else {
      EXPECT_FALSE(k.probe->gone());
    }
  }
}

TEST(PeerProbe, IsInScopeForTheThreadThatAnswersTheRequest) {
  auto k = connected();
  EXPECT_EQ(current_peer(), nullptr);
  {
    const PeerScope scope(k.probe);
    EXPECT_EQ(current_peer(), k.probe);
    // The current probe is thread-local: a thread started inside the scope begins with none and
    // does not inherit it.
    std::thread([] { EXPECT_EQ(current_peer(), nullptr); }).join();
  }
  EXPECT_EQ(current_peer(), nullptr);
  EXPECT_FALSE(peer_gone(nullptr));
}

}  // namespace
}  // namespace tovrel_relay::plainhttp
