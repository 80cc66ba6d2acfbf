// The operation envelope against a real vault: idempotency, ownership, early cancels,
// retention, validation and the kept outcome.
#include "broker/server/operations.hpp"

#include <gtest/gtest.h>

#include "broker/run/prompts.hpp"
#include "broker/server/dispatch.hpp"
#include "broker/testing/server_fixture.hpp"

namespace tovrel::broker::operations {
namespace {

using namespace std::chrono_literals;
namespace wire = agent::wire;

// Operation ids are 32 hexadecimal digits; the test of invalid ids shows 31 and 33 characters
// refused.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherId = "fedcba9876543210fedcba9876543210";

// The folder and purpose are fixed, so two calls differ in their command and items alone. That
// decides whether the table sees a repeat or a conflict.
wire::Action run_of(std::vector<std::string> command, std::vector<std::uint64_t> items = {}) {
  wire::Run run;
  run.command = std::move(command);
  run.items = std::move(items);
  run.cwd = "/tmp";
  run.purpose = "test";
  return run;
}

// One vault serves the whole suite, while each test builds its own context and operation table, so
// no record passes from one test to the next. The vault's state does pass on: a test that locks it
// has to unlock it before it ends.
class Envelope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vault_ = std::make_unique<testing::BrokerVault>(); }
  static void TearDownTestSuite() { vault_.reset(); }

  void SetUp() override {
    context_.vault = vault_->slot();
    context_.approvals = std::make_shared<approvals::ApprovalQueue>();
    context_.prompts = std::make_shared<prompts::PromptStore>(std::vector<std::filesystem::path>{});
    // The table asks this lambda for the time, so a test ages records by adding to `now_` and
    // never sleeps.
    table_ = *Operations::create([this] { return now_; });
  }

  // An empty token stands for the fixture's own agent, so this helper cannot send a request whose
  // token is really empty.
  WireResponse send(wire::Action action, std::string_view token = {}) {
    return table_->handle(context_, testing::request_of(token.empty() ? vault_->token() : token, std::move(action)));
  }
  // No key and an empty key are different here: `nullopt` sends the operation without one, while
  // an empty string is sent on and refused.
  WireResponse tracked(std::string_view id, wire::Action inner, std::optional<std::string> key = std::nullopt) {
    return send(wire::tracked(std::string(id), std::move(key), std::move(inner)));
  }
  WireResponse status(std::string_view id) { return send(wire::OperationStatus{std::string(id)}); }

  static inline std::unique_ptr<testing::BrokerVault> vault_;
  decide::BrokerContext context_;
  std::shared_ptr<Operations> table_;
  Clock::time_point now_ = Clock::time_point{} + 10h;
};

// Gives an empty string when there is no error, so a comparison with an expected code fails on a
// success instead of reading an absent error.
std::string code_of(const WireResponse& response) { return response.error ? response.error->code : ""; }

TEST_F(Envelope, ARepeatedOperationAnswersItsReceiptAndRunsOnce) {
  const WireResponse first = tracked(kId, run_of({"ls"}, {2, 1}));
  EXPECT_EQ(first.operation_id, std::string(kId));
  EXPECT_FALSE(first.ok);

  // The same arguments, items in another order: the receipt of the first, nothing runs.
  const WireResponse again = tracked(kId, run_of({"ls"}, {1, 2}));
  // The receipt is ok although the run was not: `ok` here says that the operation was found, and
  // how the run ended is in `outcome`.
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.operation_id, std::string(kId));
  EXPECT_EQ(again.result->at("status"), "completed");
  EXPECT_EQ(again.result->at("outcome").at("ok"), false);
  EXPECT_EQ(again.result->at("retention_seconds"), 900);

  // The same id with other arguments is neither run nor answered with the old receipt.
  EXPECT_EQ(code_of(tracked(kId, run_of({"rm", "-rf", "/"}))), "idempotency_conflict");
}

TEST_F(Envelope, AnIdempotencyKeyFindsTheFirstOperationUnderAnyId) {
  ASSERT_EQ(tracked(kId, run_of({"date"}), "key-1").operation_id, std::string(kId));
  const WireResponse same = tracked(kOtherId, run_of({"date"}), "key-1");
  ASSERT_TRUE(same.ok);
  // The key decides, not the id: the request came under `kOtherId`, but the answer names `kId`,
  // where the key was first used. The conflict below names `kId` as well.
  EXPECT_EQ(same.operation_id, std::string(kId));
  const WireResponse different = tracked(kOtherId, run_of({"whoami"}), "key-1");
  EXPECT_EQ(code_of(different), "idempotency_conflict");
  EXPECT_EQ(different.operation_id, std::string(kId));
}

