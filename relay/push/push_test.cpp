/*
 * Checks push delivery in layers, from pure functions up to running worker threads. The first
 * tests feed fixed values to the answer reader, summary check, body builder and throttle. The
 * schedule test keeps the service's stop flag set, so admitted jobs stay held and can be counted.
 * The database tests run real SQL against a team's store, because a target is looked up when a job
 * is made and checked again just before it is sent. The worker-mode tests call `send_job` directly
 * with a hand-built job, and the last one goes the whole way from `trigger` through the threads to
 * a loopback HTTP server.
 */
#include "relay/push/push.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/codec.hpp"
#include "relay/hub/hub_test_support.hpp"
#include "tests/support/loopback_server.hpp"

namespace tovrel_relay::server::push {
namespace {

using hub::testing::column;
using hub::testing::exec;
using Kind = DeliveryAnswer::Kind;
using namespace std::chrono_literals;

// Runs each answer through `read_answer` and then `gateway_action`, so a case fixes both the
// reading and the decision. With HTTP 200 the platform's status comes from the body:
// `{"status":410}` under a 200 still means gone. A 400 depends on its reason, where
// "BadDeviceToken" ends the handle and "TooBig" is a plain failure.
TEST(PushAnswers, EachGatewayAnswerHasItsAction) {
  struct Case {
    const char* what;
    std::optional<std::uint16_t> status;
    std::string body;
    Kind kind;
    // An absent, null or malformed platform reason reads as "Unknown", while an answer that cannot
    // be read at all leaves the reason empty and has kind `none`.
    std::string reason;
    Action action;
  };
  const Case cases[] = {
      {"delivered", 200, R"({"status":200})", Kind::platform, "Unknown", Action::sent},
      {"the device is gone", 200, R"({"status":410})", Kind::platform, "Unknown", Action::gone},
      {"a bad token", 200, R"({"status":400,"reason":"BadDeviceToken"})", Kind::platform, "BadDeviceToken", Action::gone},
      {"another 400", 200, R"({"status":400,"reason":"TooBig"})", Kind::platform, "TooBig", Action::failed},
      {"a reason that is no word", 200, R"({"status":400,"reason":"Bad Token"})", Kind::platform, "Unknown", Action::failed},
      {"a null reason", 200, R"({"status":200,"reason":null,"extra":1})", Kind::platform, "Unknown", Action::sent},
      {"an unreadable answer", 200, "ok", Kind::none, "", Action::failed},
      {"a stale request", 403, R"({"error":{"code":"stale_request"}})", Kind::gateway, "stale_request", Action::clock},
      {"a bad proof", 403, R"({"error":{"code":"proof_invalid"}})", Kind::gateway, "proof_invalid", Action::gone},
      {"a code in capitals", 403, R"({"error":{"code":"Proof_invalid"}})", Kind::none, "", Action::failed},
      {"an expired handle", 403, R"({"error":{"code":"handle_expired"}})", Kind::gateway, "handle_expired", Action::gone},
      {"no answer", std::nullopt, "", Kind::none, "", Action::failed},
  };
  // `c.what` is printed with a failed expectation, since the loop would otherwise not show which
  // case broke.
  for (const auto& c : cases) {
    const auto answer = read_answer(c.status, c.body);
    EXPECT_EQ(answer.kind, c.kind) << c.what;
    EXPECT_EQ(answer.reason, c.reason) << c.what;
    EXPECT_EQ(gateway_action(answer), c.action) << c.what;
  }
}

// 540 bytes are 180 groups of three, and each group becomes four characters: 180 * 4 = 720, with
// no padding needed.
TEST(PushAnswers, TheSummaryHeaderIs720Base64urlCharacters) {
  const std::string good = tovrel::codec::base64url_encode(std::vector<std::uint8_t>(540, 9));
  ASSERT_EQ(good.size(), kSummaryText);
  EXPECT_EQ(*checked_summary(good), good);
  // A missing header is a success that holds no summary, so the result is dereferenced here. In
  // the next line the result itself must be an error.
  EXPECT_FALSE(*checked_summary(std::nullopt));
  // The three bad values have 719 characters, 721 characters, and the right length but a "+",
  // which belongs to plain base64 and not to base64url.
  for (const auto& bad : {good.substr(1), good + "A", "+" + good.substr(1)}) EXPECT_FALSE(checked_summary(bad));
}

// Compares the whole text, because the body has a fixed field order. The expected proof is
// computed from the raw secret "s", which shows that `push_body` signs with the target's secret
// and the same times it writes into the body.
TEST(PushAnswers, TheBodyCarriesTheSummaryOnlyWhenTheJobHasOne) {
  const HandleTarget target{"https://push.example", "aGFuZGxl", tovrel::SecretBytes(std::string_view("s")), 3};
  EXPECT_EQ(push_body(target, 10, 20, std::nullopt),
            fmt::format(R"({{"v":1,"handle":"aGFuZGxl","at":10,"expires_at":20,"collapse_id":"tovrel-question","proof":"{}"}})",
                        proof(tovrel::codec::as_bytes("s"), "aGFuZGxl", 10, 20, std::nullopt)));
  // The summary comes last, after the proof, and also changes the proof itself, so it cannot be
  // added to or taken from a body without a new proof.
  const auto with = push_body(target, 10, 20, std::string_view("c3Vt"));
  EXPECT_TRUE(with.ends_with(R"(,"summary":"c3Vt"})")) << with;
  EXPECT_NE(proof(tovrel::codec::as_bytes("s"), "aGFuZGxl", 10, 20, std::string_view("c3Vt")),
            proof(tovrel::codec::as_bytes("s"), "aGFuZGxl", 10, 20, std::nullopt));
}

// At 109 only 9 seconds have passed since the row at 100, so it is refused; at 110 exactly 10 have
// passed, which is enough. The refused call must not move the noted time, or 110 would be measured
// from 109 and fail. Device 2 has a key of its own and is not held back by device 1.
TEST(PushAnswers, AFailureNoteIsWrittenOncePerKeyEachTenSeconds) {
  std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> notes;
  EXPECT_TRUE(throttle(notes, "t", 1, 100));
  EXPECT_FALSE(throttle(notes, "t", 1, 109));
  EXPECT_TRUE(throttle(notes, "t", 2, 109));
  EXPECT_TRUE(throttle(notes, "t", 1, 110));
}

// These two add nothing to the relay directory fixture; they give the schedule and the target
// tests separate suite names.
class PushSchedule : public hub::testing::RelayDir {};
class PushTargets : public hub::testing::RelayDir {};

TEST_F(PushSchedule, ATeamHoldsSixteenJobsAndADropIsNotedOnce) {
  make_directory();
  const auto made = add_team("Platform");
  auto opened = open_hub();
  ASSERT_TRUE(opened);
  auto team = (*opened)->team(made.id);
  ASSERT_TRUE(team);
  auto stop = std::make_shared<std::atomic<bool>>(true);  // no worker takes a job
  // Gateway mode matters here: it makes a job with device tokens, such as "q-tokens" below, one
  // that the service must not hold.
  auto pusher = Push::start(*config::PushConfig::gateway({"http://127.0.0.1:9"}), stop);
  ASSERT_TRUE(pusher);
  // Builds a fresh list for each call, since `trigger` takes its targets by value.
  const auto targets = [] {
    std::vector<HandleTarget> list;
    list.push_back(HandleTarget{"http://127.0.0.1:9", "aGFuZGxl", tovrel::SecretBytes(std::string_view("s")), 2});
    return Targets(std::move(list));
  };
  // The clock is a plain argument of `trigger`, so the test picks its own seconds. A job whose
  // expiry equals `now` counts as expired, which is why "q-late" is not held.
  const std::uint64_t now = 1000;
  (*pusher)->trigger(*team, "q-same", targets(), now + 60, std::nullopt, now);
  (*pusher)->trigger(*team, "q-same", targets(), now + 60, std::nullopt, now);  // a duplicate
  (*pusher)->trigger(*team, "q-late", targets(), now, std::nullopt, now);       // expired already
  (*pusher)->trigger(*team, "q-tokens", Targets(std::vector<PushTarget>{{"ab", "production", 2}}), now + 60,
                     std::nullopt, now);
  // Of the four calls just the first "q-same" was admitted; the duplicate, the expired one and the
  // one with tokens left nothing behind.
  EXPECT_EQ((*pusher)->status()["held"], 1);
  // "q-same" already takes one of the team's 16 places, so q0 to q14 fill the other 15, and q15
  // and q16 are dropped. "q-more" is dropped 5 seconds later, still too soon for a second audit
  // row.
  for (int i = 0; i < 17; ++i) (*pusher)->trigger(*team, fmt::format("q{}", i), targets(), now + 60, std::nullopt, now);
  (*pusher)->trigger(*team, "q-more", targets(), now + 60, std::nullopt, now + 5);
  EXPECT_EQ((*pusher)->status()["held"], 16);
  EXPECT_TRUE((*pusher)->has_team_jobs(made.id));
  EXPECT_EQ(column(*team->store(), "SELECT count(*) FROM audit WHERE action = 'push_dropped'"),
            (std::vector<std::string>{"1"}));
  // A service that is off still reports its full status, with the capacity of 256, so a reader of
  // the status finds the same keys without a push setting.
  EXPECT_EQ(Push::off()->status().dump(),
            R"({"capacity":256,"enabled":false,"held":0,"in_flight_teams":0,"mode":"off"})");
}

// Walks one handle through its life: registered, usable, failed, registered again, spent by an
// answer, and removed. The order of the steps matters, because each check builds on the rows left
// by the one before it.
TEST_F(PushTargets, AHandleIsPushedOnlyWhileItsQuestionWaitsAndItIsTheSameHandle) {
  make_directory();
  const auto made = add_team("Platform");
  auto opened = open_hub();
  ASSERT_TRUE(opened);
  auto team = (*opened)->team(made.id);
  ASSERT_TRUE(team);
  store::Store& st = *team->store();
  ASSERT_TRUE(hub::testing::exec(st, "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'phone', x'02', 1);"
                                     "INSERT INTO question (qid, device_id, member_id, to_approvers, key_id, nonce, "
                                     "ciphertext, seq, created_at, expires_at, state) VALUES ('q', 1, 1, 0, 'k', x'00', "
                                     "x'00', 1, 100, 200, 'open')"));
  const sync::Caller phone{1, 2, api::Role::owner, [](Connection&, bool, std::uint64_t) -> RelayStatus { return {}; }};
  const std::vector<std::uint8_t> handle(16, 5);
  const std::vector<std::uint8_t> secret(32, 6);
  // Each registration runs in a transaction of its own with the same gateway, handle and secret;
  // just the time differs between calls.
  const auto put = [&](std::uint64_t now) {
    return st.tx([&](Connection& conn) { return handle_put(conn, team->audit(), phone, now, "https://push.example", handle, secret); });
  };
  ASSERT_TRUE(put(100));
  ASSERT_TRUE(put(110));  // the same values again: no second audit row
  EXPECT_EQ(column(st, "SELECT count(*) FROM audit WHERE action = 'push_handle_set'"), (std::vector<std::string>{"1"}));
  // The audit row says that a handle was set but must not reveal the gateway's address.
  EXPECT_EQ(column(st, "SELECT count(*) FROM audit WHERE detail LIKE '%push.example%'"), (std::vector<std::string>{"0"}));

  auto targets = st.with([&](Connection& conn) { return handle_targets(conn, {1, 2}); });
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);  // the asker's own device registered nothing
  // Asks again which of the listed handles may still be pushed for question "q" at the given time.
  // On an error it returns 99, a count that none of the expectations accepts.
  const auto still = [&](std::uint64_t now, const std::vector<HandleTarget>& list) {
    auto current = st.with([&](Connection& conn) { return current_handles(conn, "q", list, now); });
    EXPECT_TRUE(current);
    return current ? current->size() : 99;
  };
  EXPECT_EQ(still(150, *targets), 1u);
  // The question lives from 100 up to but not including 200, so 150 keeps the handle and 200
  // itself does not.
  EXPECT_EQ(still(200, *targets), 0u);  // at expires_at
  std::vector<HandleTarget> other;
  // The copy keeps device, gateway and secret, so the changed handle is the single difference. A
  // job made for an earlier handle must not be sent once the device has registered another one.
  other.push_back((*targets)[0].copy());
  other[0].handle = tovrel::codec::base64url_encode(std::vector<std::uint8_t>(16, 9));
  EXPECT_EQ(still(150, other), 0u);
  // Takes the handle's raw bytes, whereas a target carries them as base64url text.
  ASSERT_TRUE(st.with([&](Connection& conn) { return mark_handle_failed(conn, 2, handle, 160); }));
  EXPECT_EQ(still(150, *targets), 0u);
  ASSERT_TRUE(put(170));  // registering again makes it usable
  EXPECT_EQ(still(150, *targets), 1u);
  // The question's state stays 'open' here; the answer row alone is enough to stop the push.
  ASSERT_TRUE(hub::testing::exec(st, "INSERT INTO question_answer (qid, device_id, member_id, role, key_id, nonce, "
                                     "ciphertext, at) VALUES ('q', 2, 1, 'owner', 'k', x'00', x'00', 150)"));
  EXPECT_EQ(still(150, *targets), 0u);  // an answered question is pushed no more

