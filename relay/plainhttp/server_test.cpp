/*
 * Runs the plain HTTP server on real sockets and checks what a client sees: the text of an answer,
 * whether the connection stays open after it, and who loses a place once a limit is reached. Many
 * tests give ServedServer a handler and talk to it through RawClient; a few bind a listener and
 * pull requests out with recv_timeout themselves. The last group puts the TLS front before the
 * server and reads with TlsAnswers. Handlers run on other threads than the test body, so what both
 * touch is atomic or under a mutex, and is declared before the server so that it outlives it.
 */
#include "relay/plainhttp/server.hpp"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <filesystem>

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "common/tls.hpp"
#include "net/front_handoff.hpp"
#include "net/front_peers.hpp"
#include "net/tls_front.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::plainhttp {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::answer_ok;
using testing::RawClient;
using testing::ServedServer;

TEST(Server, AnswersARequestOnLoopbackAndClosesTheConnection) {
  std::string seen_target;
  std::mutex mutex;
  // With default settings there is no keep-alive policy, so this connection ends after one answer
  // although HTTP/1.1 would let it stay open.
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
  // The handler wrote the target on its own thread, so the read takes the same mutex. The query
  // has to arrive unsplit from the path.
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen_target, "/healthz?x=1");
}

TEST(Server, ServesAUnixSocketAndRemovesItsFileWhenDropped) {
  tovrel::testing::TempDir dir;
  auto path = dir.path() / "http.sock";
  ConfigListenAddr config{path};
  auto listener = config.bind();
  ASSERT_TRUE(listener);
  // The server is driven by hand here: no handler thread takes requests, they wait until
  // recv_timeout below asks for one.
  auto server = Server::from_listener_deadlines(std::move(*listener), {});
  ASSERT_TRUE(server);
  EXPECT_EQ((*server)->server_addr().display(), "\"" + path.native() + "\" (pathname)");

  tovrel::io::Socket client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the array, so the path always ends
  // in a null byte. A path too long for sun_path would be cut, and the connect below would look
  // for the wrong file.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string_view head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(client.write_all({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}));

  auto next = (*server)->recv_timeout(5s);
  ASSERT_TRUE(next && *next);
  // A client on a Unix socket has no IP address to report, so handlers must cope with an empty
  // peer address.
  EXPECT_FALSE((**next).peer_addr().has_value());
  ASSERT_TRUE((**next).respond(Response::from_string("unix")));
  std::string received;
  std::uint8_t piece[512];
  (void)client.set_read_timeout(5s);
  // The answer may come in several pieces, so they are gathered until the server closes the
  // connection. The read timeout set above keeps a connection left open from hanging the test.
  for (;;) {
    auto n = client.read_some(piece);
    if (!n || *n == 0) break;
    received.append(reinterpret_cast<char*>(piece), *n);
  }
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(received.ends_with("\r\n\r\nunix"));

  // Destroying the server is what removes the socket file; the client socket is still open at this
  // point and does not hold the file back.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Server, ReceiveTimesOutWithNothingWhenNoRequestCame) {
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  ConfigListenAddr config{std::vector{tovrel::io::SocketAddr::loopback_v4(0)}};
  auto listener = config.bind();
  ASSERT_TRUE(listener);
  auto server = Server::from_listener_deadlines(std::move(*listener), {});
  ASSERT_TRUE(server);
  auto next = (*server)->recv_timeout(30ms);
  // The result has two layers: the outer one tells whether receiving failed, the inner one whether
  // a request came. A timeout is a success with nothing inside, not an error.
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
}

TEST(Server, BindingTriesEachAddressUntilOneBinds) {
  ConfigListenAddr first{std::vector{tovrel::io::SocketAddr::loopback_v4(0)}};
  // The listener stays alive to the end of the test, which keeps its port occupied for the two
  // binds that follow.
  auto taken = first.bind();
  ASSERT_TRUE(taken);
  auto taken_port = taken->local_addr()->ip()->port();
  // The occupied port comes first and a free one second. The first bind fails, the list moves on,
  // and the listener ends up on a port other than taken_port.
  ConfigListenAddr both{std::vector{tovrel::io::SocketAddr::loopback_v4(taken_port), tovrel::io::SocketAddr::loopback_v4(0)}};
  auto listener = both.bind();
  ASSERT_TRUE(listener);
  EXPECT_NE(listener->local_addr()->ip()->port(), taken_port);
  // With the occupied port alone there is nothing to fall back on, so the whole bind fails.
  ConfigListenAddr only_taken{std::vector{tovrel::io::SocketAddr::loopback_v4(taken_port)}};
  EXPECT_FALSE(only_taken.bind());
}

