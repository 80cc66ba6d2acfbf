// A real broker on a temporary socket with a real vault and a registered agent, driven
// with raw wire lines as the agent-side programs send them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "broker/testing/server_fixture.hpp"
#include "tests/support/loopback_server.hpp"

namespace tovrel::broker {
namespace {

using namespace std::chrono_literals;
using testing::LineClient;
namespace wire = agent::wire;

// The operation id that most tests here use. The status checks expect `operation_not_found` for
// it, although another test creates a credential under the same id, so they count on that test's
// receipt not being visible to them.
constexpr std::string_view kId = "00112233445566778899aabbccddeeff";

// Each test gets a new broker over one vault that the whole suite shares. Whatever a test changes
// in the vault, including its lock state, is still there for the next test.
class BrokerSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vault_ = std::make_unique<testing::BrokerVault>(); }
  static void TearDownTestSuite() { vault_.reset(); }
  void SetUp() override { broker_ = testing::start_broker(*vault_); }
  // Ends the broker before the suite can drop the vault it was started on.
  void TearDown() override { broker_.reset(); }

  // The text is copied out of the temporary request before that ends with the statement. The
  // newline closes the line, because `send_raw` gets nothing else to mark its end.
  std::string line_for(std::string_view token, wire::Action action) {
    return std::string(wire::write_request(testing::request_of(token, std::move(action))).view()) + "\n";
  }
  // Sends one line and blocks until one answer line comes. The checks are EXPECT because gtest's
  // ASSERT cannot be used in a function that returns a value, so a failed read or parse yields an
  // empty response.
  wire::WireResponse exchange(LineClient& client, const std::string& line) {
    client.send_raw(line);
    auto answer = client.read_line();
    EXPECT_TRUE(answer.has_value());
    auto parsed = wire::read_response(answer.value_or(""));
    EXPECT_TRUE(parsed.has_value()) << answer.value_or("");
    return parsed ? std::move(*parsed) : wire::WireResponse{};
  }
  // The id is the same on each call, so two creates differ only in the name and the key passed in.
  wire::Action create(std::string name, std::optional<std::string> key) {
    wire::GenerateCredential generate;
    generate.name = std::move(name);
    return wire::tracked(std::string(kId), std::move(key), std::move(generate));
  }

  static inline std::unique_ptr<testing::BrokerVault> vault_;
  std::unique_ptr<server::BrokerHandle> broker_;
};

TEST_F(BrokerSocket, ARefusedTokenAndALockedVaultAreAnsweredOnTheSameConnection) {
  LineClient client(broker_->socket_path());
  const auto refused = exchange(client, line_for("tvl_agent_wrong", wire::OperationStatus{std::string(kId)}));
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->code, "unauthenticated");

  vault_->lock();
  const auto locked = exchange(client, line_for(vault_->token(), wire::OperationStatus{std::string(kId)}));
  // Unlocking comes before the assertions: a failed ASSERT leaves the test at once and would leave
  // the shared vault locked for the tests after it.
  vault_->unlock();
  ASSERT_TRUE(locked.error.has_value());
  EXPECT_EQ(locked.error->code, "vault_locked");

  // The same request now gets as far as the lookup, which shows that the token and the unlocked
  // vault were both accepted.
  const auto unknown = exchange(client, line_for(vault_->token(), wire::OperationStatus{std::string(kId)}));
  EXPECT_EQ(unknown.error->code, "operation_not_found");
}

