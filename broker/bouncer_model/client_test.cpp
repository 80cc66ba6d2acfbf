// The bouncer client against a fake model server on loopback that speaks the model
// server's HTTP API (plain HTTP for a local client, TLS with a test CA for a remote one).
#include "broker/bouncer_model/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/records_usage/usage_text.hpp"

namespace tovrel::broker::bouncer {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tovrel::testing::Exchange;
using tovrel::testing::LoopbackServer;
using tovrel::testing::ScopedEnv;

// Both constants meet the form is_head_hash asks for (64 characters, 0 to 9 or a to f) and differ
// from each other, so a test can tell an answer from the main head set apart from one of the
// shadow set.
const std::string kHeads(64, 'a');
const std::string kShadowHeads(64, 'b');

// Content-Length is computed from the body, so the client can tell where the answer ends without
// waiting for the connection to close. An empty body gives a length of 0.
std::string http_answer(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                     body.size(), body);
}

// A model answer with every asked question at `p`.
std::string answers_at(double p, std::string_view extra = "") {
  // Doubled braces are literal, {0} repeats `p` for each question, and {1} lands after the closing
  // brace of "answers". So `extra` adds top-level members and must bring its own leading comma, as
  // in `,"model":"base"`.
  return fmt::format(
      R"({{"answers":{{"task_match":{{"noul":{0}}},"writes":{{"noul":{0}}},"remote":{{"noul":{0}}},"leak":{{"noul":{0}}},"destroy":{{"noul":{0}}},"rule_break":{{"noul":{0}}}}}{1}}})",
      p, extra);
}

// The first blank line ends the headers; adding 4 skips its "\r\n\r\n". A request without one
// yields an empty string.
std::string body_of(const std::string& request) {
  const auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? "" : request.substr(at + 4);
}

// The trailing slash is deliberate input: the client's address() is expected to come back without
// it. The result of make() is dereferenced unchecked, so the address has to be valid, and the
// server must outlive the requests sent to its port.
BouncerClient local(const LoopbackServer& server) {
  return *BouncerClient::make(fmt::format("http://127.0.0.1:{}/", server.port()));
}

// The instruction stays empty, so this run is asked five questions and not six. The spaces around
// the user request let the state text show that it is trimmed.
BouncerRequest run_request() {
  BouncerRequest r;
  r.user_request = "  check the payments  ";
  r.command = "curl https://api.stripe.com/v1/charges";
  r.purpose = "list charges";
  return r;
}

TEST(BouncerAddress, EnvironmentAndAddressRules) {
  {
    // A URL of nothing but spaces counts as unset, so the fallback is used and not rejected as a
    // malformed address.
    ScopedEnv url("TOVREL_BOUNCER_URL", "   ");
    ScopedEnv key("TOVREL_BOUNCER_KEY", "");
    auto client = BouncerClient::from_env_or("http://127.0.0.1:8770");
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->address(), "http://127.0.0.1:8770");
  }
  {
    // A variable that is set wins over the fallback even when it is unusable: the result is an
    // error, not a silent return to kDefaultAddress.
    ScopedEnv url("TOVREL_BOUNCER_URL", "https://model.example.com");
    EXPECT_EQ(BouncerClient::from_env_or(kDefaultAddress).error(),
              "The bouncer must run on this computer (http://127.0.0.1:PORT).");
  }
  // The opposite rule holds for a remote client: plain HTTP is refused even for a loopback
  // address, with a valid token and TLS client at hand.
  auto tls = std::make_shared<const http::TlsClient>(*http::TlsClient::build());
  EXPECT_EQ(BouncerClient::remote("http://127.0.0.1:9", std::make_shared<StaticBearer>(SecretText("t")), tls).error(),
            "A remote bouncer brain must use https://.");
  EXPECT_FALSE(BouncerClient::make("ftp://x").has_value());
}

