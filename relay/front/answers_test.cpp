/*
 * Checks the answers and body limits over real connections: each server test starts a ServedServer
 * whose handler calls the functions under test, and a RawClient sends literal HTTP text and reads
 * back the answer. Expected bodies and messages are written out in full, so a change of wording,
 * key order or header order in the answers fails here. The envelope and challenge tests call their
 * functions directly, without a server.
 */
#include "relay/front/answers.hpp"

#include <gtest/gtest.h>

#include "relay/config/relay_config.hpp"
#include "relay/front/bodies.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/records_api/envelope.hpp"

namespace tovrel_relay::server::http {
namespace {

using plainhttp::testing::RawClient;
using plainhttp::testing::ServedServer;

// A server that keeps connections open, so that answers can be read one after another.
plainhttp::ServerSettings kept_alive() {
  // The policy agrees for every request, so a Connection: close seen by a test comes from how that
  // request was handled and not from a server that closes anyway.
  plainhttp::ServerSettings settings;
  settings.keep_alive = plainhttp::KeepAlivePolicy{[](const auto&, const auto&) { return true; }};
  return settings;
}

// The declared length and the bytes sent always agree, so a test picks a body's size with one
// number.
std::string post(std::string_view path, std::size_t length) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + std::string(length, 'a');
}

// One handler serves all the cases and chooses the answer by target. A path it does not know, such
// as /other, falls through to an error whose code the relay does not define.
TEST(Answers, JsonAnswersCarryTheirFixedHeadersInOrder) {
  ServedServer server([](Request request) {
    if (request.target() == "/ok") return respond_ok(std::move(request), Json{{"b", 1}, {"a", "x"}});
    if (request.target() == "/busy") return respond_busy(std::move(request));
    if (request.target() == "/own-retry") {
      return respond_json_with(std::move(request), 503, failure_envelope({"busy", "Later."}), false,
                               {*Header::from_bytes("Retry-After", "60")});
    }
    if (request.target() == "/limited") {
      return respond_json_with(std::move(request), 429, failure_envelope({"rate_limited", "Slow."}), false, {});
    }
    respond_error(std::move(request), {"no_such_code", "A \"quoted\" é message."});
  }, kept_alive());
  // Each call opens a new connection, so no case depends on whether an earlier answer left its
  // connection open.
  const auto get = [&](const char* path) {
    RawClient client(server.port());
    EXPECT_TRUE(client.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    return client.answer();
  };
  auto ok = get("/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status_line, "HTTP/1.1 200 OK");
  // The handler gave b before a, but the keys are written in sorted order.
  EXPECT_EQ(ok->body, R"({"ok":true,"result":{"a":"x","b":1}})");
  std::vector<std::string> names;
  for (const auto& [name, value] : ok->headers) names.push_back(name);
  // The whole list is compared, so an added or moved header fails the test. Server and Date are
  // not set by respond_json_with but come from the HTTP server beneath it.
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Cache-Control", "Content-Length"}));
  EXPECT_EQ(ok->header("Content-Type"), "application/json");
  EXPECT_EQ(ok->header("Cache-Control"), "no-store");

  auto own = get("/own-retry");
  ASSERT_TRUE(own);
  int retries = 0;
  // Counts the headers by name, because a default of 2 sent next to the caller's 60 could go
  // unnoticed if only one value were read.
  for (const auto& header : own->headers) retries += header.first == "Retry-After";
  EXPECT_EQ(retries, 1) << "only the caller's Retry-After";
  EXPECT_EQ(own->header("Retry-After"), "60");
  auto limited = get("/limited");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->header("Retry-After"), std::nullopt);
  auto other = get("/other");
  ASSERT_TRUE(other);
  // A code without a status of its own falls back to 500 but is still passed to the client. The
  // quotes in the message are escaped, while the é stays as it is.
  EXPECT_EQ(other->status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(other->body, R"({"ok":false,"error":{"code":"no_such_code","message":"A \"quoted\" é message."}})");

  RawClient busy(server.port());
  // The 10 bytes of body matter: the handler never reads them, so respond_busy cuts off the input
  // and the connection has to close.
  ASSERT_TRUE(busy.send(post("/busy", 10)));
  auto refused = busy.answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused->header("Retry-After"), "2");
  EXPECT_EQ(refused->header("Connection"), "close") << "the rest of the request is not read";
  EXPECT_EQ(refused->body, R"({"ok":false,"error":{"code":"busy","message":"The relay is busy. Try again in a moment."}})");
}