TEST_F(BrokerSocket, ARepeatedCreateAnswersItsReceiptAndAConflictingOneIsRefused) {
  LineClient client(broker_->socket_path());
  const auto first = exchange(client, line_for(vault_->token(), create("deploy key", "create-1")));
  EXPECT_EQ(first.operation_id, std::string(kId));

  // The retry comes on a new connection, as after a lost answer.
  LineClient retry(broker_->socket_path());
  // Id, key and name all match the first create. The answer wraps the earlier one: the outer
  // result has the status, and `outcome` holds the first call's `ok` and `result`.
  const auto repeated = exchange(retry, line_for(vault_->token(), create("deploy key", "create-1")));
  ASSERT_TRUE(repeated.ok);
  EXPECT_EQ(repeated.operation_id, std::string(kId));
  EXPECT_EQ(repeated.result->at("status"), "completed");
  EXPECT_EQ(repeated.result->at("outcome").at("ok"), true);
  ASSERT_TRUE(first.ok) << first.error->message;
  EXPECT_EQ(first.result->at("created"), true);
  // The receipt keeps the created item's id, not the value.
  EXPECT_EQ(repeated.result->at("outcome").at("result").at("item_id"), first.result->at("item_id"));

  // Only the name differs under the same key, which is enough for a conflict.
  const auto conflicting = exchange(retry, line_for(vault_->token(), create("another key", "create-1")));
  ASSERT_TRUE(conflicting.error.has_value());
  EXPECT_EQ(conflicting.error->code, "idempotency_conflict");
  EXPECT_EQ(conflicting.operation_id, std::string(kId));
}

TEST_F(BrokerSocket, TheSeventeenthConnectionIsTurnedAway) {
  std::vector<std::unique_ptr<LineClient>> held;
  for (std::size_t i = 0; i < server::kMaxConnections; ++i) {
    held.push_back(std::make_unique<LineClient>(broker_->socket_path()));
  }
  // A client can be connected before the broker has counted it, so this polls up to 2000 times, 1
  // ms apart, until all places are taken.
  for (int i = 0; i < 2000 && broker_->connections() != server::kMaxConnections; ++i) std::this_thread::sleep_for(1ms);
  // This client sends nothing: the broker speaks first when it is full.
  LineClient seventeenth(broker_->socket_path());
  const auto answer = seventeenth.read_line();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(wire::read_response(*answer)->error->code, "busy");
  EXPECT_EQ(seventeenth.read_line(), std::nullopt);
  // The sixteen are still served.
  const auto served = exchange(*held.front(), line_for(vault_->token(), wire::OperationStatus{std::string(kId)}));
  EXPECT_EQ(served.error->code, "operation_not_found");
}

TEST_F(BrokerSocket, APromptFromTheHookIsStored) {
  LineClient client(broker_->socket_path());
  wire::SubmitUserRequest prompt{"claude-code", "/work/project", "Deploy the staging site", std::nullopt, false,
                                 std::string("user")};
  const auto stored = exchange(client, line_for(vault_->token(), std::move(prompt)));
  ASSERT_TRUE(stored.ok);
  EXPECT_EQ(*stored.result, (json::Json{{"stored", true}}));
}

