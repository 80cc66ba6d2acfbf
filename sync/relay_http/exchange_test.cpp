/*
 * Runs whole exchanges against a scripted relay on loopback and checks the answer, the error kind
 * and often how many connections or requests the relay saw. Recorder supplies a handler that notes
 * each request before answering, so a test can inspect what was sent once exchange has returned.
 * The counts tell a retry, a reused connection and a refusal before connecting apart, which the
 * returned value alone would not show. Tests whose handler stays silent must set its done flag, or
 * the handler would never leave its loop.
 */
#include "sync/relay_http/exchange.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/pin.hpp"
#include "sync/relay_http/test_relay_server.hpp"

namespace tovrel::sync::relay_http {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRelay;
using tovrel::testing::TestPki;

const std::string kOk = ScriptedRelay::answer(200, R"({"ok":true})");

// Answers every request of a connection with `answer`, recording the requests.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> requests;

  // The handler keeps a pointer to this Recorder, so the Recorder must outlive the relay; the
  // tests declare it first. With keep false the handler returns after one answer, which ends the
  // connection.
  ScriptedRelay::Handler serve(std::string answer, bool keep = false) {
    return [this, answer, keep](Conn& conn) {
      for (;;) {
        auto request = ScriptedRelay::read_request(conn);
        if (request.empty()) return;
        {
          // Recorded before the answer goes out: a caller that has its answer finds the request in
          // the list.
          std::lock_guard lock(mutex);
          requests.push_back(request);
        }
        ScriptedRelay::write(conn, answer);
        if (!keep) return;
      }
    };
  }
};

Request get(std::string path) {
  Request r;
  r.path = std::move(path);
  r.deadline = Clock::now() + 10s;
  return r;
}

RelayUrl url_of(const std::string& origin) { return RelayUrl::parse(origin).value(); }

TEST(Exchange, PlainLoopbackRoundTrip) {
  Recorder rec;
  ScriptedRelay relay(rec.serve(ScriptedRelay::answer(201, R"({"ok":true,"result":7})", "X-Kind: test\r\n")));
  SecretText token("bearer-1");
  auto request = get("/v1/devices");
  request.token = &token;
  auto answer = exchange(url_of(relay.origin() + "/"), request);
  ASSERT_TRUE(answer) << debug_name(answer.error());
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body.view(), R"({"ok":true,"result":7})");
  EXPECT_EQ(answer->headers[2], (Header{"x-kind", "test"}));
  ASSERT_EQ(rec.requests.size(), 1u);
  // Without a KeepAlive the request asks for a close, and a GET without a body still states a
  // length of 0.
  EXPECT_EQ(rec.requests[0], "GET /v1/devices HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relay.port()) +
                                 "\r\nAuthorization: Bearer bearer-1\r\nContent-Length: 0\r\n"
                                 "User-Agent: tovrel-sync/1\r\nConnection: close\r\n\r\n");
}

TEST(Exchange, PinnedTlsAndItsFailuresAreToldApart) {
  auto pki = TestPki::make("127.0.0.1");
  Recorder rec;
  ScriptedRelay relay(rec.serve(kOk), pki.server);
  auto url = url_of(relay.tls_origin());

  url.pin = net::pin::Pin::of_certificate(pki.leaf.der).digest();
  auto answer = exchange(url, get("/v1/health"));
  ASSERT_TRUE(answer) << debug_name(answer.error());
  EXPECT_EQ(answer->status, 200);

  auto other = TestPki::make("127.0.0.1");
  url.pin = net::pin::Pin::of_certificate(other.leaf.der).digest();
  EXPECT_EQ(exchange(url, get("/v1/health")).error(), HttpError::PinMismatch);

  // Without a pin the system's roots decide, and they do not know the test CA: a matter of
  // trust, not of a relay that cannot be reached.
  url.pin.reset();
  EXPECT_EQ(exchange(url, get("/v1/health")).error(), HttpError::Untrusted);
  // Only the first exchange got as far as a request: a refused certificate ends the connection
  // before anything is written.
  EXPECT_EQ(rec.requests.size(), 1u);
}