// The relay writes its envelope through the broker's wire writer and its clients read it
// through the relay's record: both must keep the same keys.
TEST(Answers, TheClientsEnvelopeReadsWhatTheRelayWrites) {
  using tovrel::json::fields::read_text;
  // The answer goes out through one type and is read back through another. A success must arrive
  // with a result and no error.
  auto success = read_text<api::Envelope<Json>>(success_envelope(Json{{"id", 7}}));
  ASSERT_TRUE(success);
  EXPECT_TRUE(success->ok);
  EXPECT_EQ(success->result, (Json{{"id", 7}}));
  EXPECT_FALSE(success->error);

  // The mirror case: the error's code and message survive the trip, and no result appears.
  auto failure = read_text<api::Envelope<Json>>(failure_envelope({"busy", "Later."}));
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->ok);
  EXPECT_FALSE(failure->result);
  ASSERT_TRUE(failure->error);
  EXPECT_EQ(failure->error->code, "busy");
  EXPECT_EQ(failure->error->message, "Later.");
}

// The handler passes on the request's real method, so the DELETE case shows that its body is not
// read. It answers with the number of bytes it got.
TEST(Answers, BodiesAreReadUpToTheirLimitAndNoFurther) {
  ServedServer server([](Request request) {
    const auto method = std::string(request.method().as_str());
    // The small limit keeps the chunked cases short. Paths other than /small use the 64 KiB limit
    // of the API.
    const std::uint64_t limit = request.target() == "/small" ? 1024 : kBodyLimit;
    auto body = read_body_max(request, method, limit);
    if (!body) return respond_error(std::move(request), body.error());
    respond_ok(std::move(request), Json(body->size()));
  }, kept_alive());
  // One exchange: the raw request, the exact body expected, and whether the answer must announce
  // that the connection closes.
  struct Case {
    std::string request;
    std::string body;
    bool closed;
  };
  // The chunk size is hexadecimal: 401 is 1025 bytes, one more than /small allows. As no length is
  // declared, only the reading loop can find this out.
  const std::string chunked_over =
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n" + std::string(1025, 'a') +
      "\r\n0\r\n\r\n";
  // 400 in hexadecimal is 1024 bytes, exactly the limit, which is still accepted.
  const std::string chunked_in =
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'a') +
      "\r\n0\r\n\r\n";
  // The first two cases sit on either side of the limit: 65536 bytes pass and 65537 are refused
  // from the declared length. The DELETE succeeds with a count of 0, yet its connection closes
  // because its 3 bytes were left unread.
  const Case cases[] = {
      {post("/", 65536), R"({"ok":true,"result":65536})", false},
      {post("/", 65537), R"({"ok":false,"error":{"code":"payload_too_large","message":"The body is larger than 64 KiB."}})", true},
      {chunked_in, R"({"ok":true,"result":1024})", false},
      {chunked_over, R"({"ok":false,"error":{"code":"payload_too_large","message":"The body is larger than 1 KiB."}})", true},
      {"DELETE / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", R"({"ok":true,"result":0})", true},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    auto answer = client.answer();
    ASSERT_TRUE(answer) << c.request.substr(0, 40);
    EXPECT_EQ(answer->body, c.body);
    // Compares two booleans, so it fails both when a needed close is missing and when a connection
    // closes without cause.
    EXPECT_EQ(answer->header("Connection") == "close", c.closed) << c.body;
  }
}

