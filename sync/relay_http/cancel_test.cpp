/*
 * Checks the two ways a caller steers relay connections from outside: the table that sends an
 * origin to a loopback listener, and the cancel object that shuts down the sockets registered with
 * it. The route test sets, replaces, refuses and clears entries in a table that outlives the test,
 * so it ends by removing its route. The cancel test uses a socket pair, where one end shows what a
 * close did to the other.
 */
#include "sync/relay_http/cancel.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace tovrel::sync::relay_http {
namespace {

io::SocketAddr address(const char* ip, std::uint16_t port) {
  io::SocketAddr a;
  if (std::string_view(ip).find(':') != std::string_view::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, ip, &v6->sin6_addr), 1);
    a.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, ip, &v4->sin_addr), 1);
    a.length = sizeof(sockaddr_in);
  }
  return a;
}

TEST(LocalRoutes, AreFoundByTheCanonicalOrigin) {
  ASSERT_TRUE(set_local_route("https://Node.Example.COM/", address("127.0.0.2", 9000)));
  auto url = RelayUrl::parse("https://node.example.com").value();
  EXPECT_EQ(local_route(url).value().port(), 9000);
  ASSERT_TRUE(set_local_route("https://node.example.com", address("::1", 9001)));
  EXPECT_EQ(local_route(url).value().port(), 9001);

  // A route must lead to a loopback address with a real port: the first two addresses are not
  // loopback, the last two have port 0.
  for (auto [ip, port] : {std::pair{"192.168.1.2", 9000}, {"::2", 9000}, {"127.0.0.1", 0}, {"::1", 0}}) {
    EXPECT_EQ(set_local_route("https://other.example.com", address(ip, static_cast<std::uint16_t>(port))).error(),
              SyncErrorKind::InvalidRelayAddress)
        << ip;
  }
  EXPECT_FALSE(set_local_route("not an origin", address("127.0.0.1", 9000)));
  EXPECT_FALSE(local_route(RelayUrl::parse("https://other.example.com").value()));

  clear_local_route("not an origin");
  clear_local_route("https://unrouted.example.com");
  EXPECT_TRUE(local_route(url));
  clear_local_route("https://node.example.com/");
  EXPECT_FALSE(local_route(url));
}

TEST(Cancel, ClosesWhatIsRegisteredAndRefusesWhatComesLater) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  io::Socket mine(fds[0]), peer(fds[1]);
  auto cancel = Cancel::make();
  auto number = cancel->hold(mine);
  ASSERT_TRUE(number);
  {
    // Held gives the registration back when its scope ends, so the byte sent below still arrives.
    Held held(cancel.get(), *number);
  }
  // Released: a close no longer reaches that socket.
  cancel->close();
  std::uint8_t byte = 0;
  ASSERT_TRUE(peer.write_all(std::span(&byte, 1)));
  EXPECT_EQ(mine.read_some(std::span(&byte, 1)).value(), 1u);

  auto second = Cancel::make();
  // Registered without a Held, so the socket is still known when the other thread closes.
  ASSERT_TRUE(second->hold(mine));
  std::thread closer([&] { second->close(); });
  closer.join();
  // Shut down: the blocked or next read ends.
  EXPECT_EQ(mine.read_some(std::span(&byte, 1)).value(), 0u);
  second->close();  // twice is harmless
  EXPECT_FALSE(second->hold(peer));
}

}  // namespace
}  // namespace tovrel::sync::relay_http