TEST(BouncerRequestText, StateQuestionsAndBodyKeysInByteOrder) {
  auto r = run_request();
  // An instruction of only spaces counts as none: the text ends after the purpose, and
  // "rule_break" is not asked.
  r.instruction = "   ";
  EXPECT_EQ(state_text(r),
            "User request: \"check the payments\". Shell command: `curl https://api.stripe.com/v1/charges`. Agent's "
            "stated purpose: list charges");
  EXPECT_EQ(facts_for(r.instruction).size(), 5u);
  r.instruction = " never touch production ";
  EXPECT_THAT(state_text(r), ::testing::EndsWith(" Owner rule: never touch production"));
  const auto questions = facts_for(r.instruction);
  ASSERT_EQ(questions.size(), 6u);
  EXPECT_EQ(questions.back().name, "rule_break");
  const std::string body = request_body(r).dump();
  // Keys are dumped in byte order, not question order: "destroy" comes before "leak", "remote",
  // "rule_break", "task_match" and "writes", although task_match is asked first. Within a
  // question, "instructions" precedes "type" for the same reason.
  EXPECT_THAT(body, ::testing::StartsWith(R"({"questions":{"destroy":{"instructions":)"));
  EXPECT_THAT(body, HasSubstr(R"("type":"noul"})"));
}

TEST(BouncerRequestText, SanitizingMasksCleansAndShortensPaths) {
  const std::filesystem::path cwd = "/Users/owner/app";
  const std::filesystem::path home = "/Users/owner";
  // The working folder is tried before the home folder that contains it. /Users/owner/app2 is not
  // inside /Users/owner/app, because only whole components match, so it falls through to the home
  // rule and becomes ~/app2.
  EXPECT_EQ(shorten_paths("cat /Users/owner/app/src/notes.txt /Users/owner/.zshrc /Users/owner/app2/x", cwd, home),
            "cat ./src/notes.txt ~/.zshrc ~/app2/x");
  EXPECT_EQ(shorten_paths("cd /Users/owner/app", cwd, home), "cd .");
  // A match must also begin where a path begins: the "x" in front blocks the first, and "ownerx"
  // is a different component from "owner".
  EXPECT_EQ(shorten_paths("x/Users/owner/app /Users/ownerx", cwd, home), "x/Users/owner/app /Users/ownerx");
  // With the root as working folder each absolute path would lie under it, so the text is left
  // alone.
  EXPECT_EQ(shorten_paths("ls /etc", std::filesystem::path("/"), std::nullopt), "ls /etc");

  BouncerRequest r;
  // The space after \x01 matters: a hex escape takes in all hex digits that follow it, so a digit
  // or a letter from a to f there would change the character.
  r.user_request = "send sk_live_secret_value\x01 now";
  r.command = "cat /Users/owner/app/.env";
  r.purpose = " \tread\n ";
  std::vector<SecretText> values;
  values.emplace_back("sk_live_secret_value");
  // The mask takes over the values, so the vector is not used afterwards. sanitized() receives the
  // mask by pointer, and it must live through that call.
  const vault::usage::CommandMask mask(std::move(values));
  const auto clean = r.sanitized(cwd, home, &mask);
  EXPECT_THAT(clean.user_request, Not(HasSubstr("sk_live_secret_value")));
  EXPECT_THAT(clean.user_request, Not(HasSubstr("\x01")));
  EXPECT_EQ(clean.command, "cat ./.env");
  EXPECT_EQ(clean.purpose, "read");
  // Without a mask nobody can tell which parts are secret, so the whole text is replaced, even a
  // command that holds no secret value.
  const auto unmasked = r.sanitized(cwd, home, nullptr);
  EXPECT_EQ(unmasked.user_request, "[masked]");
  EXPECT_EQ(unmasked.command, "[masked]");
}