TEST_F(Envelope, AnotherAgentCannotUseOrSeeAnOperation) {
  // The lock ends with the lambda, before any request goes out, because the table takes the vault
  // slot itself while handling one. The token is copied into a string before the slot is released.
  auto other = [&] {
    std::lock_guard lock(vault_->slot()->mutex);
    return std::string(vault_->slot()->vault->register_agent("other")->token.view());
  }();
  tracked(kId, run_of({"date"}));
  // The arguments match the first operation, so the refusal comes from the agent alone. A status
  // request by that agent gets the same code as an id that was never used.
  EXPECT_EQ(code_of(send(wire::tracked(std::string(kId), std::nullopt, run_of({"date"})), other)),
            "operation_conflict");
  EXPECT_EQ(code_of(send(wire::OperationStatus{std::string(kId)}, other)), "operation_not_found");
}

TEST_F(Envelope, ANewVaultSessionForgetsEveryOperation) {
  tracked(kId, run_of({"date"}));
  vault_->lock();
  EXPECT_EQ(code_of(status(kId)), "vault_locked");
  vault_->unlock();
  // Unlocking starts a new vault session, which drops the records of the old one. The id is then
  // free, and the next line uses it for a new operation.
  EXPECT_EQ(code_of(status(kId)), "operation_not_found");
  EXPECT_EQ(tracked(kId, run_of({"date"})).operation_id, std::string(kId));
}

TEST_F(Envelope, ACancelBeforeTheOperationKeepsItFromRunning) {
  // The id is unknown at this point, so the cancel itself makes the record. The operation that
  // arrives later finds it and gets a receipt with the outcome `cancelled`.
  const WireResponse cancel = send(wire::CancelOperation{std::string(kId)});
  ASSERT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.result->at("status"), "completed");
  EXPECT_EQ(cancel.result->at("cancellation_requested"), true);
  EXPECT_EQ(cancel.result->at("may_have_run"), false);
  const WireResponse later = tracked(kId, run_of({"anything"}));
  ASSERT_TRUE(later.ok);
  EXPECT_EQ(later.result->at("outcome").at("code"), "cancelled");
  EXPECT_EQ(later.result->at("outcome").at("ok"), false);
}

TEST_F(Envelope, FinishedOperationsAreKeptFor900Seconds) {
  tracked(kId, run_of({"date"}));
  // The record goes at exactly 900 seconds: after 899 it still answers, and one second more
  // removes it.
  now_ += 899s;
  EXPECT_TRUE(status(kId).ok);
  now_ += 1s;
  EXPECT_EQ(code_of(status(kId)), "operation_not_found");
}

TEST_F(Envelope, InvalidIdsKeysAndWrappedKindsAreRefused) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // Each row breaks one rule: an id one digit short, one digit long, or with `g` as its 32nd
  // character, then a key of 129 characters and an empty key. A key of 128 is accepted below.
  const std::vector<std::pair<std::string, std::optional<std::string>>> bad = {
      {std::string(31, 'a'), std::nullopt},
      {std::string(33, 'a'), std::nullopt},
      {std::string(31, 'a') + "g", std::nullopt},
      {std::string(kId), std::string(129, 'k')},
      {std::string(kId), std::string()},
  };
  for (const auto& [id, key] : bad) {
    EXPECT_EQ(code_of(tracked(id, run_of({"date"}), key)), "invalid_request") << id;
  }
  EXPECT_EQ(tracked(kId, run_of({"date"}), std::string(128, 'k')).operation_id, std::string(kId));
  // Letter case makes another operation.
  EXPECT_EQ(tracked(upper, run_of({"date"})).operation_id, upper);

  // An envelope takes neither a listing, which changes nothing, nor another envelope.
  EXPECT_EQ(code_of(tracked(kOtherId, wire::ListAccess{})), "invalid_request");
  EXPECT_EQ(code_of(tracked(kOtherId, wire::tracked(std::string(kId), std::nullopt, run_of({"date"})))),
            "invalid_request");
}

TEST_F(Envelope, AMutatingRequestWithoutAnEnvelopeLeavesNoRecord) {
  wire::SaveCredential save;
  save.value = wire::AgentSecret(std::string_view("s3cret-value"));
  const WireResponse answer = send(std::move(save));
  EXPECT_FALSE(answer.operation_id.has_value());
  EXPECT_EQ(table_->retained(), 0u);
}