TEST(Exchange, AnAlternativeIsTriedWhenThePrimaryIsUnreachable) {
  auto pki = TestPki::make("127.0.0.1");
  Recorder rec;
  ScriptedRelay relay(rec.serve(kOk), pki.server);
  // Listening on port 0 yields a free port, and closing the listener makes connects to it fail.
  // The primary thus fails at the TCP step, the failure that leads on to an alternative.
  auto closed = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
  auto closed_port = closed.local_addr().value().port();
  closed.close();
  auto url = url_of("https://127.0.0.1:" + std::to_string(closed_port));
  url.pin = net::pin::Pin::of_certificate(pki.leaf.der).digest();
  url = std::move(url).with_alternatives({"127.0.0.1:" + std::to_string(relay.port())}).value();
  EXPECT_TRUE(exchange(url, get("/v1/health")));
  EXPECT_EQ(rec.requests.size(), 1u);
}

TEST(Exchange, OverTlsABodyCutWithoutTheClosingAlertIsNotWhole) {
  auto pki = TestPki::make("127.0.0.1");
  for (bool alert : {true, false}) {
    ScriptedRelay relay(
        [alert](Conn& conn) {
          (void)ScriptedRelay::read_request(conn);
          // No Content-Length, so only the end of the stream marks the end of the body; over TLS
          // the closing alert tells that end from a cut.
          ScriptedRelay::write(conn, "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}");
          if (alert) {
            conn.close();
          } else {
            conn.socket().shutdown_both();  // the TCP connection ends, the TLS session does not
          }
        },
        pki.server);
    auto url = url_of(relay.tls_origin());
    url.pin = net::pin::Pin::of_certificate(pki.leaf.der).digest();
    auto answer = exchange(url, get("/v1/x"));
    if (alert) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body.view(), "{\"ok\":true}");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), HttpError::Interrupted);
    }
  }
}

TEST(Exchange, OnlyARepeatableRequestIsSentAgainAfterASilentClose) {
  std::atomic<int> served{0};
  ScriptedRelay relay([&](Conn& conn) {
    (void)ScriptedRelay::read_request(conn);
    // For the GET the first connection closes silently and the second answers, so 2 in all. After
    // the reset the POST meets the silent close again and is not repeated, so the count only rises
    // to 3.
    if (served++ == 0) return;  // closes without a byte of answer
    ScriptedRelay::write(conn, kOk);
  });
  auto url = url_of(relay.origin());
  EXPECT_TRUE(exchange(url, get("/v1/x")));
  EXPECT_EQ(relay.connections(), 2);

  served = 0;
  auto post = get("/v1/x");
  post.method = "POST";
  post.body = JsonBody{SecretBytes(std::string_view("{}"))};
  EXPECT_EQ(exchange(url, post).error(), HttpError::Interrupted);
  EXPECT_EQ(relay.connections(), 3);
}

TEST(Exchange, ASilentRelayIsInterruptedAtTheDeadlineAndNotAskedAgain) {
  std::atomic<bool> done{false};
  ScriptedRelay relay([&](Conn& conn) {
    (void)ScriptedRelay::read_request(conn);
    while (!done) std::this_thread::sleep_for(10ms);
  });
  auto request = get("/v1/x");
  // The timeout comes back from first_bytes as Interrupted, not Unreachable, so even a repeatable
  // GET is not sent again.
  request.deadline = Clock::now() + 300ms;
  EXPECT_EQ(exchange(url_of(relay.origin()), request).error(), HttpError::Interrupted);
  done = true;
  EXPECT_EQ(relay.connections(), 1);
}

TEST(Exchange, NothingIsSentWhenCancelledOrLateAlready) {
  Recorder rec;
  ScriptedRelay relay(rec.serve(kOk));
  auto url = url_of(relay.origin());
  auto cancelled = get("/v1/x");
  cancelled.cancel = Cancel::make();
  cancelled.cancel->close();
  EXPECT_EQ(exchange(url, cancelled).error(), HttpError::Unreachable);
  auto late = get("/v1/x");
  late.deadline = Clock::now() - 1ms;
  EXPECT_EQ(exchange(url, late).error(), HttpError::Unreachable);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(relay.connections(), 0);

  auto closed = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
  auto port = closed.local_addr().value().port();
  closed.close();
  EXPECT_EQ(exchange(url_of("http://127.0.0.1:" + std::to_string(port)), get("/v1/x")).error(),
            HttpError::Unreachable);
}