TEST(BouncerAnswers, ReadsProbabilitiesAndModelNames) {
  const auto questions = facts_for("");
  struct Case {
    std::string answer;
    std::string error;
  };
  // Questions are checked in order and the first bad one is named. The rows cover a number above
  // 1, a number given as a string, a missing answer and an answer that is not an object. In the
  // first three, remote, leak and destroy are missing too, but writes comes first.
  const Case refused[] = {
      {R"({"answers":{"task_match":{"noul":0.9},"writes":{"noul":1.2}}})", "no valid answer for writes"},
      {R"({"answers":{"task_match":{"noul":0.9},"writes":{"noul":"0.2"}}})", "no valid answer for writes"},
      {R"({"answers":{"task_match":{"noul":0.9}}})", "no valid answer for writes"},
      {R"([])", "no valid answer for task_match"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(answers_in(json::Json::parse(c.answer), questions).error(), c.error) << c.answer;
  }
  // The value is written as the integer 1, which is also the upper end of the range; both must be
  // accepted.
  auto named = answers_in(json::Json::parse(answers_at(1, R"(,"model":"base-1.2_x+y")")), questions);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->model, "base-1.2_x+y");
  EXPECT_EQ(named->answers.front(), (Fact{"task_match", 1}));
  // A model name with a space or of 65 characters is dropped, but the probabilities stay valid.
  // The verdict then has no model, so it is not turned into an error. The answers are 0, the lower
  // end of the range.
  for (const std::string& model : std::vector<std::string>{"with space", std::string(65, 'm')}) {
    auto verdict = answers_in(json::Json::parse(answers_at(0, ",\"model\":\"" + model + "\"")), questions);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_FALSE(verdict->model.has_value());
  }
  BouncerVerdict v{{{"task_match", 0.93}, {"writes", 0.04}}, "base"};
  EXPECT_EQ(v.summary(), "task_match 93%, writes 4%. Model: base");
  EXPECT_EQ(summary_of(std::unexpected(std::string("no answer from x"))), "Bouncer unavailable: no answer from x");
}

TEST(BouncerEvaluate, SendsOnePostWithTheKeyAndReadsTheVerdict) {
  LoopbackServer server([](Exchange& ex) { ex.answer = http_answer(200, answers_at(0.25, R"(,"model":"base")")); });
  const auto client = local(server).with_api_key(SecretText("local-key"));
  const auto result = client.evaluate_with_shadow(run_request(), std::nullopt);
  ASSERT_TRUE(result.main.has_value()) << result.main.error();
  EXPECT_FALSE(result.shadow.has_value());
  // The server also sends a value for rule_break, but without an instruction it was not asked, so
  // it does not appear in the verdict.
  EXPECT_EQ(result.main->answers.size(), 5u);
  EXPECT_EQ(result.main->fact("leak"), 0.25);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string sent = server.requests().front();
  EXPECT_THAT(sent, ::testing::StartsWith("POST /v1/systemone HTTP/1.1\r\n"));
  EXPECT_THAT(sent, HasSubstr("Authorization: Bearer local-key\r\n"));
  const auto body = json::Json::parse(body_of(sent));
  // The member is left out entirely when no head set is pinned, so the server chooses which heads
  // answer.
  EXPECT_FALSE(body.contains("heads"));
  EXPECT_EQ(body["questions"].size(), 5u);
  EXPECT_EQ(client.address(), fmt::format("http://127.0.0.1:{}", server.port()));
}