  // The second removal finds nothing, yet it must succeed too, and it writes no second audit row.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(st.tx([&](Connection& conn) { return handle_delete(conn, team->audit(), phone, 180); }));
  }
  EXPECT_EQ(column(st, "SELECT count(*) FROM audit WHERE action = 'push_handle_removed'"), (std::vector<std::string>{"1"}));
}


// The push worker's stand-in on loopback: it reads each batch request as the worker would and
// answers with what the test's script makes of it (a whole HTTP answer).
class StandInWorker {
 public:
  using Script = std::function<std::string(const Json& batch)>;
  // The handler captures `this`, so the object has to stay at its address while the server runs. A
  // body that does not parse reaches the script as a null `Json` instead of stopping the exchange.
  explicit StandInWorker(Script script)
      : script_(std::move(script)), server_([this](tovrel::testing::Exchange& ex) {
          const auto body = ex.request.substr(ex.request.find("\r\n\r\n") + 4);
          auto batch = tovrel::json::parse_strict(body);
          ex.answer = script_(batch ? *batch : Json());
        }) {}

  std::string url() const { return fmt::format("http://127.0.0.1:{}/v1/push", server_.port()); }
  std::vector<std::string> requests() const { return server_.requests(); }
  // The bodies of the batches it was sent, in order.
  std::vector<Json> batches() const {
    // Parses the recorded requests anew at each call, so the handler needs no list of its own to
    // share with the test's thread.
    std::vector<Json> out;
    for (const auto& request : requests()) {
      auto body = tovrel::json::parse_strict(request.substr(request.find("\r\n\r\n") + 4));
      out.push_back(body ? *body : Json());
    }
    return out;
  }

