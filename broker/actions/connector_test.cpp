// Connector calls end to end within the broker: a real vault, a connector item, and a
// scripted destination on the loopback interface.
#include "broker/actions/connector.hpp"

#include <gtest/gtest.h>

#include "broker/run/prompts.hpp"
#include "broker/testing/server_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "vault/learning_store/candidate.hpp"

namespace tovrel::broker::decide {
namespace {

using namespace std::chrono_literals;
using json::Json;
namespace wire = agent::wire;

// The fixture stores this value in the item, and the tests look for it in requests and replies.
// split_echo below spells the same text by hand with a line feed inside, so the two must change
// together.
constexpr std::string_view kSecret = "tok-SECRET-1234567890";

// Content-Length is taken from the body's byte count, so pass the body in its final form. The
// blank line after the headers is part of the format string.
std::string http_answer(int status, std::string_view reason, const std::string& body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                     reason, body.size(), body);
}

// The vault, its agent and its token are shared by the whole suite, while each test gets its own
// item, destination server and approval queue. A test that changes vault rows beyond its own item
// must therefore undo that before it ends.
class ConnectorCall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vault_ = std::make_unique<testing::BrokerVault>(); }
  static void TearDownTestSuite() { vault_.reset(); }

  void SetUp() override {
    // The handler reads answer_ under the mutex at each exchange, so a test can swap the reply
    // between two calls without a new server.
    destination_ = std::make_unique<tovrel::testing::LoopbackServer>([this](tovrel::testing::Exchange& exchange) {
      std::lock_guard lock(answer_mutex_);
      exchange.answer = answer_;
    });
    context_.vault = vault_->slot();
    context_.approvals = std::make_shared<approvals::ApprovalQueue>();
    context_.prompts = std::make_shared<prompts::PromptStore>(std::vector<std::filesystem::path>{});
    // With a bouncer client set, a granted call goes ahead without an owner question. The tests
    // about owner approval take the client away or make it unusable.
    context_.bouncer = *bouncer::BouncerClient::make("http://127.0.0.1:8770");
    context_.question_timeout = 20s;
    // The guard lasts until SetUp returns. The call handler takes the vault slot itself, so a test
    // must not hold this mutex while it runs call_job.
    std::lock_guard lock(vault_->slot()->mutex);
    vault::Vault& v = *vault_->slot()->vault;
    vault::ItemDraft draft;
    draft.title = "Reports";
    draft.kind = vault::CredentialKind::ApiKey;
    draft.fields.push_back(vault::Field{"token", vault::SecretValue(kSecret), true});
    item_ = v.add(std::move(draft))->id;
    // The base URL needs the port of the running server, so the destination has to be built before
    // the item is given its address.
    ASSERT_TRUE(v.set_destination(item_, "reporting-api-v0", fmt::format("http://127.0.0.1:{}", destination_->port())));
    ASSERT_TRUE(v.set_grant(static_cast<std::int64_t>(vault_->agent_id()), item_, "get_report_job_status", true));
  }
  void TearDown() override { context_.approvals->close(); }

  void answer_with(std::string answer) {
    std::lock_guard lock(answer_mutex_);
    answer_ = std::move(answer);
  }
  // Blocks until the broker has its answer, including any wait for the owner. A test that expects
  // a question must create its ScriptedOwner first.
  WireResponse call_job(std::string job = "j1") {
    wire::Call action;
    action.item_id = static_cast<std::uint64_t>(item_);
    action.operation = "get_report_job_status";
    action.params = {{"job_id", std::move(job)}};
    return call(context_, vault_->token(), action);
  }

  static inline std::unique_ptr<testing::BrokerVault> vault_;
  std::unique_ptr<tovrel::testing::LoopbackServer> destination_;
  std::mutex answer_mutex_;
  std::string answer_;
  BrokerContext context_;
  std::int64_t item_ = 0;
};

