// An agent's run from request to masked answer against a real vault, a real approval
// queue answered by an owner thread, and real child processes.
#include "broker/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "broker/run_question.hpp"
#include "vault/agents/activity.hpp"
#include "vault/agents/agent_token.hpp"
#include "vault/agents/agents.hpp"
#include "vault/agents/bindings.hpp"
#include "vault/agents/declaration.hpp"
#include "vault/agents/exec_rule.hpp"
#include "vault/agents/grants.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::broker::run {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vault::testing::field;
using vault::testing::query_int;

// The masking test searches the whole answer for a middle part of this value, so a change here
// needs the same change in that search.
constexpr std::string_view kSecret = "sk_test_run_road_secret_4242";

// Each test gets a new, unlocked vault with one agent and one API key item, plus an approval
// queue. The test thread plays the agent and owner_ plays the person who answers.
class RunRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = paths::data_dir() / "vaults";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    auto created = vault::Vault::create(dir / "run.db", vault::testing::kTestPassphrase);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->unlock(vault::testing::kTestPassphrase));
    slot_ = std::make_shared<vault::VaultSlot>();
    slot_->vault.emplace(std::move(*created));
    context_.vault = slot_;
    context_.approvals = std::make_shared<approvals::ApprovalQueue>();
    auto& v = vault();
    auto agent = v.register_agent("builder");
    ASSERT_TRUE(agent);
    agent_id_ = static_cast<std::int64_t>(agent->agent.id);
    token_ = std::move(agent->token);
    // No grant is made for the item, so the runs rely on this setting. The refusal test gets its
    // not_granted answer by asking for an id that was never added.
    ASSERT_TRUE(v.set_agent_sees_all(agent_id_, true));
    vault::ItemDraft d;
    d.title = "Stripe test key";
    d.kind = vault::CredentialKind::ApiKey;
    d.fields.push_back(field("token", kSecret, true));
    auto item = v.add(std::move(d));
    ASSERT_TRUE(item);
    item_ = static_cast<std::uint64_t>(item->id);
    // The starting declaration. A later test keeps the same project and changes only the
    // environment, so that difference alone must stop its run.
    vault::agents::Declaration declaration;
    declaration.project = "app";
    ASSERT_TRUE(v.set_declaration(item->id, declaration));
  }

  void TearDown() override {
    // The thread uses slot_ and context_, so it has to end before the fixture's members are
    // destroyed; destroying a joinable std::thread would also terminate the process.
    if (owner_.joinable()) owner_.join();
  }

  // Takes no slot lock. Tests that change the vault from the owner thread hold decide::lock while
  // they do it.
  vault::Vault& vault() { return *slot_->vault; }
  // Item 7 gives TOVREL_ITEM_7, which is both the variable the child reads and the name inside the
  // mask marker.
  std::string variable() const { return "TOVREL_ITEM_" + std::to_string(item_); }

  // The script is one argument to sh -c, so the child's shell expands the secret variable and the
  // request itself holds only its name.
  RunRequest request(std::string script) const {
    RunRequest r;
    r.run.items = {item_};
    r.run.command = {"/bin/sh", "-c", std::move(script)};
    r.run.cwd = work_.path().string();
    r.run.purpose = "check the payments";
    r.run.user_request = "check that payments work";
    return r;
  }

  // The owner: waits for the run's question, then answers it with `answer`.
  void owner_answers(std::function<void(approvals::ApprovalQueue&, const approvals::PendingRun&)> answer) {
    // run_inner blocks the test thread while it waits for an answer, so the answer must come from
    // another thread. With no question the loop gives up after 3000 waits of 5 ms, about 15
    // seconds, and the join in TearDown can finish.
    owner_ = std::thread([this, answer = std::move(answer)] {
      for (int i = 0; i < 3000; ++i) {
        auto pending = context_.approvals->pending();
        if (!pending.empty()) {
          answer(*context_.approvals, pending.front());
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  static void approve(approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    approvals::ApprovalProof proof;
    // The action and the digest below are both made from the same pending run, so the proof names
    // exactly the question that was read from the queue.
    proof.action = approvals::actions::ApproveRun{run};
    proof.issued_at = BootClock::now();
    proof.request_digest = request_digest(run);
    proof.channel = 0;
    ASSERT_TRUE(queue.approve(std::move(proof)).has_value());
  }

  std::int64_t activity(std::string_view decision) {
    auto c = vault().connection();
    return query_int(**c, "SELECT count(*) FROM activity WHERE agent_id = " + std::to_string(agent_id_) +
                              " AND decision = '" + std::string(decision) + "'");
  }

  tovrel::testing::TempHome home_;
  tovrel::testing::TempDir work_;
  vault::SharedVaultSlot slot_;
  decide::BrokerContext context_;
  std::int64_t agent_id_ = 0;
  SecretText token_;
  std::uint64_t item_ = 0;
  std::thread owner_;
};

TEST_F(RunRoad, ApprovedRunAnswersMaskedOutputAndEndsItsDescendants) {
  const auto pid_file = work_ / "detached.pid";
  owner_answers(approve);
  // The script prints the secret to both streams, then starts a descendant in its own session,
  // outside the shell's process group. Because of exec, the sleep keeps the pid that $$ wrote. Its
  // output goes to /dev/null so that it doesn't hold the run's pipes open, and the last loop keeps
  // the shell alive until the pid is on disk.
  const std::string script = "printf '%s\\n' \"$" + variable() + "\"; printf 'err=%s' \"$" + variable() +
                             "\" >&2; setsid sh -c 'echo $$ > " + pid_file.string() +
                             "; exec sleep 300' >/dev/null 2>&1 & while [ ! -s " + pid_file.string() +
                             " ]; do sleep 0.01; done";
  auto answer = run_inner(context_, token_, request(script), std::nullopt, std::nullopt);
  ASSERT_TRUE(answer.ok) << answer.error->message;
  const auto& result = *answer.result;
  EXPECT_EQ(result["stdout"], "[tovrel:" + variable() + "]\n");
  EXPECT_EQ(result["stderr"], "err=[tovrel:" + variable() + "]");
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["decided_by"], "Owner approved");
  EXPECT_EQ(result["secrets_in_environment"], json::Json::array({variable()}));
  EXPECT_EQ(result["note"], "Secret values in the output are replaced with [tovrel:NAME].");
  EXPECT_THAT(result.dump(), Not(HasSubstr("run_road_secret")));
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only tests whether the pid exists, so a nonzero result means
  // that the sleep is gone, long before its 300 seconds are over.
  EXPECT_NE(::kill(pid, 0), 0) << "the detached descendant outlived the run";
  EXPECT_EQ(activity("allow"), 1);
}

TEST_F(RunRoad, CodeRunGetsTheCurrentCodeMasked) {
  vault::ItemDraft d;
  d.title = "GitHub";
  d.kind = vault::CredentialKind::Custom;
  d.fields.push_back(field("otp", "otpauth://totp/Deploy?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI", true));
  auto item = vault().add(std::move(d));
  ASSERT_TRUE(item);
  const auto name = "TOVREL_ITEM_" + std::to_string(item->id) + "_OTP";
  owner_answers(approve);
  // wc counts inside the child, before any masking, so the 6 in the output proves that the
  // variable held a six-digit code and not the otpauth address. The second printf shows that the
  // same code is masked on its way out.
  auto r = request("printf '%s' \"$" + name + "\" | wc -c; printf '%s' \"$" + name + "\"");
  // The item is asked for as a code instead of as an item, and its variable name then carries the
  // _OTP ending.
  r.run.items = {};
  r.run.codes = {static_cast<std::uint64_t>(item->id)};
  auto answer = run_inner(context_, token_, r, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer.ok) << answer.error->message;
  EXPECT_EQ((*answer.result)["stdout"], "6\n[tovrel:" + name + "]");
  EXPECT_EQ((*answer.result)["secrets_in_environment"], json::Json::array({name}));
}

TEST_F(RunRoad, DeniedRunDoesNotStart) {
  // The script would create this file, so its absence shows that no child ran, which the error
  // code alone would not prove.
  const auto marker = work_ / "ran";
  owner_answers([](approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    ASSERT_TRUE(queue.deny_with_comment(run.id, "not now"));
  });
  auto answer = run_inner(context_, token_, request("touch " + marker.string()), std::nullopt, std::nullopt);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error->code, "approval_denied");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(activity("deny"), 1);
}

TEST_F(RunRoad, LockingTheVaultDuringTheQuestionInvalidatesTheRun) {
  const auto marker = work_ / "ran";
  // Lock and unlock happen under one guard, so code that takes the slot lock finds the vault open
  // again. The run must therefore be refused because its session ended, not because the vault is
  // found locked.
  owner_ = std::thread([this] {
    while (context_.approvals->pending().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto guard = decide::lock(slot_);
    ASSERT_TRUE(slot_->vault->lock());
    ASSERT_TRUE(slot_->vault->unlock(vault::testing::kTestPassphrase));
  });
  auto answer = run_inner(context_, token_, request("touch " + marker.string()), std::nullopt, std::nullopt);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error->code, "approval_invalidated");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunRoad, ChangedDeclarationBeforeTheFinalChecksStopsTheRun) {
  const auto marker = work_ / "ran";
  // The declaration changes while the run still waits for its answer. If the approval came first,
  // the run could pass its final checks before the change was made.
  owner_answers([this](approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    {
      auto guard = decide::lock(slot_);
      vault::agents::Declaration changed;
      changed.project = "app";
      changed.environment = vault::agents::Environment::Production;
      ASSERT_TRUE(slot_->vault->set_declaration(static_cast<std::int64_t>(item_), changed));
    }
    approve(queue, run);
  });
  auto answer = run_inner(context_, token_, request("touch " + marker.string()), std::nullopt, std::nullopt);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error->code, "authorization_changed");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// No owner thread is started here: both runs must be refused before a question is queued, or
// run_inner would wait with nobody to answer.
TEST_F(RunRoad, RefusalsBeforeTheQuestion) {
  {
    auto guard = decide::lock(slot_);
    ASSERT_TRUE(slot_->vault->lock());
  }
  auto locked = run_inner(context_, token_, request("true"), std::nullopt, std::nullopt);
  ASSERT_FALSE(locked.ok);
  EXPECT_EQ(locked.error->code, "vault_locked");
  {
    auto guard = decide::lock(slot_);
    ASSERT_TRUE(slot_->vault->unlock(vault::testing::kTestPassphrase));
  }
  auto r = request("true");
  r.run.items = {item_ + 1000};
  auto not_granted = run_inner(context_, token_, r, std::nullopt, std::nullopt);
  ASSERT_FALSE(not_granted.ok);
  EXPECT_EQ(not_granted.error->code, "not_granted");
  // One row for two refusals: the run against the locked vault leaves no deny entry, the run for
  // an item without a grant does.
  EXPECT_EQ(activity("deny"), 1);
  EXPECT_TRUE(context_.approvals->pending().empty());
}

TEST_F(RunRoad, ProgramThatCannotStartIsAnsweredStartFailed) {
  owner_answers(approve);
  auto r = request("");
  // A bare name without a slash is looked up through PATH, where no such program is expected.
  r.run.command = {"tovrel-no-such-program"};
  auto answer = run_inner(context_, token_, r, std::nullopt, std::nullopt);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error->code, "start_failed");
  EXPECT_EQ(answer.error->message, "The command did not start. Check the program name and PATH.");
  // The owner had already approved, so the failed start is recorded as an error and not as a deny.
  EXPECT_EQ(activity("error"), 1);
}

}  // namespace
}  // namespace tovrel::broker::run