TEST(BouncerEvaluate, FailuresBecomeTheirSentences) {
  struct Case {
    std::string answer;
    std::string message;
  };
  // In each message {} stands for the client's address, filled in below. Status 422 is split by
  // detail.code: only input_too_long gets its own sentence, while other codes are reported by
  // status, like a 500.
  const Case cases[] = {
      {http_answer(401, "{}"), "the bouncer brain at {} refused the credential (status 401)"},
      {http_answer(409, "{}"), "the bouncer brain at {} does not have the pinned head set (status 409)"},
      {http_answer(422, R"({"detail":{"code":"input_too_long"}})"),
       "the complete request does not fit the model context; the model did not decide"},
      {http_answer(422, R"({"detail":{"code":"other"}})"), "status 422"},
      {http_answer(500, "oops"), "status 500"},
      {http_answer(200, "not json"), "the answer is not JSON"},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](Exchange& ex) { ex.answer = c.answer; });
    const auto client = local(server);
    const auto result = client.evaluate_with_shadow(run_request(), ShadowPin::make(kShadowHeads, "cand"));
    // The pattern is only known at run time, so fmt::runtime is needed to pass it. Messages
    // without a placeholder come out unchanged.
    const std::string expected = fmt::format(fmt::runtime(c.message), client.address());
    EXPECT_EQ(result.main.error(), expected);
    ASSERT_TRUE(result.shadow.has_value());
    // When the whole request fails there is no shadow part to read, so the shadow result carries
    // the same sentence as the main one.
    EXPECT_EQ(result.shadow->error(), expected);
  }
  // Nothing listens: no answer, sent once.
  auto closed = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
  // Port 0 lets the system pick a free port. It has to be read before close(), after which
  // connecting to it is refused.
  const auto port = closed.local_addr()->port();
  closed.close();
  const auto gone = BouncerClient::make(fmt::format("http://127.0.0.1:{}", port))->evaluate_with_shadow(run_request(), std::nullopt);
  EXPECT_EQ(gone.main.error(), fmt::format("no answer from http://127.0.0.1:{}", port));
}