// A client that sends the whole of a body past the limit before it reads got a reset in
// place of the answer, as a stock client does with a chunked upload.
TEST(Answers, AClientThatSendsAllOfABodyPastTheLimitReadsThe413) {
  ServedServer server([](Request request) {
    auto body = read_body_max(request, "POST", kBodyLimit);
    if (!body) return respond_error(std::move(request), body.error());
    respond_ok(std::move(request), Json(body->size()));
  }, kept_alive());
  std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 10000 in hexadecimal is 65536 bytes, so the 32 chunks make 2 MiB, the same amount as the case
  // with a declared length and 32 times the limit.
  for (int i = 0; i < 32; ++i) chunked += "10000\r\n" + std::string(65536, 'a') + "\r\n";
  chunked += "0\r\n\r\n";
  // The two bodies are refused at different points: the chunked one after 65537 bytes have been
  // read, the declared one before any. Both clients go on sending regardless.
  const std::string cases[] = {chunked, post("/", 2 * 1024 * 1024)};
  for (const auto& request : cases) {
    RawClient client(server.port());
    (void)client.send(request);  // all of it, before a byte of the answer is read
    auto answer = client.answer();
    // No answer at all is the failure this test looks for, so it is checked before the status.
    ASSERT_TRUE(answer) << request.substr(0, 60);
    EXPECT_EQ(answer->status_line, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(answer->body, R"({"ok":false,"error":{"code":"payload_too_large","message":"The body is larger than 64 KiB."}})");
    EXPECT_EQ(answer->header("Connection"), "close");
  }
}

// The handler judges the headers alone, so the cases need not send a real feed.
TEST(Answers, TheFeedUploadNeedsALengthWithinItsLimit) {
  ServedServer server([](Request request) {
    auto ok = feed_length(request);
    if (!ok) return respond_error(std::move(request), ok.error());
    respond_ok(std::move(request), Json(true));
  });
  // Each text finishes the header block begun below. 360449 is one byte more than 352 KiB and is
  // refused though no body follows. The last case ends the headers at once, leaving no length to
  // find.
  const std::pair<std::string, std::string> cases[] = {
      {"Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", "Send the feed with Content-Length, not Transfer-Encoding."},
      {"Content-Length: 360449\r\n\r\n", "The body is larger than 352 KiB."},
      {"\r\n", "Content-Length is required."},
  };
  for (const auto& [rest, message] : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send("PUT /v1/feed HTTP/1.1\r\nHost: x\r\n" + rest));
    auto answer = client.answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->body.find(message), std::string::npos) << answer->body;
  }
}

// A default configuration has its MCP authorization settings, so only the second one has to have
// them removed.
TEST(Answers, OnlyMcpOnNodeAndPublicListenersCarriesTheChallenge) {
  config::RelayConfig with;
  config::RelayConfig without;
  without.mcp_authorization.reset();
  // A token that was presented and refused adds error="invalid_token". Without a token, as in the
  // next check, the challenge has only the metadata address and the scope.
  EXPECT_EQ(www_authenticate(with, "https://r.example", true),
            R"(Bearer resource_metadata="https://r.example/.well-known/oauth-protected-resource/mcp", scope="tovrel", error="invalid_token")");
  EXPECT_EQ(www_authenticate(with, "https://r.example", false),
            R"(Bearer resource_metadata="https://r.example/.well-known/oauth-protected-resource/mcp", scope="tovrel")");
  // Without the settings there is no challenge, even though a token was presented.
  EXPECT_EQ(www_authenticate(without, "https://r.example", true), std::nullopt);
  // The double quotes are part of the header's value: version 3 is sent as "3" with its quotes.
  EXPECT_EQ(etag(3)->value(), "\"3\"");
}

}  // namespace
}  // namespace tovrel_relay::server::http