TEST_F(ConnectorCall, SendsTheSecretAsABearerAndReturnsOnlyTheCleanedOutputFields) {
  const std::string long_state = "line one\n" + std::string(300, 's');
  answer_with(http_answer(200, "OK",
                          Json{{"job_id", "j1"}, {"state", long_state}, {"completed_at", Json{{"nested", 1}}},
                               {"extra", "dropped"}}
                              .dump()));
  const WireResponse answer = call_job();
  ASSERT_TRUE(answer.ok) << answer.error->message;
  EXPECT_EQ(answer.result->at("job_id"), "j1");
  // The line feed is dropped before the cut: 8 bytes of "line one" plus 248 of the 300 "s" make
  // 256. Cutting first would spend one byte on the line feed and leave only 247.
  EXPECT_EQ(answer.result->at("state"), "line one" + std::string(248, 's'));
  // completed_at arrives as an object rather than a plain value, so it is left out instead of
  // being passed on as nested JSON.
  EXPECT_FALSE(answer.result->contains("completed_at"));
  EXPECT_FALSE(answer.result->contains("extra"));
  ASSERT_EQ(destination_->requests().size(), 1u);
  const std::string request = destination_->requests()[0];
  EXPECT_TRUE(request.starts_with("GET /v1/report-jobs/j1 HTTP/1.1\r\n"));
  EXPECT_NE(request.find("Authorization: Bearer " + std::string(kSecret) + "\r\n"), std::string::npos);
}

TEST_F(ConnectorCall, DestinationFaultsAndEchoesAreRefused) {
  // The secret starts after 250 filler bytes, so a 256-byte cut would keep just "tok-SE". A search
  // made after the cut would miss the echo and let that prefix through.
  const std::string far_echo = std::string(250, 'x') + std::string(kSecret);  // the cut would keep only a prefix
  // The text as sent does not hold the secret in one piece, so this case passes only if the search
  // also covers the value with its control characters removed.
  const std::string split_echo = "tok-SECRET-\n1234567890";                   // whole once the line feed is dropped
  struct Case {
    std::string name;
    std::string answer;
    std::string code;
  };
  // The 401 and 404 replies carry a valid JSON object, so their codes must come from the status.
  // The two bad_output cases have status 200 and fail on the body alone.
  const std::vector<Case> cases = {
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
       "destination_error"},
      {"array", http_answer(200, "OK", "[1,2]"), "bad_output"},
      {"not json", http_answer(200, "OK", "nope"), "bad_output"},
      {"refused", http_answer(401, "Unauthorized", "{}"), "destination_refused"},
      {"missing", http_answer(404, "Not Found", "{}"), "destination_not_found"},
      {"echo", http_answer(200, "OK", Json{{"state", std::string(kSecret)}}.dump()), "output_blocked"},
      {"echo past the cut", http_answer(200, "OK", Json{{"state", far_echo}}.dump()), "output_blocked"},
      {"echo split by a control", http_answer(200, "OK", Json{{"state", split_echo}}.dump()), "output_blocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.answer);
    const WireResponse answer = call_job();
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error->code, c.code);
    // Searches the whole serialized response, not just the message. The secret has only letters,
    // digits and hyphens, which JSON writes unescaped, so a plain search would find it.
    EXPECT_EQ(wire::write_response(answer).find(kSecret), std::string::npos);
  }
}

TEST_F(ConnectorCall, ChecksComeBeforeAnyRequest) {
  EXPECT_EQ(call_job("Job-7").error->code, "invalid_params");
  wire::Call other;
  other.item_id = 0;
  other.operation = "get_report_job_status";
  // An item id of 0 and an ungranted operation on a real item give the same code, so the reply
  // does not tell the agent which of the two was wrong.
  EXPECT_EQ(call(context_, vault_->token(), other).error->code, "not_granted");
  other.item_id = static_cast<std::uint64_t>(item_);
  other.operation = "get_sales_summary";
  EXPECT_EQ(call(context_, vault_->token(), other).error->code, "not_granted");
  EXPECT_TRUE(destination_->requests().empty());
}

