#include "relay/plainhttp/server.hpp"

#include <cstring>
#include <filesystem>

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "relay/plainhttp/server_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::plainhttp {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RawClient;
using testing::ServedServer;

TEST(Server, AnswersARequestOnLoopbackAndClosesTheConnection) {
  std::string seen_target;
  std::mutex mutex;
  ServedServer served([&](Request request) {
    {
      std::lock_guard lock(mutex);
      seen_target = request.target();
    }
    EXPECT_EQ(request.method().as_str(), "GET");
    EXPECT_TRUE(request.peer_addr().has_value());
    (void)request.respond(Response::from_string("hello"));
  });
  RawClient client(served.port());
  ASSERT_TRUE(client.send("GET /healthz?x=1 HTTP/1.1\r\nHost: relay\r\n\r\n"));
  auto answer = client.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer->body, "hello");
  EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(answer->header("Content-Length"), "5");
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_EQ(answer->header("Server"), std::string(kServerToken));
  EXPECT_TRUE(answer->header("Date"));
  // Server and Date lead, the framing header closes the list.
  EXPECT_EQ(answer->headers.front().first, "Server");
  EXPECT_EQ(answer->headers[1].first, "Date");
  EXPECT_EQ(answer->headers.back().first, "Content-Length");
  EXPECT_TRUE(client.closed_without_answer());
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen_target, "/healthz?x=1");
}

TEST(Server, ServesAUnixSocketAndRemovesItsFileWhenDropped) {
  tovrel::testing::TempDir dir;
  auto path = dir.path() / "http.sock";
  ConfigListenAddr config{path};
  auto listener = config.bind();
  ASSERT_TRUE(listener);
  auto server = Server::from_listener_deadlines(std::move(*listener), {});
  ASSERT_TRUE(server);
  EXPECT_EQ((*server)->server_addr().display(), "\"" + path.native() + "\" (pathname)");

  tovrel::io::Socket client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string_view head = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(client.write_all({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}));

  auto next = (*server)->recv_timeout(5s);
  ASSERT_TRUE(next && *next);
  EXPECT_FALSE((**next).peer_addr().has_value());
  ASSERT_TRUE((**next).respond(Response::from_string("unix")));
  std::string received;
  std::uint8_t piece[512];
  (void)client.set_read_timeout(5s);
  for (;;) {
    auto n = client.read_some(piece);
    if (!n || *n == 0) break;
    received.append(reinterpret_cast<char*>(piece), *n);
  }
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(received.ends_with("\r\n\r\nunix"));

  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Server, ReceiveTimesOutWithNothingWhenNoRequestCame) {
  ConfigListenAddr config{std::vector{tovrel::io::SocketAddr::loopback_v4(0)}};
  auto listener = config.bind();
  ASSERT_TRUE(listener);
  auto server = Server::from_listener_deadlines(std::move(*listener), {});
  ASSERT_TRUE(server);
  auto next = (*server)->recv_timeout(30ms);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
}

TEST(Server, BindingTriesEachAddressUntilOneBinds) {
  ConfigListenAddr first{std::vector{tovrel::io::SocketAddr::loopback_v4(0)}};
  auto taken = first.bind();
  ASSERT_TRUE(taken);
  auto taken_port = taken->local_addr()->ip()->port();
  ConfigListenAddr both{std::vector{tovrel::io::SocketAddr::loopback_v4(taken_port), tovrel::io::SocketAddr::loopback_v4(0)}};
  auto listener = both.bind();
  ASSERT_TRUE(listener);
  EXPECT_NE(listener->local_addr()->ip()->port(), taken_port);
  ConfigListenAddr only_taken{std::vector{tovrel::io::SocketAddr::loopback_v4(taken_port)}};
  EXPECT_FALSE(only_taken.bind());
}

}  // namespace
}  // namespace tovrel_relay::plainhttp