  // `Content-Length` is computed from the body, so the client can tell where the answer ends.
  static std::string answer(int status, const std::string& body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                       body.size(), body);
  }
  // A 200 answer with one result of `status` (and `reason`) for every token of the batch.
  static std::string every_token(const Json& batch, int status, const std::string& reason = "") {
    // The additional field "extra" makes sure that unknown fields in a result are tolerated. An
    // empty `reason` is left out altogether, which the audit rows then show as "Unknown".
    Json results = Json::array();
    for (const auto& token : batch["tokens"]) {
      Json result{{"token", token}, {"status", status}, {"extra", true}};
      if (!reason.empty()) result["reason"] = reason;
      results.push_back(result);
    }
    return answer(200, Json{{"results", results}}.dump());
  }

 private:
  // Declared before `server_`, so the script exists before the server can call it and is destroyed
  // after the server is gone.
  Script script_;
  tovrel::testing::LoopbackServer server_;
};

constexpr std::string_view kSecret = "the-workers-shared-secret-of-32-characters-or-more";
// The same id stands as literal text in the SQL that inserts push tokens below, so both have to
// change together.
constexpr std::string_view kBundle = "com.example.tovrel";

config::PushConfig worker_setting(const std::string& url) {
  auto setting = config::PushConfig::through_worker(url, kBundle, tovrel::SecretText(kSecret), 10s, 1s);
  EXPECT_TRUE(setting) << setting.error().message;
  return *setting;
}

