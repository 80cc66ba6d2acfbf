/*
 * Checks how a relay's answer becomes a typed value or an ApiError, and how calls wait, retry and
 * hold back. The decode tests pass hand-built answers straight in, while the call tests run a
 * scripted relay on loopback and compare the result with the number of requests that reached it. A
 * 429 is remembered between calls under the origin's text, so the rate limit tests keep one url
 * for all their steps. The last tests cover pausing, the bytes of request bodies and the reading
 * of sign-in records, with no relay at all.
 */
#include "sync/relay_client/call.hpp"

#include <gtest/gtest.h>

#include "common/pin.hpp"
#include "relay/records_api/links.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_client/signin.hpp"
#include "sync/relay_http/test_relay_server.hpp"

namespace tovrel::sync::relay {
namespace {

using namespace std::chrono_literals;
using relay_http::Conn;
using relay_http::Request;
using relay_http::testing::AnswerScript;
using relay_http::testing::ScriptedRelay;

// One required field is enough for a body to fit, to miss it or to give it the wrong type.
struct Item {
  std::uint64_t id = 0;
  static constexpr std::string_view kName = "Item";
  static constexpr auto fields() { return std::tuple{json::fields::field("id", &Item::id)}; }
};

Answer answer(std::uint16_t status, std::string_view body, std::vector<relay_http::Header> headers = {}) {
  return Answer{status, std::move(headers), SecretBytes(body)};
}

TEST(Decode, ReadsTheEnvelope) {
  // The envelope comes as an object or as an array in field order, [ok, result]. Fields the record
  // does not know, like x here, are passed over.
  EXPECT_EQ(decode<Item>(answer(200, R"({"ok":true,"result":{"id":7,"x":[1]}})")).value().id, 7u);
  EXPECT_EQ(decode<Item>(answer(200, R"([true,{"id":8}])")).value().id, 8u);
  // NoValue takes an envelope with no result and also drops whatever result is there, whereas Item
  // needs one that fits.
  EXPECT_TRUE(decode<NoValue>(answer(200, R"({"ok":true})")));
  EXPECT_TRUE(decode<NoValue>(answer(201, R"({"ok":true,"result":{"any":[1,{"x":null}]}})")));
  EXPECT_TRUE(decode<json::Json>(answer(200, R"({"ok":true,"result":null})")).value().is_null());

  // None of these may pass for a value or for an error the service itself gave. The rows without a
  // note have a repeated key, text after the envelope, a fourth array element, a body that is not
  // JSON, an empty body, no ok at all, and an ok that is not a boolean. The 429 row shows that the
  // status alone does not make a relay error.
  const std::pair<std::uint16_t, std::string_view> unreachable[] = {
      {200, R"({"ok":true})"},                                      // a record refuses null
      {200, R"({"ok":true,"result":{"id":"7"}})"},                  // a record that does not fit
      {302, R"({"ok":true,"result":{"id":7}})"},                    // ok outside 2xx
      {200, R"({"ok":false,"error":{"code":"device_removed"}})"},  // an error below 400
      {200, R"({"ok":true,"ok":true,"result":{"id":7}})"},
      {200, R"({"ok":true,"result":{"id":7}} {})"},
      {200, R"([true,{"id":7},null,1])"},
      {429, "<html>Too many</html>"},
      {500, ""},
      {200, R"({"result":{"id":7}})"},
      {200, R"({"ok":1})"},
  };
  for (const auto& [status, body] : unreachable) {
    auto d = decode<Item>(answer(status, body));
    ASSERT_FALSE(d) << body;
    EXPECT_TRUE(d.error().is_unreachable()) << body;
  }
  // Nested 127 levels read; 128 do not.
  std::string deep = std::string(126, '[') + std::string(126, ']');
  // The envelope object is a level of its own, so 126 arrays inside it make 127.
  EXPECT_TRUE(decode<json::Json>(answer(200, R"({"ok":true,"result":)" + deep + "}")));
  // One more pair of brackets gives 127 arrays and, with the envelope, 128 levels.
  deep = "[" + deep + "]";
  EXPECT_FALSE(decode<json::Json>(answer(200, R"({"ok":true,"result":)" + deep + "}")));
}

TEST(Decode, ErrorEnvelopesKeepTheServiceCode) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    std::vector<relay_http::Header> headers;
    std::string_view code;
    std::optional<std::uint64_t> retry_after;
  };
  // A missing or empty error code becomes "relay_error", and the array envelope carries its error
  // in third place. Retry-After counts only as whole seconds: "+7" reads as 7, while a fraction, a
  // negative number, two numbers or a date leave it unset without spoiling the error. Of two such
  // headers the first one wins, hence 3 and not 9.
  const Case cases[] = {
      {500, R"({"ok":false})", {}, "relay_error", std::nullopt},
      {500, R"({"ok":false,"error":{"code":""}})", {}, "relay_error", std::nullopt},
      {403, R"({"ok":false,"error":{"code":"forbidden","message":"no"}})", {}, "forbidden", std::nullopt},
      {503, R"([false,null,{"code":"busy"}])", {{"retry-after", "+7"}}, "busy", 7},
      {503, R"({"ok":false})", {{"retry-after", "7.5"}}, "relay_error", std::nullopt},
      {503, R"({"ok":false})", {{"retry-after", "-7"}}, "relay_error", std::nullopt},
      {503, R"({"ok":false})", {{"retry-after", "7 7"}}, "relay_error", std::nullopt},
      {503, R"({"ok":false})", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "relay_error", std::nullopt},
      {503, R"({"ok":false})", {{"retry-after", "3"}, {"retry-after", "9"}}, "relay_error", 3},
  };
  for (const auto& c : cases) {
    auto d = decode<Item>(answer(c.status, c.body, c.headers));
    ASSERT_FALSE(d) << c.body;
    // Checked before the pointer is used below, since an unreachable error carries no relay part.
    ASSERT_NE(d.error().relay(), nullptr) << c.body;
    EXPECT_EQ(d.error().relay()->status, c.status);
    EXPECT_EQ(d.error().relay()->code, c.code) << c.body;
    EXPECT_EQ(d.error().relay()->retry_after, c.retry_after) << c.body;
  }
}