TEST_F(Envelope, ALockedVaultOrAnUnknownTokenStopsTheEnvelope) {
  // Asked while the vault is open, so the token is what fails. The locked case below uses a good
  // token.
  EXPECT_EQ(code_of(send(wire::OperationStatus{std::string(kId)}, "tvl_agent_nobody")), "unauthenticated");
  vault_->lock();
  EXPECT_EQ(code_of(tracked(kId, run_of({"date"}))), "vault_locked");
  // The vault belongs to the whole suite, so later tests need it open again.
  vault_->unlock();
}

TEST(Receipt, KeysComeInNameOrderAndOnlyScalarResultsAreKept) {
  ControlState state;
  state.effect_started = true;
  const std::string line = wire::write_response(receipt(kId, state));
  const std::vector<std::string> keys = {"cancellation_requested", "may_have_run", "operation_id",
                                         "outcome",                "retention_seconds", "status"};
  std::size_t at = 0;
  for (const std::string& key : keys) {
    // Each search starts where the previous key was found, so a key that came earlier in the line
    // would be missed and fail the test.
    const std::size_t found = line.find("\"" + key + "\"", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_NE(line.find("\"executing\""), std::string::npos);

  const json::Json kept = summary(WireResponse::success(
      json::Json{{"exit_code", 0}, {"timed_out", false}, {"output", "secret output"}, {"item_id", "7"}}));
  // The two numbers and flags stay, while both strings are dropped, `item_id` as well as the
  // output.
  EXPECT_EQ(kept.at("result"), (json::Json{{"exit_code", 0}, {"timed_out", false}}));
  EXPECT_EQ(kept.at("code"), nullptr);
  EXPECT_EQ(kept.at("output_retained"), false);
  // The upper-case code is replaced by `broker_error`; the lower-case one below is kept as it is.
  EXPECT_EQ(summary(WireResponse::failure("VAULT_LOCKED", "x")).at("code"), "broker_error");
  EXPECT_EQ(summary(WireResponse::failure("question_waiting", "x")).at("code"), "question_waiting");
}

TEST(Dispatch, VersionAndEnvelopeKindsAreCheckedFirst) {
  decide::BrokerContext context;
  context.vault = std::make_shared<vault::VaultSlot>();
  wire::Run with_codes;
  with_codes.codes = {5};
  // Copies the run, because the nested request below moves `with_codes` away.
  auto request = testing::request_of("tvl_agent_x", wire::Action(wire::Run(with_codes)));
  EXPECT_EQ(code_of(decide::handle(context, request)), "unsupported_version");
  auto nested = testing::request_of(
      "tvl_agent_x", wire::tracked(std::string(kId), std::nullopt,
                                   wire::tracked(std::string(kId), std::nullopt, wire::Action(std::move(with_codes)))));
  EXPECT_EQ(code_of(decide::handle(context, nested)), "unsupported_version");
  // Only `v` changes between the two calls, and the refusal moves from the version to the request
  // itself. A plain action does not get through with version 1 either.
  nested.v = 1;
  EXPECT_EQ(code_of(decide::handle(context, nested)), "invalid_request");
  auto plain_v1 = testing::request_of("tvl_agent_x", wire::ListAccess{}, 1);
  EXPECT_EQ(code_of(decide::handle(context, plain_v1)), "unsupported_version");
  const WireResponse status =
      decide::handle(context, testing::request_of("tvl_agent_x", wire::OperationStatus{std::string(kId)}));
  // `decide::handle` is called directly here, with no operation table behind it, so a status
  // request can only be refused.
  EXPECT_EQ(status.error->message, "Operation envelopes require the socket server.");
}

TEST(Bounded, DropsControlCharactersAndCutsAtACharacter) {
  // The literal is split because `\x` takes every hexadecimal digit that follows, and `d` would
  // become part of the escape. The last case splits before `e` for the same reason.
  EXPECT_EQ(decide::bounded("a\tb\nc\x7f" "d"), "abcd");
  EXPECT_EQ(decide::bounded(std::string(300, 'x')), std::string(256, 'x'));
  // 255 letters and a two-byte character make 257 bytes. A cut at 256 would halve that character,
  // so it goes whole and 255 bytes remain.
  const std::string accented = std::string(255, 'x') + "\xc3\xa9";
  EXPECT_EQ(decide::bounded(accented), std::string(255, 'x'));
  EXPECT_EQ(decide::bounded("caf\xc2\x85" "e"), "cafe");  // U+0085 is a control character
}

}  // namespace
}  // namespace tovrel::broker::operations