// Zero-padded to 64 hex digits, so each number gives a distinct token, and text order equals
// number order. For example, `token_of(112)` ends in "70".
std::string token_of(int n) { return fmt::format("{:064x}", n); }

// Ada's laptop (device 1) asks question "q"; her phone (device 2) holds a production token.
class PushWorkerDelivery : public hub::testing::OpenTeam {
 protected:
  void SetUp() override {
    OpenTeam::SetUp();
    // A failed assertion in the base `SetUp` returns only from that function, so without this
    // check the code would go on with a team that may not exist.
    if (HasFatalFailure()) return;
    // Real time is needed, because `send_job` takes no clock argument; the question then stays
    // open for 300 seconds from now.
    now_ = now_unix();
    auto made = exec(store(), fmt::format(
        "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'phone', x'02', 1);"
        "INSERT INTO question (qid, device_id, member_id, to_approvers, key_id, nonce, ciphertext, seq, created_at, "
        "expires_at, state) VALUES ('q', 1, 1, 0, 'k', x'00', x'00', 1, {0}, {1}, 'open');"
        "INSERT INTO push_token (device_id, token, environment, bundle_id, updated_at) VALUES (2, CAST('{2}' AS BLOB), "
        "'production', 'com.example.tovrel', 1)",
        now_, now_ + 300, token_of(2)));
    ASSERT_TRUE(made) << made.error().message;
  }