RelayUrl url_of(const AnswerScript& script) { return RelayUrl::parse(script.origin()).value(); }

// The deadline runs from the moment the request is built. Its 20 seconds leave room for the busy
// waits, and still end a call that hangs.
Request get(std::string path = "/v1/x") {
  Request r;
  r.path = std::move(path);
  r.deadline = Clock::now() + 20s;
  return r;
}

// Retry-After: 0 keeps the retry tests quick, because an answer without the header costs a wait of
// 2 seconds.
const std::string kBusyNow = ScriptedRelay::answer(503, R"({"ok":false,"error":{"code":"busy"}})", "Retry-After: 0\r\n");
const std::string kItem = ScriptedRelay::answer(200, R"({"ok":true,"result":{"id":5}})");

TEST(Call, RetriesWhileBusyAtMostThreeTimes) {
  // Two busy answers use up two of the three retries, and the third request gets the item.
  AnswerScript s({kBusyNow, kBusyNow, kItem});
  EXPECT_EQ(call<Item>(url_of(s), get()).value().id, 5u);
  EXPECT_EQ(s.count(), 3);

  // The single scripted answer serves every request. The first try and three retries make 4, and
  // then the last 503 is handed back as the error.
  AnswerScript always({kBusyNow});
  auto busy = call<Item>(url_of(always), get());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().relay()->status, 503);
  EXPECT_EQ(busy.error().relay()->code, "busy");
  EXPECT_EQ(always.count(), 4);

  // The item is ready as the second answer, so a count of 1 proves that no retry was made.
  AnswerScript once({kBusyNow, kItem});
  EXPECT_EQ(call_without_busy_retries<Item>(url_of(once), get()).error().relay()->status, 503);
  EXPECT_EQ(once.count(), 1);
}

TEST(Call, ABusyWaitStopsAtTheDeadlineOrACancel) {
  // No Retry-After: a 2-second wait, which a deadline 1 second away does not allow.
  AnswerScript s({ScriptedRelay::answer(503, R"({"ok":false})"), kItem});
  auto soon = get();
  soon.deadline = Clock::now() + 1s;
  // The caller gets the 503 already in hand, not a timeout, and the relay sees no second request.
  EXPECT_EQ(call<Item>(url_of(s), soon).error().relay()->status, 503);
  EXPECT_EQ(s.count(), 1);

  // The 120 seconds asked for are cut to a wait of 5, which the close after 300 ms then ends.
  AnswerScript w({ScriptedRelay::answer(503, R"({"ok":false})", "Retry-After: 120\r\n"), kItem});
  auto cancellable = get();
  cancellable.cancel = relay_http::Cancel::make();
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    cancellable.cancel->close();
  });
  auto started = Clock::now();
  auto result = call<Item>(url_of(w), cancellable);
  // The thread uses cancellable by reference, and destroying a thread that was not joined ends the
  // program.
  closer.join();
  // A cancelled wait still reports the busy answer that started it.
  EXPECT_EQ(result.error().relay()->status, 503);
  EXPECT_LT(Clock::now() - started, 3s);  // the wait would be 5 s
  EXPECT_EQ(w.count(), 1);
}

