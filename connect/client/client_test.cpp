/*
 * Checks the account client against a scripted relay that plays prepared answers in order and
 * records the requests it receives. The first tests need no server: they feed errors straight into
 * `connect_error` and change the environment variable to see which origin is chosen. The later
 * ones call a real `ConnectClient` and compare both sides, the typed result and the request as
 * sent. The order of calls matters in them, since a call takes the next answer of its script.
 */
#include "connect/client/client.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/trace.hpp"
#include "sync/relay_http/test_relay_server.hpp"

namespace tovrel::connect::client {
namespace {

using sync::relay_http::testing::AnswerScript;
using sync::relay_http::testing::ScriptedRelay;

// Wraps a result in the service's success envelope: `ok("{}")` answers 200 with
// `{"ok":true,"result":{}}`.
std::string ok(std::string_view result) { return ScriptedRelay::answer(200, R"({"ok":true,"result":)" + std::string(result) + "}"); }
// The error object holds a code and no message. A header passed in must bring its own line end, as
// in "Retry-After: 0\r\n".
std::string refusal(int status, std::string_view code, std::string_view headers = "") {
  return ScriptedRelay::answer(status, R"({"ok":false,"error":{"code":")" + std::string(code) + R"("}})", headers);
}

// Makes a new client at each call, so whatever carries over between two calls on one script is not
// kept in the client object.
ConnectClient client_of(const AnswerScript& script) { return ConnectClient(RelayUrl::parse(script.origin()).value()); }

// The head's first line and the body of a recorded request.
std::pair<std::string, std::string> line_and_body(const std::string& request) {
  // The 4 skips the blank line's own "\r\n\r\n", so a request without a body gives an empty second
  // part.
  return {request.substr(0, request.find("\r\n")), request.substr(request.find("\r\n\r\n") + 4)};
}

TEST(ConnectError, MapsEveryCallError) {
  using K = ConnectErrorKind;
  // The last argument is the wait in seconds that the service asked for; left out, it stands for
  // an answer that named none.
  auto relay = [](std::uint16_t status, std::string code, std::optional<std::uint64_t> after = std::nullopt) {
    return ApiError{ApiError::Relay{status, std::move(code), after}};
  };
  // A bare kind converts to a `ConnectError`, so the table can mix plain kinds with errors that
  // carry a status, a code or a wait. The pairs with nearly equal codes, such as "forbidden" and
  // "Forbidden", pin down the exact comparison.
  const std::pair<ApiError, ConnectError> cases[] = {
      {ApiError{ApiError::Unreachable{}}, K::Unreachable},
      {ApiError{ApiError::Interrupted{}}, K::ConnectionBroke},
      {ApiError{ApiError::Sync{sync::SyncErrorKind::RelayUnreachable}}, K::Unreachable},
      {ApiError{ApiError::Sync{sync::SyncErrorKind::PinMismatch}}, K::LocalFailure},
      {relay(401, "anything"), K::SignInRefused},
      {relay(403, "forbidden"), K::Forbidden},
      {relay(403, "Forbidden"), ConnectError::refused_with_code(403, "Forbidden")},
      {relay(403, "join_pending"), K::JoinPending},
      {relay(403, "join_refused"), K::JoinRefused},
      {relay(403, "not_in_group"), K::NotInGroup},
      {relay(403, "account_limit"), K::AccountLimit},
      {relay(403, "account_required"), K::AccountRequired},
      {relay(403, "device_removed"), ConnectError::refused_with_code(403, "device_removed")},
      {relay(404, "x"), K::NotKnown},
      {relay(405, "x"), K::NotKnown},
      {relay(409, "conflict"), K::Conflict},
      {relay(409, "account_id_taken"), K::AccountIdTaken},
      {relay(409, "other"), ConnectError::refused_with_code(409, "other")},
      {relay(429, "rate_limited"), ConnectError::rate_limited(60)},
      {relay(429, "rate_limited", 0), ConnectError::rate_limited(1)},
      {relay(429, "rate_limited", 42), ConnectError::rate_limited(42)},
      {relay(500, "boom"), ConnectError::refused_with_code(500, "boom")},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(connect_error(error), expected) << expected.text();
  EXPECT_EQ(ConnectError::rate_limited(42).text(), "Tovrel Connect asks to wait 42 seconds.");
  EXPECT_EQ(ConnectError::refused_with_code(500, "boom").text(), "Tovrel Connect refused this step (500 boom).");
}

// Two refusals carry the service's sentence: a signature over another origin (with the
// address this computer used) and a device that still holds the account.
TEST(ConnectError, SaysTheServicesWordsForAnOtherOriginAndALiveDevice) {
  const std::string said = "The signature is not one of the key over the account message of this Connect, "
                           "https://connect.example.com.";
  // The origin is the second argument and comes back inside the sentence, next to the service's
  // own words.
  const auto other = connect_error(ApiError{ApiError::Relay{400, "other_origin", std::nullopt, said}},
                                   "http://127.0.0.1:8445");
  EXPECT_EQ(other.kind(), ConnectErrorKind::OtherOrigin);
  EXPECT_EQ(other.text(),
            "Tovrel Connect did not take this computer's signature: this computer signed for http://127.0.0.1:8445, "
            "the address it reaches the service by (TOVREL_CONNECT_URL), and the service expects another. The "
            "service says: " + said);
  const auto live =
      connect_error(ApiError{ApiError::Relay{409, "device_live", std::nullopt, "A device\x1b[2J holds it."}});
  EXPECT_EQ(live.kind(), ConnectErrorKind::DeviceStillLive);
  EXPECT_EQ(live.text(), "Tovrel Connect did not recover the account. A device\\u{1b}[2J holds it.");
}

// Collects the origins that the client logs. Everything is enabled, and `event` does the filtering
// by target; it relies on the origin being the first field and on its value being held as
// `trace::Debug`.
struct Events : trace::Subscriber {
  std::vector<std::string> messages;
  bool enabled(std::string_view, trace::Level) const override { return true; }
  void event(const trace::Event& e) override {
    if (e.target == "tovrel::connect::client") messages.push_back(std::get<trace::Debug>(e.fields[0].value).text);
  }
};

// The noted origin lives in a static that outlasts this test. The count of 1 still holds when the
// test is repeated in one process, because the last value set below differs from the first one and
// so replaces it.
TEST(ConfiguredOrigin, ComesFromTheEnvironmentOrTheBuild) {
  auto events = std::make_shared<Events>();
  trace::ScopedSubscriber scoped(events);
  ::unsetenv("TOVREL_CONNECT_URL");
  const auto built_in = configured_origin();
  EXPECT_TRUE(built_in.starts_with("https://"));
  // Empty and white-space-only values must behave as if the variable were not set.
  for (auto blank : {"", "  \t"}) {
    ::setenv("TOVREL_CONNECT_URL", blank, 1);
    EXPECT_EQ(configured_origin(), built_in);
  }
  ::setenv("TOVREL_CONNECT_URL", " http://127.0.0.1:9 ", 1);
  // The configured text keeps its outer spaces; it is the URL parser that drops them, as the next
  // check shows.
  EXPECT_EQ(configured_origin(), " http://127.0.0.1:9 ");
  EXPECT_EQ(ConnectClient::configured().value().origin().origin, "http://127.0.0.1:9");
  // Logged once for the value, not at every call.
  EXPECT_EQ(events->messages.size(), 1u);
  ::setenv("TOVREL_CONNECT_URL", "http://example.com:9", 1);
  // Plain http was accepted above for the loopback address, but for this host name the parser
  // refuses it, and there is no fallback to the build's origin.
  EXPECT_EQ(ConnectClient::configured().error(), ConnectErrorKind::InvalidValue);
  ::unsetenv("TOVREL_CONNECT_URL");
}

TEST(ConnectClient, SendsEachOperationOnItsRoute) {
  const auto store = R"({"team_id":"t_abcdefghij","vault_id":"v","name":"n","created_at":1,"shared":false,"devices":[]})";
  // The five answers stand in the order of the five calls below; moving a call means moving its
  // answer and its expected request too.
  AnswerScript s({ok(R"({"account_id":"acc_abcdefghij","removed_from_stores":2})"),
                  ok(R"({"public_key":"k","device_id":"dev_abcdefghij","name":"n","platform":"mac","created_at":1})"),
                  ok(R"({"account_id":"acc_x","deleted_stores":0})"), ok("[" + std::string(store) + "]"),
                  ok(R"({"join_id":7})")});
  auto client = client_of(s);
  SecretText token("tok");
  EXPECT_EQ(client.remove_member(token, "acc_abcdefghij").value().removed_from_stores, 2u);
  EXPECT_EQ(client.confirm(token, 7, "k", 3, "st").value().device_id, "dev_abcdefghij");
  EXPECT_TRUE(client.delete_account(token));
  EXPECT_EQ(client.vault_stores(token).value().at(0).team_id, "t_abcdefghij");
  EXPECT_EQ(client.refuse(token, 7).value().join_id, 7u);
  auto requests = s.requests();
  // An assertion that stops the test, because the loop below uses the request's index to read
  // `expected`, which has five entries.
  ASSERT_EQ(requests.size(), 5u);
  const std::pair<std::string, std::string> expected[] = {
      {"DELETE /v1/account/group/members/acc_abcdefghij HTTP/1.1", ""},
      {"POST /v1/account/devices/pending/7/confirm HTTP/1.1", R"({"public_key":"k","version":3,"statement":"st"})"},
      {"DELETE /v1/account HTTP/1.1", "{}"},
      {"GET /v1/account/vaults HTTP/1.1", ""},
      {"POST /v1/account/devices/pending/7/refuse HTTP/1.1", "{}"},
  };
  // Bodies are compared exactly, which keeps apart the operations that send nothing from those
  // that send `{}`: removing a member has an empty body, deleting the account does not.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(line_and_body(requests[i]), expected[i]);
    EXPECT_NE(requests[i].find("Authorization: Bearer tok\r\n"), std::string::npos);
  }
}

TEST(ConnectClient, RefusesBadIdsWithoutSending) {
  AnswerScript s({ok("{}")});
  auto client = client_of(s);
  SecretText token("tok");
  // One id for each way to fail: capitals after the prefix, the wrong prefix, and a tail of nine
  // characters where the valid ids here have ten.
  for (auto id : {"acc_ABCDEFGHIJ", "grp_abcdefghij", "acc_abcdefghi"}) {
    EXPECT_EQ(client.remove_member(token, id).error(), ConnectErrorKind::InvalidValue) << id;
    EXPECT_EQ(client.confirm_member(token, id).error(), ConnectErrorKind::InvalidValue) << id;
  }
  EXPECT_EQ(client.revoke(token, "acc_abcdefghij", 1, "s").error(), ConnectErrorKind::InvalidValue);
  EXPECT_EQ(client.delete_vault_store(token, "t_abc").error(), ConnectErrorKind::InvalidValue);
  // The team id is a valid one, so it is the device id that must cause the refusal; this covers
  // the second half of the condition.
  EXPECT_EQ(client.add_store_device(token, "t_abcdefghij", "dev_abcdefgh01", "k").error(),
            ConnectErrorKind::InvalidValue);
  // The errors alone would not show that nothing was sent; the server's count does.
  EXPECT_EQ(s.count(), 0);
}

TEST(ConnectClient, SignInHasItsOwnRules) {
  const TokenRequest body{"acc_abcdefghij", "k", "n", "sig"};
  // One scripted answer serves both calls below, so the same refusal is seen once by `token` and
  // once by an ordinary operation, which reports it as a general 403.
  AnswerScript removed({refusal(403, "device_removed")});
  EXPECT_EQ(client_of(removed).token(body).error(), ConnectErrorKind::DeviceRemoved);
  SecretText token("tok");
  EXPECT_EQ(client_of(removed).account(token).error(), ConnectError::refused_with_code(403, "device_removed"));

  // Busy: the token exchange asks once, other operations again.
  AnswerScript busy({refusal(503, "busy", "Retry-After: 0\r\n"),
                     ok(R"({"token":"secret","expires_at":9,"account_id":"acc_abcdefghij","device_id":"dev_abcdefghij"})")});
  // The good answer is already waiting as the second one. A retry inside `token` would have
  // fetched it, so the busy error and the count of 1 show that it asked once; the next call then
  // receives the token.
  EXPECT_EQ(client_of(busy).token(body).error(), ConnectError::refused_with_code(503, "busy"));
  EXPECT_EQ(busy.count(), 1);
  EXPECT_EQ(client_of(busy).token(body).value().token.view(), "secret");
  auto [line, sent] = line_and_body(busy.requests()[0]);
  EXPECT_EQ(line, "POST /v1/account/token HTTP/1.1");
  EXPECT_EQ(sent, R"({"account_id":"acc_abcdefghij","public_key":"k","nonce":"n","signature":"sig"})");
  // Signing in is how a token is obtained, so the request must go out without a bearer header.
  EXPECT_EQ(busy.requests()[0].find("Authorization"), std::string::npos);

  // The same busy answer followed by a good one, now for an ordinary operation: a single call
  // makes two requests. The wait of 0 seconds keeps the test from pausing.
  AnswerScript retried({refusal(503, "busy", "Retry-After: 0\r\n"),
                        ok(R"({"account_id":"acc_x","name":"N","created_at":1,"devices":[]})")});
  EXPECT_EQ(client_of(retried).account(token).value().name, "N");
  EXPECT_EQ(retried.count(), 2);

  AnswerScript limited({refusal(429, "slow")});
  EXPECT_EQ(client_of(limited).group(token).error(), ConnectError::rate_limited(60));
  // The table now refuses the origin at once.
  EXPECT_EQ(client_of(limited).account(token).error().kind(), ConnectErrorKind::RateLimited);
  EXPECT_EQ(limited.count(), 1);
}

TEST(ConnectClient, ATunnelNodeAnswerWithAKeyOfAnotherNameIsRefused) {
  // The outer braces are left off so that the second answer can add one more key to the same
  // fields.
  const std::string node = R"("node_id":"node_abcdefgh23","account_id":"a","device_id":"d","name":"n","pin":"p","public_name":"","online":true,"created_at":1)";
  AnswerScript s({ok("{" + node + "}"), ok("{" + node + R"(,"extra":1})")});
  auto client = client_of(s);
  SecretText token("tok");
  EXPECT_EQ(client.register_node(token, "n", "p").value().node_id, "node_abcdefgh23");
  // The answer arrived with status 200, yet the unknown key makes it unreadable for this record,
  // and the caller sees that as `Unreachable`.
  EXPECT_EQ(client.register_node(token, "n", "p").error(), ConnectErrorKind::Unreachable);
  EXPECT_EQ(line_and_body(s.requests()[0]).second, R"({"name":"n","pin":"p"})");
}

}  // namespace
}  // namespace tovrel::connect::client