  store::Store& store() { return *team_->store(); }

  // Fills in a `Job` as the schedule would, so `send_job` can run on the test's own thread. The
  // values follow the field order of `Job`. The tokens are a snapshot of this moment; later
  // changes in the store do not reach them.
  Job job_for(const std::vector<std::uint64_t>& devices) {
    auto targets = store().with([&](Connection& conn) { return token_targets(conn, devices); });
    EXPECT_TRUE(targets);
    return Job{Targets(std::move(*targets)), made_.id, "q", std::nullopt, std::chrono::steady_clock::now(), team_->store(),
               team_->audit_handle(), now_ + 300, false, 0, team_->closed_flag()};
  }

  // Gives each row as "action detail" in the order written, so the tests can compare wording,
  // count and order at once.
  std::vector<std::string> audit() {
    return column(store(), "SELECT action || ' ' || detail FROM audit WHERE action LIKE 'push_%' ORDER BY id");
  }

  std::uint64_t now_ = 0;
};

// `kept` is how many tokens come back for another try, and `dead` is whether the token was marked
// as failed in the store. A verdict on the token names the device in the audit row; trouble with
// the whole request names the reason "worker" and a count. A token without a verdict is kept and
// writes no row.
TEST_F(PushWorkerDelivery, EachWorkerAnswerDecidesWhetherTheTokenIsSentDeadOrTriedAgain) {
  struct Case {
    const char* what;
    std::function<std::string(const Json&)> script;
    std::size_t kept;
    bool dead;
    std::vector<std::string> audit;
  };
  const auto all = [](int status, std::string reason = "") {
    return [status, reason](const Json& batch) { return StandInWorker::every_token(batch, status, reason); };
  };
  const std::string failed_2 = R"(push_failed {"device_id":2,"reason":"Unknown","status":)";
  const Case cases[] = {
      {"sent", all(200), 0, false, {R"(push_sent {"count":1,"environment":"production"})"}},
      {"the token is gone", all(410), 0, true, {failed_2 + "410}"}},
      {"a bad device token", all(400, "BadDeviceToken"), 0, true,
       {R"(push_failed {"device_id":2,"reason":"BadDeviceToken","status":400})"}},
      {"another 400", all(400, "PayloadEmpty"), 0, false,
       {R"(push_failed {"device_id":2,"reason":"PayloadEmpty","status":400})"}},
      {"the platform is busy", all(503, "Service Unavailable"), 1, false, {failed_2 + "503}"}},
      {"the worker is busy", [](const Json&) { return StandInWorker::answer(503, "{}"); }, 1, false,
       {R"(push_failed {"count":1,"reason":"worker","status":503})"}},
      {"the worker refuses the request", [](const Json&) { return StandInWorker::answer(401, "{}"); }, 0, false,
       {R"(push_failed {"count":1,"reason":"worker","status":401})"}},
      {"a 200 that is no list", [](const Json&) { return StandInWorker::answer(200, "ok"); }, 1, false,
       {R"(push_failed {"count":1,"reason":"worker","status":200})"}},
      {"no result for the token", [](const Json&) { return StandInWorker::answer(200, R"({"results":[]})"); }, 1,
       false, {}},
      {"a result for another token only",
       [](const Json&) { return StandInWorker::answer(200, R"({"results":[{"token":"ab","status":410}]})"); }, 1, false,
       {}},
  };
  for (const auto& c : cases) {
    // A token marked dead by one case would not be sent in the next, so the mark is cleared. The
    // failure notes are new for each case as well, or the throttle would swallow later rows.
    ASSERT_TRUE(exec(store(), "DELETE FROM audit; UPDATE push_token SET failed_at = NULL"));
    StandInWorker worker(c.script);
    FailureNotes notes;
    const auto kept = send_job(job_for({2}), worker_setting(worker.url()), notes);
    EXPECT_EQ(kept.size(), c.kept) << c.what;
    EXPECT_EQ(column(store(), "SELECT failed_at IS NOT NULL FROM push_token WHERE device_id = 2"),
              (std::vector<std::string>{c.dead ? "1" : "0"}))
        << c.what;
    EXPECT_EQ(audit(), c.audit) << c.what;
    // One request even when the token is kept: `send_job` does a single round and leaves the retry
    // to its caller.
    ASSERT_EQ(worker.requests().size(), 1u) << c.what;
    EXPECT_NE(worker.requests()[0].find(fmt::format("\r\nX-Tovrel-Push: {}\r\n", kSecret)), std::string::npos) << c.what;
    EXPECT_TRUE(worker.requests()[0].starts_with("POST /v1/push HTTP/1.1\r\n")) << c.what;
  }
  // The secret is in no audit row.
  EXPECT_EQ(column(store(), fmt::format("SELECT count(*) FROM audit WHERE detail LIKE '%{}%'", kSecret.substr(0, 10))),
            (std::vector<std::string>{"0"}));
}