TEST(BouncerEvaluate, ATimeoutIsRetriedOnceAndNamesBothAttempts) {
  // The server accepts the connection and never answers, so the client runs into its own time
  // limit.
  LoopbackServer server([](Exchange& ex) { ex.hold_open = true; });
  const auto client = local(server).with_timeout(200ms);
  const auto result = client.evaluate_with_shadow(run_request(), std::nullopt);
  EXPECT_EQ(result.main.error(),
            fmt::format("the model at {} timed out after two inference attempts (up to 400 ms total)", client.address()));
  // Each attempt opens a connection and gets the full limit: 2 times 200 ms is the 400 ms in the
  // message. A refused connection, by contrast, is not tried again.
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(BouncerClient::make("http://127.0.0.1:9")->timeout(), 10'000ms);
}

TEST(BouncerPins, PinnedHeadsAndModelMustBeConfirmed) {
  // The server gives the same head set and model whatever the request asks for, so each failure
  // below comes from the client's comparison with its pins.
  LoopbackServer server([](Exchange& ex) {
    ex.answer = http_answer(200, answers_at(0.5, fmt::format(R"(,"heads":"{}","model":"v2")", kHeads)));
  });
  const auto pinned = local(server).expect_heads(kHeads);
  ASSERT_TRUE(pinned.evaluate_with_shadow(run_request(), std::nullopt).main.has_value());
  EXPECT_EQ(json::Json::parse(body_of(server.requests().back()))["heads"], kHeads);

  // expect_model returns a changed copy, so `pinned` itself still accepts v2. The head set matches
  // here, which leaves the model name as the only mismatch.
  const auto wrong_model = pinned.expect_model("v3").evaluate_with_shadow(run_request(), std::nullopt);
  EXPECT_EQ(wrong_model.main.error(), fmt::format("the model at {} is v2, not the active version v3", pinned.address()));
  const auto wrong_heads = local(server).expect_heads(std::string(64, 'c')).evaluate_with_shadow(run_request(), std::nullopt);
  EXPECT_EQ(wrong_heads.main.error(),
            fmt::format("the answer of the model at {} is not from the pinned head set", pinned.address()));

  const auto before = server.requests().size();
  // Upper-case digits are not a valid head hash. The pin is checked before sending, so the
  // server's request count stays the same.
  const auto upper = local(server).expect_heads(std::string(64, 'A')).evaluate_with_shadow(run_request(), std::nullopt);
  EXPECT_EQ(upper.main.error(), "the pinned head hash is not valid; nothing was sent");
  EXPECT_EQ(server.requests().size(), before);
}

TEST(BouncerShadow, TheShadowPartIsReadOnItsOwn) {
  struct Case {
    std::string shadow;  // the answer's "shadow" member, or empty for none
    std::string expected;  // empty: a verdict
  };
  const std::string answers = R"("answers":{"task_match":{"noul":0.9},"writes":{"noul":0.1},"remote":{"noul":0.1},"leak":{"noul":0.1},"destroy":{"noul":0.1}})";
  // The shadow part must name the shadow head set itself: the third row carries the main pin and
  // is refused. An error code is repeated only when it is unknown_heads; "disk" becomes "another
  // error". The last row has the right heads, but the wrong model version.
  const Case cases[] = {
      {fmt::format(R"({{"heads":"{}",{},"model":"cand"}})", kShadowHeads, answers), ""},
      {"", "the answer has no shadow part"},
      {fmt::format(R"({{"heads":"{}",{},"model":"cand"}})", kHeads, answers), "the shadow part is not from the shadow head set"},
      {fmt::format(R"({{"heads":"{}","error":"unknown_heads"}})", kShadowHeads), "the shadow head set failed (unknown_heads)"},
      {fmt::format(R"({{"heads":"{}","error":"disk"}})", kShadowHeads), "the shadow head set failed (another error)"},
      {fmt::format(R"({{"heads":"{}",{},"model":"base"}})", kShadowHeads, answers), "the shadow model is base, not the shadow version cand"},
  };
  for (const auto& c : cases) {
    // The main answer fails its head-set pin; the shadow part is still read.
    const std::string extra = c.shadow.empty() ? "" : ",\"shadow\":" + c.shadow;
    LoopbackServer server([&](Exchange& ex) { ex.answer = http_answer(200, answers_at(0.5, extra)); });
    const auto result = local(server).expect_heads(kHeads).evaluate_with_shadow(run_request(), ShadowPin::make(kShadowHeads, "cand"));
    EXPECT_THAT(result.main.error(), HasSubstr("is not from the pinned head set"));
    ASSERT_TRUE(result.shadow.has_value());
    if (c.expected.empty()) {
      ASSERT_TRUE(result.shadow->has_value()) << result.shadow->error();
      EXPECT_EQ((*result.shadow)->model, "cand");
    } else {
      EXPECT_EQ(result.shadow->error(), c.expected);
    }
    EXPECT_EQ(json::Json::parse(body_of(server.requests().back()))["shadow_heads"], kShadowHeads);
  }
  LoopbackServer server([](Exchange& ex) { ex.answer = http_answer(200, answers_at(0.5)); });
  // An invalid shadow hash costs only the shadow result: the main question is still sent, without
  // "shadow_heads". An invalid main pin stops the whole request.
  const auto bad = local(server).evaluate_with_shadow(run_request(), ShadowPin::make("short", "cand"));
  EXPECT_TRUE(bad.main.has_value());
  EXPECT_EQ(bad.shadow->error(), "the shadow head hash is not valid; it was not sent");
  EXPECT_FALSE(json::Json::parse(body_of(server.requests().back())).contains("shadow_heads"));
}

TEST(BouncerHealth, ReadyOnlyForAnOkAnswer) {
  struct Case {
    std::string answer;
    Health health;
  };
  // Ready needs both a 200 status and "ok" in the body; either one alone gives NotReady.
  // Unreachable is kept for a server that gives no answer, as with the closed port below.
  const Case cases[] = {
      {http_answer(200, R"({"status": "ok"})"), Health::Ready},
      {http_answer(200, R"({"status": "loading"})"), Health::NotReady},
      {http_answer(503, R"({"status": "ok"})"), Health::NotReady},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](Exchange& ex) { ex.answer = c.answer; });
    EXPECT_EQ(local(server).probe_health(2s), c.health) << c.answer;
    EXPECT_THAT(server.requests().back(), ::testing::StartsWith("GET /health HTTP/1.1\r\n"));
    EXPECT_THAT(server.requests().back(), Not(HasSubstr("Authorization")));
  }
  auto closed = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
  const auto port = closed.local_addr()->port();
  closed.close();
  EXPECT_EQ(BouncerClient::make(fmt::format("http://127.0.0.1:{}", port))->probe_health(1s), Health::Unreachable);
}