TEST(Call, ATooManyRequestsAnswerKeepsLaterCallsAway) {
  AnswerScript s({ScriptedRelay::answer(429, R"({"ok":false,"error":{"code":"slow_down"}})", "Retry-After: 1000\r\n"), kItem});
  auto url = url_of(s);
  auto first = call<Item>(url, get());
  ASSERT_NE(first.error().relay(), nullptr);
  // For a 429 the service's own code gives way to "rate_limited", and the 1000 seconds are cut to
  // 300.
  EXPECT_EQ(*first.error().relay(), (ApiError::Relay{429, "rate_limited", 300}));
  auto refused = call<Item>(url, get());
  EXPECT_EQ(refused.error().relay()->code, "rate_limited");
  // The refusal counts down, so a second may have gone by since the first call.
  EXPECT_GE(refused.error().relay()->retry_after.value(), 299u);
  EXPECT_EQ(s.count(), 1);
  // A limit on the whole origin also stops calls made in a scope. The count stays at 1 because
  // both refusals are given locally.
  EXPECT_EQ(call_in_scope<Item>(url, get(), "peer-reads").error().relay()->code, "rate_limited");
  EXPECT_EQ(s.count(), 1);
}

TEST(Call, AScopedLimitKeepsOnlyItsScopeAway) {
  AnswerScript s({ScriptedRelay::answer(429, R"({"ok":false})", "Retry-After: 0\r\n"), kItem});
  auto url = url_of(s);
  auto limited_call = call_in_scope<Item>(url, get(), "peer-reads");
  EXPECT_EQ(limited_call.error().relay()->retry_after, 1u);  // 0 becomes 1
  // A scope's limit is kept under the origin, a space and the scope's name.
  EXPECT_TRUE(limited(url.origin + " peer-reads"));
  EXPECT_TRUE(call_in_scope<Item>(url, get(), "peer-calls"));
  EXPECT_TRUE(call<Item>(url, get()));
  EXPECT_EQ(call_in_scope<Item>(url, get(), "peer-reads").error().relay()->code, "rate_limited");
  // The limited call, the one in the other scope and the one without a scope reached the relay.
  // The repeated "peer-reads" call did not.
  EXPECT_EQ(s.count(), 3);
  // The first lookup after the refusal ran out removes it.
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(limited(url.origin + " peer-reads"));
  EXPECT_TRUE(call_in_scope<Item>(url, get(), "peer-reads"));
}

TEST(Call, TransportFailuresMapToTheirKinds) {
  // Binding port 0 and closing again yields a port number on which nothing listens, so the
  // connection is refused.
  auto closed = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
  auto port = closed.local_addr().value().port();
  closed.close();
  EXPECT_TRUE(call<Item>(RelayUrl::parse("http://127.0.0.1:" + std::to_string(port)).value(), get())
                  .error()
                  .is_unreachable());

  // This relay reads the whole request and hangs up without an answer. Whether it acted on the
  // POST stays unknown, which is why the error is interrupted and not unreachable.
  ScriptedRelay dropping([](Conn& conn) { (void)ScriptedRelay::read_request(conn); });
  auto post = json_request("POST", "/v1/x", nullptr, json::Json::object()).value();
  EXPECT_TRUE(call<Item>(RelayUrl::parse(dropping.origin()).value(), post).error().is_interrupted());

  auto pki = tovrel::testing::TestPki::make("127.0.0.1");
  ScriptedRelay tls([](Conn& conn) { (void)ScriptedRelay::read_request(conn); }, pki.server);
  auto url = RelayUrl::parse(tls.tls_origin()).value();
  // The pin comes from a second certificate made for the same address, so it cannot match the one
  // the relay shows.
  url.pin = net::pin::Pin::of_certificate(tovrel::testing::TestPki::make("127.0.0.1").leaf.der).digest();
  auto mismatch = call<Item>(url, get());
  // A wrong pin is found on this side, so it arrives as a sync error and has no relay status.
  ASSERT_NE(mismatch.error().sync(), nullptr);
  EXPECT_EQ(*mismatch.error().sync(), SyncErrorKind::PinMismatch);
}

