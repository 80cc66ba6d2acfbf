#include "sync/relay_http/cancel.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sync/relay_http/connect.hpp"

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
    Held held(cancel.get(), *number);
  }
  // Released: a close no longer reaches that socket.
  cancel->close();
  std::uint8_t byte = 0;
  ASSERT_TRUE(peer.write_all(std::span(&byte, 1)));
  EXPECT_EQ(mine.read_some(std::span(&byte, 1)).value(), 1u);

  auto second = Cancel::make();
  ASSERT_TRUE(second->hold(mine));
  std::thread closer([&] { second->close(); });
  closer.join();
  // Shut down: the blocked or next read ends.
  EXPECT_EQ(mine.read_some(std::span(&byte, 1)).value(), 0u);
  second->close();  // twice is harmless
  EXPECT_FALSE(second->hold(peer));
}

// Run in a child, which it ends: with no descriptor to spare, registering a socket with a
// cancel handle fails; exits 0 when the request is then refused as unreachable.
[[noreturn]] void register_without_a_spare_descriptor() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::_Exit(2);
  io::Socket mine(fds[0]);
  io::Socket peer(fds[1]);
  Request request;
  request.cancel = Cancel::make();
  // The lowest free descriptor number becomes the limit: no new descriptor can be made.
  int next = ::dup(0);
  ::close(next);
  rlimit none{};
  none.rlim_cur = static_cast<rlim_t>(next);
  none.rlim_max = none.rlim_cur;
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(3);
  auto held = hold_socket(mine, request);
  // Ends here, before anything else wants a descriptor.
  std::_Exit(!held && held.error() == HttpError::Unreachable ? 0 : 1);
}

// A request that `close` could not cut is refused before it is sent, not run uncancellable.
TEST(CancelDeathTest, ASocketThatCannotBeRegisteredIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(register_without_a_spare_descriptor(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovrel::sync::relay_http