// Builds settings whose policy gives the same verdict for every pair of addresses. The request cap
// is left at the policy's own default, which the test with 2,500 requests depends on. The idle
// wait of 45 seconds is far longer than these tests take, so a connection that closes early was
// closed for another reason.
ServerSettings keep_alive_settings(bool admit = true, std::chrono::milliseconds idle = 45s) {
  ServerSettings settings;
  settings.keep_alive = KeepAlivePolicy{[admit](const tovrel::io::SocketAddr&, const tovrel::io::SocketAddr&) { return admit; },
                                        idle};
  return settings;
}

// Reads the body to its end before answering, because a body left unread would end a kept
// connection. The answer is the target followed by the body: a POST to /one with the body "!"
// gives "/one!".
void answer_target(Request request) {
  std::string body;
  (void)request.as_reader().read_to_string(body);
  (void)request.respond(Response::from_string(request.target() + body));
}

TEST(KeepAlive, AnAdmittedConnectionCarriesOneRequestAfterAnother) {
  ServedServer served(answer_target, keep_alive_settings());
  RawClient client(served.port());
  // Each request carries a body of one byte. Were it not consumed, the "!" would stand before the
  // next request line and spoil it.
  for (const auto* target : {"/one", "/two", "/three"}) {
    ASSERT_TRUE(client.send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n!", target)));
    auto answer = client.answer();
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->body, std::string(target) + "!");
    // HTTP/1.1 connections persist by default, so a kept one shows no Connection header at all,
    // not even keep-alive.
    EXPECT_FALSE(answer->header("Connection")) << target;
  }
  // The header is a list whose members are compared without regard to case: "Close" in second
  // place wins over the keep-alive before it.
  ASSERT_TRUE(client.send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n"));
  auto last = client.answer();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(client.closed_without_answer());
}

// A busy client reconnects only every this many requests: each reconnection spends its
// address's budget of new connections at the node's front, which the old cap of 1,000 let
// one client at full speed spend in seconds.
TEST(KeepAlive, ByDefaultAConnectionCarriesManyThousandRequests) {
  ServedServer served(answer_target, keep_alive_settings());
  RawClient client(served.port());
  // 2,500 requests go well past a cap of 1,000. The loop stops at the first failure and names the
  // request at which the connection ended.
  for (int i = 0; i < 2500; ++i) {
    ASSERT_TRUE(client.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    auto answer = client.answer();
    ASSERT_TRUE(answer) << i;
    ASSERT_FALSE(answer->header("Connection")) << i;
  }
}

TEST(KeepAlive, ConnectionsCloseAfterTheAnswerWheneverAConditionFails) {
  // Each case breaks one condition for keeping a connection and leaves the others met, so a
  // failure points at that condition. The flag defaults to false and is set for the last case
  // alone.
  struct Case {
    const char* name;
    bool admit;
    std::string request;
    bool finish_sending = false;
  };
  const Case cases[] = {
      {"a peer the policy refuses", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"HTTP/1.0", true, "GET / HTTP/1.0\r\n\r\n"},
      {"HTTP/1.0 asking to keep alive", true, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"a Connection: close", true, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"a client that ended its sending side", true, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    // The verdict of the policy is fixed when the server starts, so each case gets a server of its
    // own.
    ServedServer served(answer_target, keep_alive_settings(c.admit));
    RawClient client(served.port());
    ASSERT_TRUE(client.send(c.request));
    if (c.finish_sending) {
      // Ends the sending direction only; the client can still read the answer that follows.
      client.finish_sending();
      std::this_thread::sleep_for(50ms);  // the end of stream reaches the server before it answers
    }
    auto answer = client.answer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.closed_without_answer()) << c.name;
  }
}

TEST(KeepAlive, ABodyLeftUnreadEndsTheConnectionAfterTheAnswer) {
  // This handler answers without touching the body, unlike answer_target. Keeping the connection
  // would mean finding the next request behind 100 bytes that nobody read.
  ServedServer served([](Request request) { (void)request.respond(Response::from_string("unread")); },
                     keep_alive_settings());
  RawClient client(served.port());
  // The whole body is sent, so the close comes from the handler leaving it unread and not from a
  // body that is still on its way.
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b')));
  auto answer = client.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_TRUE(client.closed_without_answer());
}

// Requests sent in one write were answered once, and the connection ended without saying so.
TEST(KeepAlive, PipelinedRequestsAreAnsweredInTheirOrder) {
  ServedServer served(answer_target, keep_alive_settings());
  RawClient client(served.port());
  // The three heads arrive together, so the server has to hold on to what it read past the first
  // one. The last asks for a close, which gives the connection a definite end to check.
  ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /third HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  for (const std::string_view target : {"/first", "/second", "/third"}) {
    auto answer = client.answer();
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->body, target);
    // The first two answers must not announce a close, since a client that saw one would give up
    // on the answers still to come.
    EXPECT_EQ(answer->header("Connection").has_value(), target == "/third") << target;
  }
  EXPECT_TRUE(client.closed_without_answer());
  EXPECT_EQ(served.requests(), 3);
}

TEST(KeepAlive, ARequestDroppedUnansweredGets500AndTheConnectionGoesOn) {
  std::atomic<int> seen{0};
  ServedServer served(
      [&](Request request) {
        // Returning here destroys the request without an answer. The server must then write one
        // itself, or the client would wait and later answers on the connection could not be
        // matched to their requests.
        if (seen++ == 0) return;
        (void)request.respond(Response::from_string("second"));
      },
      keep_alive_settings());
  RawClient client(served.port());
  ASSERT_TRUE(client.send("GET /dropped HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto dropped = client.answer();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status_line, "HTTP/1.1 500 Internal Server Error");
  // The explicit zero length tells the client that the answer is complete, which it needs in order
  // to find the next one on the same connection.
  EXPECT_EQ(dropped->header("Content-Length"), "0");
  EXPECT_FALSE(dropped->header("Connection"));
  ASSERT_TRUE(client.send("GET /answered HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answered = client.answer();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "second");
}

TEST(Upgrade, AnUpgradedConnectionOutlivesTheServer) {
  ConfigListenAddr config{std::vector{tovrel::io::SocketAddr::loopback_v4(0)}};
  auto listener = config.bind();
  ASSERT_TRUE(listener);
  auto server = Server::from_listener_deadlines(std::move(*listener), {});
  ASSERT_TRUE(server);
  RawClient client((*server)->server_addr().ip()->port());
  ASSERT_TRUE(client.send("GET /tunnel HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n"));
  auto next = (*server)->recv_timeout(5s);
  ASSERT_TRUE(next && *next);
  // Takes the connection out of the request: the 101 is sent, and the caller gets a writer and a
  // closer in its place.
  auto parts = (**next).upgrade_split("websocket", Response::new_empty(101), 5s);
  ASSERT_TRUE(parts);
  // The request is dropped before the client reads, so the parts have to work without it.
  next->reset();
  auto answer = client.answer(true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 101 Switching Protocols");

  // The server's stop leaves the handed-over connection alone.
  server->reset();
  // The server is already gone here, so this write succeeds only if the parts keep the connection
  // alive themselves.
  ASSERT_TRUE(parts->writer->write_str("still here"));
  ASSERT_TRUE(parts->writer->flush());
  // The text is flushed before the closer runs, and the close then gives the client the end of
  // stream that completes what it reads.
  parts->closer();
  EXPECT_EQ(client.rest(), "still here");
}

TEST(KeepAlive, AnIdleConnectionIsClosedAfterItsIdleWait) {
  ServedServer served(answer_target, keep_alive_settings(true, 300ms));
  RawClient client(served.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.answer());
  // The clock starts once the answer is in, since the idle wait concerns the time between
  // requests. The bound of 8 seconds leaves slow machines room above 300 ms, yet stays far below
  // the default of 45 seconds.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closed_without_answer());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST(Answers, LeaveInRequestOrderWhicheverThreadWritesFirst) {
  // The 505 is written by the reader while the request after it waits for its turn: the
  // request after that is answered by a handler that is slow on purpose.
  ServedServer served(
      [](Request request) {
        // Keeps the second answer back for 100 ms, so that the 505 and this answer become ready at
        // clearly different times.
        std::this_thread::sleep_for(100ms);
        (void)request.respond(Response::from_string("late"));
      },
      keep_alive_settings());
  RawClient client(served.port());
  // Both requests go out in one write, so the valid one is already there when the version of the
  // first is refused. The 505 does not end the connection: the second request is still served.
  ASSERT_TRUE(client.send("GET / HTTP/3.0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = client.answer();
  auto second = client.answer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status_line, "HTTP/1.1 505 HTTP Version Not Supported");
  EXPECT_EQ(second->body, "late");
}

TEST(Deadlines, ASlowClientIsCutOffByTheHeadDeadlineAndHoldsNoOtherClientUp) {
  ServerSettings settings;
  // The head is 35 bytes and goes out at one byte a second, so it would need over half a minute.
  // The gaps of one second are shorter than the limit of 1.5 seconds: a limit that started again
  // with each byte would not fire, while one for the whole head does after about two bytes.
  settings.times.header = 1500ms;
  ServedServer served(answer_target, settings);
  RawClient slow(served.port());
  std::atomic<bool> slow_ended{false};
  std::string head = "GET /slow HTTP/1.1\r\nHost: relay\r\n\r\n";
  std::thread trickle([&] {
    for (char c : head) {
      // The thread stops when the test is done with it or when the closed connection refuses a
      // byte, so it does not go through all 35 seconds.
      if (slow_ended || !slow.send(std::string(1, c))) return;
      std::this_thread::sleep_for(1s);
    }
  });
  // Served at once while the slow head still trickles in.
  RawClient fast(served.port());
  ASSERT_TRUE(fast.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = fast.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "/fast");
  EXPECT_FALSE(slow_ended);

  auto started = std::chrono::steady_clock::now();
  // Blocks until the server ends the slow connection, which is the event being timed.
  auto rest = slow.rest();
  slow_ended = true;
  trickle.join();
  ASSERT_TRUE(rest);
  // The client may be sent some text before the close, but not its target, which answer_target
  // would have echoed had the request been served.
  EXPECT_EQ(rest->find("/slow"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  // The one request is the fast client's; the unfinished head did not become a request.
  EXPECT_EQ(served.requests(), 1);
}

TEST(Deadlines, AHandlerPastTheHandlingLimitLosesItsConnection) {
  ServerSettings settings;
  // The handler below sleeps for one second, more than three times this limit, so the connection
  // is lost before the handler has anything to send.
  settings.times.handling = 300ms;
  std::atomic<bool> respond_failed{false};
  ServedServer served(
      [&](Request request) {
        std::this_thread::sleep_for(1s);
        auto big = Response::from_string(std::string(1 << 20, 'x'));
        respond_failed = !request.respond(std::move(big));
      },
      settings);
  RawClient client(served.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.closed_without_answer());
}

TEST(Limits, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ServerSettings settings;
  settings.max_connections = 4;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  ServedServer served(
      [&](Request request) {
        {
          // Holds each request inside the handler until the test sets the flag, so that all four
          // places are taken at once. The predicate also covers a handler that starts waiting
          // after the flag was set.
          std::unique_lock lock(mutex);
          released_cv.wait(lock, [&] { return released; });
        }
        (void)request.respond(Response::from_string("held"));
      },
      settings);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(served.port()));
    ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  while (served.requests() < 4) std::this_thread::sleep_for(5ms);

  // The loop above has seen all four requests arrive, so this is surely the fifth connection. The
  // four are being handled and are not waiting for a head, so none of them makes room and the
  // newcomer is closed instead.
  RawClient refused(served.port());
  (void)refused.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.closed_without_answer());

  {
    // The flag changes under the handlers' mutex, so a handler cannot check it, miss the
    // notification and then sleep on.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  for (auto& client : held) {
    auto answer = client->answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "held");
  }
  held.clear();
  // The ended connections leave the count as their last holders let go.
  bool served_again = false;
  // A place comes free a little after its client has gone, so an early attempt may still be
  // refused. One hundred attempts with pauses of 20 ms allow about two seconds for it.
  for (int attempt = 0; attempt < 100 && !served_again; ++attempt) {
    RawClient again(served.port());
    (void)again.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = again.answer();
    served_again = answer && answer->body == "held";
    if (!served_again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served_again);
}

// 1,100 unfinished heads from one address took every place, and nobody else got one.
TEST(Limits, AnAddressHoldsItsShareAndWaitingHeadsMakeRoomForNewcomers) {
  ServerSettings settings;
  settings.max_connections = 4;
  settings.per_address = 2;
  ServedServer served(answer_ok, settings);
  // Opens a connection from the given source address and leaves its head without the closing blank
  // line. The pause lets the server take it in before the next one opens, so the order of opening
  // is also the order of age.
  const auto waiting = [&](const char* source) {
    auto client = std::make_unique<RawClient>(served.port(), source);
    EXPECT_TRUE(client->send("GET / HTTP/1.1\r\nHost: x\r\n"));  // a head that does not end yet
    std::this_thread::sleep_for(50ms);
    return client;
  };
  // The address may hold two places. The first two connections fill them, and the third pushes the
  // first out.
  auto first = waiting("127.0.0.2");
  auto second = waiting("127.0.0.2");
  auto third = waiting("127.0.0.2");
  EXPECT_TRUE(first->closed_without_answer()) << "the address's oldest gave its place to its newest";
  // With these two the places belong to second, third, other and more, which is the total of four.
  // The newcomer's own address holds none, so the total limit decides and second, now the oldest,
  // has to go.
  auto other = waiting("127.0.0.3");
  auto more = waiting("127.0.0.3");
  // Every place taken, by heads that wait: the oldest of them makes room for a newcomer.
  RawClient newcomer(served.port(), "127.0.0.4");
  ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = newcomer.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");
  EXPECT_TRUE(second->closed_without_answer());
  // The others finish their heads and are served.
  for (auto* client : {third.get(), other.get(), more.get()}) {
    // This blank line is all that their heads lacked. Being served shows that making room cost one
    // connection and left the other three alone.
    ASSERT_TRUE(client->send("\r\n"));
    auto late = client->answer();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, "ok");
  }
}

// The relay trusts a connection that showed its edge secret; no newcomer takes its place.
TEST(Limits, ATrustedConnectionKeepsItsPlaceWhileItIdles) {
  ServerSettings settings = keep_alive_settings();
  settings.max_connections = 2;
  settings.per_address = 1;
  ServedServer served([](Request request) {
    // The mark is set while the handler still owns the request, as the next line moves it away. It
    // belongs to the connection and so lasts beyond this request.
    if (request.target() == "/edge") request.trust_connection();
    answer_ok(std::move(request));
  }, settings);
  RawClient edge(served.port(), "127.0.0.2");
  ASSERT_TRUE(edge.send("GET /edge HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(edge.answer());
  // Its address's share is for connections that are not trusted; the idle trusted one stays.
  std::vector<std::unique_ptr<RawClient>> strangers;
  // The trusted connection holds one of the two places, which leaves one for strangers. Each
  // stranger pushes out the one before it: the second because the places are full, the third
  // likewise. The pause keeps their order certain.
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.2"}) {
    strangers.push_back(std::make_unique<RawClient>(served.port(), source));
    ASSERT_TRUE(strangers.back()->send("GET / HTTP/1.1\r\nHost: x\r\n"));
    std::this_thread::sleep_for(50ms);
  }
  // A new connection of the edge gets in past them, and the kept one is served again.
  RawClient fresh(served.port(), "127.0.0.2");
  ASSERT_TRUE(fresh.send("GET /edge HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = fresh.answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "ok");
  // The first connection has been idle through all of this. An answer on it proves that neither
  // the strangers nor the fresh connection took its place.
  ASSERT_TRUE(edge.send("GET /edge HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto again = edge.answer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
}

TEST(Server, DroppingItShutsEveryOpenConnectionDown) {
  // Held by pointer so that the test can destroy the server at a chosen moment while the client
  // stays connected.
  auto served = std::make_unique<ServedServer>();
  RawClient idle(served->port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n"));  // a head that never ends
  std::this_thread::sleep_for(50ms);
  auto started = std::chrono::steady_clock::now();
  // The measured time covers both the destruction itself and the client noticing the end, so a
  // shutdown that waited for the unfinished head would show up here.
  served.reset();
  EXPECT_TRUE(idle.closed_without_answer());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The node's TLS front before a server whose connections stay open when the front forwarded
// them, as the relay's tailnet listener is set up. `handed`: the server takes the front's
// connections in process, as the relay's listeners do, instead of over loopback TCP.
class ThroughTheFront {
 public:
  // Starts the server first, then offers its in-process sink if asked to, and starts the front
  // last, because the front needs the server's port as its upstream. The defaults suit a test that
  // meets no limit: 45 seconds idle, 1,000 requests a connection and eight connections a peer.
  explicit ThroughTheFront(ServedServer::Handler handler, std::chrono::milliseconds idle = 45s,
                           std::uint64_t max_requests = 1000, std::size_t per_peer = 8,
                           bool on_connection_workers = false, bool handed = false)
      : served_(
            [this, handler = std::move(handler)](Request request) {
              // Front facts are present just on requests whose connection was handed over in
              // process, so their count tells the two routes apart.
              if (request.front_facts() != nullptr) ++handed_requests_;
              handler(std::move(request));
            },
            settings(idle, max_requests), on_connection_workers) {
    if (handed) {
      // The offer is made under the same loopback address that the front gets as its upstream
      // below, and before the front starts, so it is in place for the first connection.
      offer_ = tovrel::net::front_handoff::offer(tovrel::io::SocketAddr::loopback_v4(served_.port()),
                                                 served_.server().handoff_sink());
    }
    tovrel::net::tls_front::FrontOptions options;
    options.addresses = {*tovrel::net::IpAddr::parse("127.0.0.1")};
    const auto& c = certificate();
    // The certificate is shared by all fronts of the run, so the key is cloned and not moved out
    // of it.
    options.certificate = {c.cert_der, c.key_der.clone(), c.pin};
    options.upstream = tovrel::io::SocketAddr::loopback_v4(served_.port());
    options.loopback_listen = true;
    options.loopback_peers = true;
    options.limits.per_peer = per_peer;
    auto front = tovrel::net::tls_front::start(std::move(options));
    EXPECT_TRUE(front);
    front_.emplace(std::move(*front));
  }

  static const tovrel::net::certificate::NodeCertificate& certificate() {
    // Generated once, on first use. The front presents it and connect() checks against its pin, so
    // both must see the same certificate.
    static const auto cert = *tovrel::net::certificate::NodeCertificate::generate("Test Mac");
    return cert;
  }

  // A TLS connection to the front, or nothing when it is refused before its handshake.
  std::optional<tovrel::tls::Stream> connect() const {
    auto socket = tovrel::io::connect_tcp(front_->bound()[0], 2s);
    if (!socket) return std::nullopt;
    (void)socket->set_read_timeout(20s);
    auto pin = certificate().pin;
    // The client accepts the server's certificate by its pin alone, as no authority has signed it.
    // The pin is captured by value so that the check does not depend on this call's locals.
    auto config = *tovrel::tls::ClientConfig::leaf_checked(
        [pin](std::span<const std::uint8_t> der) { return pin.matches(der); }, {"http/1.1"});
    auto stream = tovrel::tls::Stream::connect(std::move(*socket), config, "127.0.0.1");
    if (!stream) return std::nullopt;
    return std::move(*stream);
  }

  int requests() const { return served_.requests(); }
  // Requests that came on connections the front handed over, with its facts.
  int handed_requests() const { return handed_requests_.load(); }

 private:
  static ServerSettings settings(std::chrono::milliseconds idle, std::uint64_t max_requests) {
    ServerSettings out;
    // Keeps a connection open only if is_front accepts its addresses, where keep_alive_settings
    // uses a fixed verdict. A kept connection in these tests therefore also shows that the server
    // recognised the front.
    out.keep_alive = KeepAlivePolicy{tovrel::net::front_peers::is_front, idle, max_requests};
    return out;
  }

  // The order of the members matters, as they are destroyed from last to first: the front stops,
  // then the offer ends, then the server goes. The counter comes first because the server's
  // handler adds to it.
  std::atomic<int> handed_requests_{0};
  ServedServer served_;
  // Stays empty unless the connections are to be handed over; the front then reaches the server
  // over loopback TCP.
  tovrel::net::front_handoff::Offer offer_;
  std::optional<tovrel::net::tls_front::FrontHandle> front_;
};

// Reads answers off a TLS stream as they come.
class TlsAnswers {
 public:
  explicit TlsAnswers(tovrel::tls::Stream& stream) : stream_(stream) {}

  bool send(std::string_view text) {
    return stream_.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).has_value();
  }

  // Takes one answer off the stream and leaves any bytes behind it in the buffer for the next
  // call. Gives nothing if the stream ends, fails or times out before the answer is complete.
  std::optional<Answer> answer() {
    std::size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer out;
    // A view into the buffer without the blank line, so the last header has no line end after it
    // and the loop below stops there. It must not be used once the buffer is erased.
    std::string_view head(buffer_.data(), end);
    auto line_end = head.find("\r\n");
    out.status_line = std::string(head.substr(0, line_end));
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      auto line = head.substr(0, line_end);
      auto colon = line.find(':');
      // Skips the colon and the one space after it. In "Content-Length: 5" the colon is at 14 and
      // the value starts at 16.
      out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    buffer_.erase(0, end + 4);
    // An answer without a length counts as having no body; bytes that follow it would be read as
    // the next head.
    const std::size_t length = out.header("Content-Length") ? std::stoull(*out.header("Content-Length")) : 0;
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    out.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return out;
  }

  // Whether the stream ends (with nothing more to read) rather than hitting the read limit.
  bool ends() {
    std::uint8_t piece[256];
    for (;;) {
      auto n = stream_.read_some(piece);
      // A limit reached means the connection is still open, so it does not count as an end. Other
      // failures, such as a reset, do count.
      if (!n) return n.error().kind != tovrel::io::IoKind::timed_out && n.error().kind != tovrel::io::IoKind::would_block;
      // An orderly end counts only if nothing is left over: an unexpected extra answer would sit
      // in the buffer and make this false.
      if (*n == 0) return buffer_.empty();
      buffer_.append(reinterpret_cast<const char*>(piece), *n);
    }
  }

 private:
  // Adds whatever one read brings, which may be part of an answer or several. An end of stream and
  // a failure look the same to the caller.
  bool fill() {
    std::uint8_t piece[4096];
    auto n = stream_.read_some(piece);
    if (!n || *n == 0) return false;
    buffer_.append(reinterpret_cast<const char*>(piece), *n);
    return true;
  }

  // Refers to the caller's stream, which must outlive this reader.
  tovrel::tls::Stream& stream_;
  std::string buffer_;
};

TEST(ThroughTheFront, OneConnectionCarriesRequestAfterRequestUpToItsCap) {
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed in process" : "over loopback TCP");
    // The arguments set a cap of three requests a connection, which the three targets below use up
    // exactly, and leave eight places for the peer.
    ThroughTheFront front(answer_target, 45s, 3, 8, false, handed);
    auto stream = front.connect();
    ASSERT_TRUE(stream);
    TlsAnswers answers(*stream);
    for (const auto* target : {"/one", "/two", "/three"}) {
      ASSERT_TRUE(answers.send(fmt::format("GET {} HTTP/1.1\r\nHost: node\r\n\r\n", target)));
      auto answer = answers.answer();
      ASSERT_TRUE(answer) << target;
      EXPECT_EQ(answer->body, target);
      // The third is the last the connection may carry, and says so.
      EXPECT_EQ(answer->header("Connection"), std::string_view(target) == "/three" ? std::optional<std::string>("close")
                                                                                   : std::nullopt)
          << target;
    }
    EXPECT_TRUE(answers.ends());
    EXPECT_EQ(front.requests(), 3);
    // Over TCP the server sees no front facts, so the count stays at zero. This makes sure that
    // each round really took the route it names.
    EXPECT_EQ(front.handed_requests(), handed ? 3 : 0);
  }
}

TEST(ThroughTheFront, AnIdleKeptConnectionGivesItsPlaceBackAtItsIdleWait) {
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed in process" : "over loopback TCP");
    // One place per peer: the second connection is served only once the first let go.
    ThroughTheFront front(answer_target, 300ms, 1000, 1, false, handed);
    auto first = front.connect();
    ASSERT_TRUE(first);
    TlsAnswers answers(*first);
    ASSERT_TRUE(answers.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = answers.answer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->header("Connection"));
    EXPECT_TRUE(answers.ends());  // the idle wait ended it, not the client
    bool served = false;
    // The front may refuse the connection or drop it until the first one's place is free, so both
    // count as not yet served. The pauses add up to ten seconds at most.
    for (int i = 0; i < 200 && !served; ++i) {
      auto second = front.connect();
      if (second) {
        TlsAnswers more(*second);
        served = more.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n") && more.answer().has_value();
      }
      if (!served) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
  }
}

TEST(ThroughTheFront, ARequestPipelinedBehindARefusedOneIsNeverRead) {
  // Whether the handler runs on a thread of its own or on the worker that read the request,
  // and whether the front hands its connections over in process.
  for (const auto& [on_connection_workers, handed] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    std::mutex mutex;
    std::vector<std::string> seen;
    ThroughTheFront front(
        [&](Request request) {
          {
            std::lock_guard lock(mutex);
            seen.push_back(request.target());
          }
          // As the relay refuses a request it is too busy for.
          request.abort_input();
          auto busy = Response::from_string("busy");
          busy.set_status(503);
          (void)request.respond(std::move(busy));
        },
        45s, 1000, 8, on_connection_workers, handed);
    // Only the first case gets as far as the handler; the server itself refuses the other two. In
    // the second the two lengths agree, and the head is refused all the same. Each case has a
    // second request behind the refused one, which must not be taken as a request of its own.
    struct Case {
      std::string_view why;
      std::string bytes;
    } cases[] = {
        {"refused by the handler", "GET /refused HTTP/1.1\r\nHost: x\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a head with two lengths", "POST /bad HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx"
                                    "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"an expectation it cannot meet", "GET /odd HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (const auto& c : cases) {
      // Each case needs a fresh connection, as the one before it has been closed by its refusal.
      auto stream = front.connect();
      ASSERT_TRUE(stream) << c.why;
      TlsAnswers answers(*stream);
      ASSERT_TRUE(answers.send(c.bytes)) << c.why;
      auto answer = answers.answer();
      ASSERT_TRUE(answer) << c.why;
      EXPECT_EQ(answer->header("Connection"), "close") << c.why << ": " << answer->status_line;
      EXPECT_TRUE(answers.ends()) << c.why;
    }
    std::lock_guard lock(mutex);
    // One entry from three cases: neither the malformed heads nor any of the pipelined requests
    // reached the handler.
    EXPECT_EQ(seen, std::vector<std::string>{"/refused"}) << on_connection_workers << handed;
  }
}

TEST(ThroughTheFront, AKeptConnectionsRequestsRunOneAfterAnotherOnTheWorkerThatReadThem) {
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed in process" : "over loopback TCP");
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    ThroughTheFront front(
        [&](Request request) {
          {
            std::lock_guard lock(mutex);
            // Records the thread of each request before answering, so by the time the client has
            // its answer the entry is there.
            threads.push_back(std::this_thread::get_id());
          }
          answer_target(std::move(request));
        },
        45s, 1000, 8, true, handed);
    auto stream = front.connect();
    ASSERT_TRUE(stream);
    TlsAnswers answers(*stream);
    for (const auto* target : {"/one", "/two", "/three", "/four", "/five"}) {
      const bool last = std::string_view(target) == "/five";
      // The header line for the last request carries its own line end, so the blank line before
      // the body is right in both forms. Asking for a close on the fifth request lets ends() below
      // return without the idle wait.
      ASSERT_TRUE(answers.send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n{}\r\n!", target,
                                           last ? "Connection: close\r\n" : "")));
      auto answer = answers.answer();
      ASSERT_TRUE(answer) << target;
      EXPECT_EQ(answer->body, std::string(target) + "!");
    }
    EXPECT_TRUE(answers.ends());
    std::lock_guard lock(mutex);
    ASSERT_EQ(threads.size(), 5u);
    // All five entries must equal the first, so handing a kept connection to another thread
    // between two requests would fail here.
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 5) << "one thread for the connection";
    EXPECT_EQ(front.requests(), 5);
    EXPECT_EQ(front.handed_requests(), handed ? 5 : 0);
  }
}

}  // namespace
}  // namespace tovrel_relay::plainhttp