TEST(Pause, EndsEarlyForADeadlineOrACancel) {
  Request r;
  // True means the full time was waited, even when that time is zero; false means it was cut
  // short.
  EXPECT_TRUE(pause(r, Clock::duration::zero()));
  r.deadline = Clock::now() + 50ms;
  EXPECT_FALSE(pause(r, 1s));
  // With the deadline gone, only the cancel can end the next pause.
  r.deadline.reset();
  r.cancel = relay_http::Cancel::make();
  // Closed before the pause begins, which must count just as much as a close during it.
  r.cancel->close();
  EXPECT_FALSE(pause(r, 1s));
}

TEST(JsonRequest, WritesCompactBodies) {
  SecretText token("t");
  using tovrel_relay::api::LinkRequestRef;
  auto link = json_request("POST", "/v1/devices/link", &token, LinkRequestRef{"code-1", "Mac \"Bo\"", "key"}).value();
  EXPECT_EQ(std::get<relay_http::JsonBody>(link.body).bytes.view(),
            R"({"code":"code-1","device_name":"Mac \"Bo\"","public_key":"key"})");
  // The request points at the caller's token and holds no copy, so the token must outlive it.
  EXPECT_EQ(link.token, &token);
  // Keys go out in the record's order, not sorted.
  auto ask = json_request("POST", "/v1/auth/challenge", nullptr, ChallengeBody{*tovrel_relay::ids::TeamId::parse("t_abcdefghij"), "k"}).value();
  EXPECT_EQ(std::get<relay_http::JsonBody>(ask.body).bytes.view(), R"({"team_id":"t_abcdefghij","public_key":"k"})");
  // A Json tree sorts its keys, so b and a go out as a and b, unlike the records above.
  auto tree = json_request("PUT", "/v1/x", nullptr, json::Json{{"b", 1}, {"a", true}}).value();
  EXPECT_EQ(std::get<relay_http::JsonBody>(tree.body).bytes.view(), R"({"a":true,"b":1})");
  // A number JSON has no text for is refused, not sent as null.
  EXPECT_EQ(json_request("PUT", "/v1/x", nullptr, json::Json{{"a", std::nan("")}}).error(), HttpError::Invalid);
}

TEST(SignInRecords, ReadByTheAnswerRules) {
  using json::fields::read_text;
  EXPECT_EQ(read_text<Challenge>(R"({"nonce":"n","expires_at":60,"origin":"o","extra":[1,2]})").value().origin, "o");
  // The array form must match the field count: three elements read, but the four in the cases
  // below are refused.
  EXPECT_EQ(read_text<Challenge>(R"(["n",60,"o"])").value().nonce, "n");
  for (auto bad : {R"({"origin":"o","expires_at":60})", R"({"nonce":"n","expires_at":60})", R"({"nonce":"n","origin":"o"})",
                   R"(["n",60,"o","x"])", "null"}) {
    EXPECT_FALSE(read_text<Challenge>(bad)) << bad;
  }
  // The rest of a token answer as the relay writes it; each case puts its own times first.
  const std::string rest = R"("team":"T","member_id":2,"member_name":"ann","role":"member","key_holder":false)";
  // An expiry of 0 is a valid number here and does not count as missing.
  auto token = read_text<TokenAnswer>(R"({"token":"s","expires_at":0,"team_id":"t_abcdefghij","device_id":3,)" + rest + "}");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token.view(), "s");
  EXPECT_EQ(token->device_id.value, 3u);
  for (const std::string bad : {R"({"token":"s","team_id":"t","device_id":3,)",
                                R"({"token":"s","expires_at":1.5,"team_id":"t","device_id":3,)",
                                R"({"token":"s","expires_at":-1,"team_id":"t","device_id":3,)",
                                R"({"token":"s","token":"s","expires_at":1,"team_id":"t","device_id":3,)"}) {
    EXPECT_FALSE(read_text<TokenAnswer>(bad + rest + "}")) << bad;
  }
}

}  // namespace
}  // namespace tovrel::sync::relay