// Environments are never mixed in a batch. The 110 production tokens make 50 + 50 + 10, and the
// single development token goes in a batch of its own, which gives four requests.
TEST_F(PushWorkerDelivery, TokensGoInBatchesOfFiftyPerEnvironment) {
  // Devices 3 to 112 of ada: 110 production tokens; the phone switches to development.
  std::string sql = "UPDATE push_token SET environment = 'development' WHERE device_id = 2;";
  for (int d = 3; d <= 112; ++d) {
    sql += fmt::format(
        "INSERT INTO device (id, member_id, name, public_key, created_at) VALUES ({0}, 1, 'd{0}', x'{0:04x}', 1);"
        "INSERT INTO push_token (device_id, token, environment, bundle_id, updated_at) VALUES ({0}, CAST('{1}' AS "
        "BLOB), 'production', 'com.example.tovrel', 1);",
        d, token_of(d));
  }
  auto added = exec(store(), sql);
  ASSERT_TRUE(added) << added.error().message;
  std::vector<std::uint64_t> devices;
  for (std::uint64_t d = 2; d <= 112; ++d) devices.push_back(d);
  StandInWorker worker([](const Json& batch) { return StandInWorker::every_token(batch, 200); });
  FailureNotes notes;
  EXPECT_TRUE(send_job(job_for(devices), worker_setting(worker.url()), notes).empty());
  const auto batches = worker.batches();
  ASSERT_EQ(batches.size(), 4u);
  std::vector<std::pair<std::string, std::size_t>> seen;
  for (const auto& batch : batches) seen.emplace_back(batch["environment"], batch["tokens"].size());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{
                      {"development", 1}, {"production", 50}, {"production", 50}, {"production", 10}}));
  // Device order is kept across batches: devices 3 to 52, then 53 to 102, then 103 to 112, so the
  // tenth token of the last batch belongs to device 112.
  EXPECT_EQ(batches[1]["tokens"][0], token_of(3));
  EXPECT_EQ(batches[3]["tokens"][9], token_of(112));
  const auto first = worker.requests()[0];
  // Compares the exact end of the request, because the body is compact JSON with its keys in
  // ascending order.
  EXPECT_TRUE(first.ends_with(fmt::format(
      R"({{"collapse_id":"tovrel-question","environment":"development","expires_at":{},"tokens":["{}"]}})", now_ + 300,
      token_of(2))))
      << first;
  // Success is counted per environment and not per batch, so the three production batches share
  // one row with 110.
  EXPECT_EQ(audit(), (std::vector<std::string>{R"(push_sent {"count":1,"environment":"development"})",
                                               R"(push_sent {"count":110,"environment":"production"})"}));
}