TEST(Exchange, ACancelEndsALongPollPromptly) {
  std::atomic<bool> done{false};
  ScriptedRelay relay([&](Conn& conn) {
    (void)ScriptedRelay::read_request(conn);
    while (!done) std::this_thread::sleep_for(10ms);
  });
  auto poll = get("/v1/feed?wait=25");
  poll.wait = 25s;
  // The 10 s deadline set by get would end the poll by itself; without it the limit is 30 s plus
  // the 25 s wait.
  poll.deadline.reset();
  poll.cancel = Cancel::make();
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    // The shut down socket reads as a silent close, which for a GET can lead to a second try; send
    // then sees the closed cancel and stops.
    poll.cancel->close();
  });
  auto started = Clock::now();
  auto answer = exchange(url_of(relay.origin()), poll);
  auto took = Clock::now() - started;
  closer.join();
  done = true;
  ASSERT_FALSE(answer);
  // A generous bound: the poll would otherwise wait 55 seconds.
  EXPECT_LT(took, 5s);
}

TEST(Exchange, ALocalRouteKeepsTheRequestOnThisMachine) {
  Recorder rec;
  ScriptedRelay relay(rec.serve(kOk));
  const std::string origin = "https://node-route.example.com";
  // The listener speaks plain TCP although the origin is https: the route replaces the address and
  // the TLS, while the Host header keeps the node's name.
  ASSERT_TRUE(set_local_route(origin, io::SocketAddr::loopback_v4(relay.port())));
  auto answer = exchange(url_of(origin), get("/v1/x"));
  // Cleared before the asserts, since a failed one leaves the test and the route would stay for
  // later tests.
  clear_local_route(origin);
  ASSERT_TRUE(answer);
  ASSERT_EQ(rec.requests.size(), 1u);
  EXPECT_NE(rec.requests[0].find("Host: node-route.example.com\r\n"), std::string::npos);
}

TEST(Exchange, AKeptConnectionCarriesSeveralRequests) {
  Recorder rec;
  ScriptedRelay relay(rec.serve(kOk, true));
  auto url = url_of(relay.origin());
  KeepAlive keep;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(exchange(url, get("/v1/x"), &keep));
  EXPECT_EQ(relay.connections(), 1);
  ASSERT_EQ(rec.requests.size(), 3u);
  EXPECT_EQ(rec.requests[2].find("Connection: close"), std::string::npos);

  // A kept connection that the relay closed meanwhile is replaced by a fresh one.
  ScriptedRelay closing(rec.serve(kOk, false));
  KeepAlive once;
  auto other = url_of(closing.origin());
  ASSERT_TRUE(exchange(other, get("/v1/x"), &once));
  // Lets the relay's close arrive, so that the kept connection shows it when it is taken out.
  std::this_thread::sleep_for(50ms);
  auto post = get("/v1/x");
  // A POST is not repeated after a silent close, so it succeeds only if the dead connection is
  // given up before an answer is awaited on it.
  post.method = "POST";
  post.body = JsonBody{SecretBytes(std::string_view("{}"))};
  ASSERT_TRUE(exchange(other, post, &once));
  EXPECT_EQ(closing.connections(), 2);
}

TEST(Exchange, AFileBodyIsStreamedAndMustHaveItsLength) {
  Recorder rec;
  ScriptedRelay relay(rec.serve(kOk));
  auto path = std::filesystem::temp_directory_path() / ("relay-body-" + std::to_string(::getpid()));
  {
    std::ofstream(path) << std::string(100'000, 'b');
  }
  auto put = get("/v1/copy");
  put.method = "PUT";
  put.body = FileBody{path, 100'000};
  EXPECT_TRUE(exchange(url_of(relay.origin()), put));
  // One byte less than the real size of 100,000. The file is checked before any connect, so this
  // request never reaches the relay and the list below holds just the first.
  put.body = FileBody{path, 99'999};
  EXPECT_EQ(exchange(url_of(relay.origin()), put).error(), HttpError::Invalid);
  std::filesystem::remove(path);
  ASSERT_EQ(rec.requests.size(), 1u);
  EXPECT_NE(rec.requests[0].find("Content-Type: application/octet-stream\r\nContent-Length: 100000\r\n"),
            std::string::npos);
  EXPECT_TRUE(rec.requests[0].ends_with(std::string(100'000, 'b')));
}

}  // namespace
}  // namespace tovrel::sync::relay_http