TEST_F(ConnectorCall, WithoutABouncerTheOwnerDecides) {
  context_.bouncer.reset();
  answer_with(http_answer(200, "OK", Json{{"job_id", "j1"}, {"state", "done"}}.dump()));
  {
    // Each scripted owner lives in its own block, so the denying one is gone before the approving
    // one is created.
    testing::ScriptedOwner owner(context_.approvals, testing::ScriptedOwner::Answer::Deny);
    const WireResponse denied = call_job();
    EXPECT_TRUE(owner.answered());
    EXPECT_EQ(denied.error->code, "approval_denied");
  }
  // The destination already has a good answer ready, so an empty request list shows that the
  // denial stopped the call before anything was sent.
  EXPECT_TRUE(destination_->requests().empty());
  {
    testing::ScriptedOwner owner(context_.approvals, testing::ScriptedOwner::Answer::Approve);
    const WireResponse approved = call_job();
    EXPECT_TRUE(owner.answered());
    ASSERT_TRUE(approved.ok) << approved.error->message;
    EXPECT_EQ(approved.result->at("state"), "done");
  }
}

// The brain a connector call counts on is the one a run would get: the newest model
// activation decides, and an activation whose head set cannot be found leaves no bouncer.
TEST_F(ConnectorCall, TheNewestModelActivationDecidesWhetherABouncerRuns) {
  context_.question_timeout = 5s;  // a question asked by mistake fails the test quickly
  answer_with(http_answer(200, "OK", Json{{"job_id", "j1"}, {"state", "done"}}.dump()));
  {
    std::lock_guard lock(vault_->slot()->mutex);
    vault::Vault& v = *vault_->slot()->vault;
    vault::candidate::NewCandidate fresh;
    fresh.version = "tovrel-local-2";
    fresh.checkpoint = "/tmp/heads.safetensors";
    fresh.checkpoint_sha256 = std::string(64, 'a');
    fresh.report = "{}";
    auto made = v.register_candidate_from(fresh, std::nullopt, 1000);
    ASSERT_TRUE(made);
    const auto id = static_cast<std::int64_t>(made->id);
    for (int i = 0; i < 100; ++i) {
      // value_or(false) makes both an error and a decision that was not recorded fail the test
      // here, rather than later at the promotion.
      ASSERT_TRUE(v.record_shadow({id, 1001, true, vault::candidate::CandidateOutcome::Run,
                                   vault::candidate::OwnerDecision::Allow, {}}).value_or(false));
    }
    ASSERT_TRUE(v.promote_candidate(id, 1002));
  }
  const WireResponse pinned = call_job();
  ASSERT_TRUE(pinned.ok) << pinned.error->message;
  EXPECT_TRUE(context_.approvals->pending().empty());

  {
    // A remote brain whose head set the vault does not know: it cannot be pinned, so it
    // does not answer for the bouncer.
    std::lock_guard lock(vault_->slot()->mutex);
    auto conn = vault_->slot()->vault->connection();
    ASSERT_TRUE(conn);
    // The time 1003 is later than the promotion at 1002, which makes this row the newest
    // activation. Its candidate_id is NULL, so it points to no registered candidate.
    ASSERT_TRUE((*conn)->exec("INSERT INTO model_activation (at, action, version, url, candidate_id, previous_version, "
                              "previous_url, report) VALUES (1003, 'promote', 'remote-1', 'https://brain.test', NULL, "
                              "'tovrel-local-2', '', '{}')"));
  }
  {
    testing::ScriptedOwner owner(context_.approvals, testing::ScriptedOwner::Answer::Deny);
    const WireResponse denied = call_job();
    ASSERT_TRUE(owner.answered());
    EXPECT_EQ(denied.error->code, "approval_denied");
    EXPECT_EQ(owner.question().question.why, "No bouncer runs, so each use waits for you: no bouncer is set.");
  }
  std::lock_guard lock(vault_->slot()->mutex);
  auto conn = vault_->slot()->vault->connection();
  ASSERT_TRUE(conn);
  // The vault outlives this test. If the remote activation stayed, later tests in the suite would
  // find no usable bouncer and wait for an owner.
  EXPECT_TRUE((*conn)->exec("DELETE FROM model_activation; DELETE FROM shadow_decision; DELETE FROM model_candidate"));
}

}  // namespace
}  // namespace tovrel::broker::decide