TEST_F(PushWorkerDelivery, ATokenThatIsNoLongerRoutedOrUsableIsNotSent) {
  StandInWorker worker([](const Json& batch) { return StandInWorker::every_token(batch, 200); });
  FailureNotes notes;
  const std::pair<const char*, const char*> changes[] = {
      {"the question was answered",
       "INSERT INTO question_answer (qid, device_id, member_id, role, key_id, nonce, ciphertext, at) VALUES ('q', 2, 1, "
       "'owner', 'k', x'00', x'00', 1)"},
      {"the question was settled", "UPDATE question SET state = 'settled'"},
      {"the device was revoked", "UPDATE device SET revoked_at = 1 WHERE id = 2"},
      {"the token was refused before", "UPDATE push_token SET failed_at = 1"},
      {"the device has another token now", "UPDATE push_token SET token = CAST('0123456789abcdef0123456789abcdef' AS BLOB)"},
  };
  // The job is made before the change, so its token list is already out of date and only the check
  // inside `send_job` can hold the token back. The savepoint then undoes the change, so each case
  // starts from the same rows.
  for (const auto& [what, sql] : changes) {
    Job job = job_for({2});
    ASSERT_TRUE(exec(store(), std::string("SAVEPOINT undo;") + sql));
    // The result must be empty too: a token that is no longer wanted is dropped, not handed back
    // for another try.
    EXPECT_TRUE(send_job(job, worker_setting(worker.url()), notes).empty()) << what;
    ASSERT_TRUE(exec(store(), "ROLLBACK TO undo; RELEASE undo"));
  }
  // Nothing in the store differs for this job; the closed flag alone must stop it.
  Job closed = job_for({2});
  closed.closed = std::make_shared<std::atomic<bool>>(true);  // the hub took the team out of service
  EXPECT_TRUE(send_job(closed, worker_setting(worker.url()), notes).empty());
  EXPECT_TRUE(worker.requests().empty());
  EXPECT_TRUE(audit().empty());
}