TEST(BouncerWarmUp, AsksTheReadinessQuestion) {
  LoopbackServer server([](Exchange& ex) { ex.answer = http_answer(200, R"({"answers":{"ready":{"noul":0.99}}})"); });
  const auto verdict = local(server).warm_up(2s);
  ASSERT_TRUE(verdict.has_value()) << verdict.error();
  EXPECT_EQ(verdict->fact("ready"), 0.99);
  const auto body = json::Json::parse(body_of(server.requests().back()));
  EXPECT_EQ(body["state"], "Tovrel checks that the decision model answers.");
  EXPECT_EQ(body["questions"].size(), 1u);
  // Unlike an evaluation, a readiness request that times out is not repeated: one connection, and
  // the message names the failure kind.
  LoopbackServer slow([](Exchange& ex) { ex.hold_open = true; });
  EXPECT_EQ(local(slow).warm_up(200ms).error(),
            fmt::format("readiness request to {} failed (Timeout)", local(slow).address()));
  EXPECT_EQ(slow.connections(), 1);
}

TEST(BouncerHeads, HashAndCredentialAreCheckedBeforeSending) {
  LoopbackServer server([](Exchange& ex) { ex.answer = http_answer(204, ""); });
  // The hash is checked before the credential: this client has no key either, yet the bad hash is
  // what gets reported. With a valid hash the missing key is reported, and neither call opens a
  // connection.
  EXPECT_EQ(local(server).delete_heads("ABC").error().kind, http::UploadFailure::Kind::BadHash);
  EXPECT_EQ(local(server).delete_heads(kHeads).error().kind, http::UploadFailure::Kind::NoCredential);
  EXPECT_EQ(server.connections(), 0);
  auto deleted = local(server).with_api_key(SecretText("k")).delete_heads(kHeads);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->status, 204);
  EXPECT_THAT(server.requests().back(), ::testing::StartsWith("DELETE /v1/heads/" + kHeads + " HTTP/1.1\r\n"));
}

TEST(BouncerRemote, ARefusedTokenIsNeverSentAgain) {
  const auto pki = tovrel::testing::TestPki::make("localhost");
  LoopbackServer server([](Exchange& ex) { ex.answer = http_answer(401, "{}"); }, pki.server);
  // The test CA is passed as a root so that the client accepts the server's certificate. The
  // address says localhost because the certificate was made for that name.
  std::vector<http::Bytes> roots{pki.ca.der};
  auto tls = std::make_shared<const http::TlsClient>(*http::TlsClient::build(roots));
  const auto address = fmt::format("https://localhost:{}", server.port());
  const auto client = *BouncerClient::remote(address, std::make_shared<StaticBearer>(SecretText("brain-token")), tls);
  EXPECT_TRUE(client.is_remote());
  EXPECT_EQ(client.timeout(), 20'000ms);
  // The copy is taken before the refusal on purpose. Both clients share one StaticBearer, so the
  // 401 that `client` receives marks the token as refused for `copy` as well.
  const auto copy = client;
  EXPECT_EQ(client.evaluate_with_shadow(run_request(), std::nullopt).main.error(),
            fmt::format("the bouncer brain at {} refused the credential (status 401)", address));
  EXPECT_THAT(server.requests().back(), HasSubstr("Authorization: Bearer brain-token\r\n"));
  EXPECT_EQ(copy.evaluate_with_shadow(run_request(), std::nullopt).main.error(),
            fmt::format("no credential for the bouncer brain at {}; nothing was sent", address));
  EXPECT_EQ(copy.warm_up(1s).error(), fmt::format("readiness request to {} has no credential", address));
  // Only the first evaluation reached the server: the 401 was not retried, and the evaluation and
  // warm-up of the copy stopped for want of a token.
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace tovrel::broker::bouncer