TEST_F(BrokerSocket, AConnectorCallWaitsForTheOwnerAndReturnsTheRecord) {
  tovrel::testing::LoopbackServer destination([](tovrel::testing::Exchange& exchange) {
    const std::string body = R"({"job_id":"j9","state":"done","completed_at":"2024-05-01"})";
    exchange.answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  std::int64_t item = 0;
  {
    // The running broker uses this vault too, so it is changed under the slot's mutex, and the
    // block releases that before any request is sent.
    std::lock_guard lock(vault_->slot()->mutex);
    vault::Vault& v = *vault_->slot()->vault;
    vault::ItemDraft draft;
    draft.title = "Reporting token";
    draft.kind = vault::CredentialKind::ApiKey;
    draft.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("rpt-0123456789")), true});
    item = v.add(std::move(draft))->id;
    ASSERT_TRUE(v.set_destination(item, "reporting-api-v0", "http://127.0.0.1:" + std::to_string(destination.port())));
    // The grant alone does not let the call through: the denial below happens with it in place.
    ASSERT_TRUE(v.set_grant(static_cast<std::int64_t>(vault_->agent_id()), item, "get_report_job_status", true));
  }
  wire::Call call;
  call.item_id = static_cast<std::uint64_t>(item);
  call.operation = "get_report_job_status";
  call.params = {{"job_id", "j9"}};

  // This broker has no bouncer, so the owner answers: first a denial, then an approval.
  LineClient client(broker_->socket_path());
  {
    testing::ScriptedOwner owner(broker_->approvals(), testing::ScriptedOwner::Answer::Deny);
    // The call is copied, so that the same one can be sent again after the denial.
    const auto denied = exchange(client, line_for(vault_->token(), wire::Action(wire::Call(call))));
    ASSERT_TRUE(denied.error.has_value());
    EXPECT_EQ(denied.error->code, "approval_denied");
  }
  // Checked before the approved call, while any request here could only come from the denied one.
  EXPECT_TRUE(destination.requests().empty());
  testing::ScriptedOwner owner(broker_->approvals(), testing::ScriptedOwner::Answer::Approve);
  const auto answer = exchange(client, line_for(vault_->token(), wire::Action(wire::Call(call))));
  ASSERT_TRUE(answer.ok) << answer.error->message;
  EXPECT_EQ(*answer.result, (json::Json{{"completed_at", "2024-05-01"}, {"job_id", "j9"}, {"state", "done"}}));
  EXPECT_FALSE(answer.operation_id.has_value());
  ASSERT_EQ(destination.requests().size(), 1u);
  // The agent named only the item id; the token from the vault is added on the way to the
  // destination.
  EXPECT_NE(destination.requests()[0].find("Authorization: Bearer rpt-0123456789"), std::string::npos);
}

TEST_F(BrokerSocket, ACaptureRunsAfterTheOwnerAllowsItAndStoresTheValue) {
  tovrel::testing::TempDir work;
  const std::filesystem::path project = std::filesystem::canonical(work.path());
  const std::filesystem::path script = project / "issue-token.sh";
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is run.
  std::ofstream(script) << "#!/bin/sh\nprintf '{\"token\":\"cap_0123456789abcdefghij\"}'\n";
  ::chmod(script.c_str(), 0700);
  wire::CaptureCredential capture;
  capture.name = "issued token";
  capture.command = std::vector<std::string>{"./issue-token.sh"};
  capture.cwd = project.string();
  // Picks the member to store: from the printed `{"token":"cap_0123456789abcdefghij"}` it takes
  // `cap_0123456789abcdefghij`.
  capture.extract = wire::ExtractJson{"token"};

  // The owner must exist before the exchange, which blocks until the approval has been given and
  // the command has run.
  testing::ScriptedOwner owner(broker_->approvals(), testing::ScriptedOwner::Answer::Approve);
  LineClient client(broker_->socket_path());
  const auto answer = exchange(
      client, line_for(vault_->token(), wire::tracked("aaaabbbbccccddddeeeeffff00001111", std::nullopt,
                                                      wire::Action(std::move(capture)))));
  ASSERT_TRUE(owner.answered());
  ASSERT_TRUE(answer.ok) << answer.error->message;
  EXPECT_EQ(answer.result->at("created"), true);
  // Writing the whole answer out again lets one search cover all its members, not just those the
  // test names.
  const std::string line = wire::write_response(answer);
  EXPECT_EQ(line.find("cap_0123456789abcdefghij"), std::string::npos);
  std::lock_guard lock(vault_->slot()->mutex);
  vault::Vault& v = *vault_->slot()->vault;
  const auto id = answer.result->at("item_id").get<std::int64_t>();
  auto details = v.details(id);
  ASSERT_TRUE(details.has_value());
  // The request does not name the field for the value, so it is found by its secret flag.
  const auto secret = std::find_if(details->fields.begin(), details->fields.end(),
                                   [](const auto& field) { return field.secret; });
  ASSERT_NE(secret, details->fields.end());
  auto value = v.reveal(id, secret->name);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->view(), "cap_0123456789abcdefghij");
}

}  // namespace
}  // namespace tovrel::broker