// The wait doubles with each round and stops growing at 60 units, so round 7 gets 60 and not 64.
// The byte sum of the team id modulo 3 adds further units.
TEST(PushRetries, RoundsWaitTwiceAsLongUpToSixtyUnits) {
  // "t_aaaaaaaaab": a byte sum divisible by 3; "c" at its end adds 1.
  const auto team = *ids::TeamId::parse("t_aaaaaaaaab");
  std::vector<long> waits;
  for (std::uint32_t attempts = 1; attempts <= 8; ++attempts) waits.push_back(retry_delay(attempts, team, 1s).count());
  // Guards the test's own premise: 116 + 95 + 873 + 98 = 1182, which 3 divides, so this team adds
  // nothing to the waits.
  ASSERT_EQ(std::uint64_t{'t' + '_' + 'a' * 9 + 'b'} % 3, 0u);
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
  // One unit for the first round and one more for the team make two units of 2 seconds, so 4.
  EXPECT_EQ(retry_delay(1, *ids::TeamId::parse("t_aaaaaaaaac"), 2s).count(), 4);
}

TEST_F(PushWorkerDelivery, ABusyWorkerGetsTheBatchAgainAfterTheBackoffAndAnExpiredQuestionIsReleased) {
  std::atomic<int> rounds{0};
  StandInWorker worker([&](const Json& batch) {
    return ++rounds == 1 ? StandInWorker::answer(503, "{}") : StandInWorker::every_token(batch, 200);
  });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto pusher = Push::start(worker_setting(worker.url()), stop);
  ASSERT_TRUE(pusher);
  EXPECT_EQ((*pusher)->mode(), Mode::worker);
  EXPECT_EQ((*pusher)->bundle_id(), kBundle);
  // Polls for up to 600 * 50 ms = 30 seconds and asks once more at the end, so a slow machine gets
  // time while a quick run ends early.
  const auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  };
  const auto targets = [&] {
    auto found = store().with([&](Connection& conn) { return (*pusher)->targets(conn, {2}); });
    EXPECT_TRUE(found);
    return std::move(*found);
  };
  (*pusher)->trigger(*team_, "q", targets(), now_ + 300, std::nullopt, now_);
  // A job stays held while it waits between rounds, so the team has no jobs only after the second,
  // successful round.
  ASSERT_TRUE(wait_for([&] { return !(*pusher)->has_team_jobs(made_.id); }));
  EXPECT_EQ(rounds.load(), 2);
  EXPECT_EQ(audit(), (std::vector<std::string>{R"(push_failed {"count":1,"reason":"worker","status":503})",
                                               R"(push_sent {"count":1,"environment":"production"})"}));

  // A worker that stays busy is asked in rounds while the question lasts; then the job goes,
  // with one throttled failure row.
  ASSERT_TRUE(exec(store(), "DELETE FROM audit"));
  // Twelve seconds leave room for at least two rounds and still end well within the 30 seconds
  // that `wait_for` allows.
  const std::uint64_t expires_at = now_unix() + 12;
  // The question's own row must expire together with the job, since the store is consulted again
  // before each send.
  ASSERT_TRUE(exec(store(), fmt::format("UPDATE question SET expires_at = {} WHERE qid = 'q'", expires_at)));
  StandInWorker busy([&](const Json&) { return StandInWorker::answer(503, "{}"); });
  // This service has a schedule of its own beside the first one, so the checks below ask
  // `busy_pusher`. It is declared after `busy` and is therefore destroyed before the server it
  // sends to.
  auto busy_pusher = Push::start(worker_setting(busy.url()), stop);
  ASSERT_TRUE(busy_pusher);
  (*busy_pusher)->trigger(*team_, "q", targets(), expires_at, std::nullopt, now_unix());
  EXPECT_TRUE((*busy_pusher)->has_team_jobs(made_.id));
  ASSERT_TRUE(wait_for([&] { return !(*busy_pusher)->has_team_jobs(made_.id); }));
  EXPECT_GE(busy.requests().size(), 2u);
  // Each thread throttles its own failure rows, so a round on another thread may add one.
  const auto rows = audit();
  EXPECT_GE(rows.size(), 1u);
  // A round sends one request here and can write at most one row, so the request count is the
  // upper limit whichever threads took the rounds.
  EXPECT_LE(rows.size(), busy.requests().size());
  for (const auto& row : rows) EXPECT_EQ(row, R"(push_failed {"count":1,"reason":"worker","status":503})");
  stop->store(true);
}

}  // namespace
}  // namespace tovrel_relay::server::push
