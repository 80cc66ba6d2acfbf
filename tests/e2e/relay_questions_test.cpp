// Owner questions through the in-process relay on loopback: the questions worker (with a
// real vault file, the approval queue and the owner gate) posts the sealed card of a run
// that waits for the owner; an independent phone client in Python opens it with the
// question key, answers with a signed and sealed answer, and reads the Mac's settle body;
// the worker judges the answer against the vault's trusted devices and the run goes on.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "platform/presence.hpp"
#include "desktop/questions_worker/questions_worker.hpp"
#include "tests/e2e/phone_questions_team.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::questions::worker {
namespace {

using namespace std::chrono_literals;
using broker::approvals::Outcome;
using broker::approvals::Settled;

// Each test sets three parties against each other: the questions worker, a thread blocked in
// wait_for_question on the shared approval queue, and a phone child process that reports one step
// at a time. The worker and the tests share the vault through slot_, so access to it takes the
// slot's mutex. A test starts the worker and the phone, reads "signed_in", and only then queues
// the run. It goes on through the phone's reports in order, since each step() call takes the next
// one, and compares what the waiting thread, the settle body and the worker's view say.
class RelayQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    team_.start(dir_.path());
    // A fatal assertion inside start() only returns from start(), so SetUp has to check for it
    // here or it would go on to seat a vault in a team that never came up.
    if (HasFatalFailure()) return;
    make_vault();
  }

  void TearDown() override {
    // The worker stops first, so that it is no longer running when the team goes down. It is empty
    // when SetUp failed or the test never called start_worker().
    if (worker_) worker_->stop();
    team_.stop();
  }

  // This computer's vault in the team, then in the slot the app shares.
  void make_vault() {
    // The vault is seated while vault_file_ still holds it, because emplace then moves it into the
    // slot. From there on vault_file_.vault() is a moved-from object, and later reads and writes
    // must go through slot_->vault. If seating fails, the slot stays empty.
    vault::Vault& v = vault_file_.vault();
    ASSERT_NO_FATAL_FAILURE(team_.seat(v));
    std::lock_guard lock(slot_->mutex);
    slot_->vault.emplace(std::move(v));
  }

  void start_worker() {
    // The gate and the worker get the same slot, and the worker gets the same queue that
    // wait_for_owner() uses. With a separate queue the worker would never see the waiting run.
    auto gate = std::make_shared<const broker::approvals::owner_auth::OwnerGate>(slot_, platform::system_presence_check());
    worker_.emplace(QuestionsWorker::start(queue_, slot_, gate, WorkerSettings::for_device("Ada's Mac")));
  }

  // A run of agent "claude" that waits for the owner.
  static broker::approvals::PendingRun deploy_run() {
    broker::approvals::PendingRun run;
    run.agent = "claude";
    run.command = {"npm", "run", "deploy"};
    run.cwd = "/home/ada/shop";
    run.purpose = "deploy the shop";
    run.question.why = "The agent asks to deploy.";
    return run;
  }

  // The run waits for the owner on its own thread.
  std::future<Settled> wait_for_owner(broker::approvals::PendingRun run = deploy_run()) {
    // The async policy makes the wait begin at once; a deferred task would not queue the run until
    // get(). The lambda holds its own reference to the queue and its own copy of the run, so it
    // doesn't depend on the fixture. The future's destructor joins the thread, so a test that
    // fails early still waits here until wait_for_question returns. The 60s given to it exceeds
    // the 30s the tests allow.
    return std::async(std::launch::async, [queue = queue_, run = std::move(run)] {
      const auto waited = queue->wait_for_question(run, 7, {1}, {2}, 60s, [] { return true; });
      const auto* settled = std::get_if<Settled>(&waited);
      // A result other than Settled becomes a default Settled, so the caller sees default values
      // instead of the reason the wait ended.
      return settled ? *settled : Settled{};
    });
  }

  // The comment argument depends on the kind: for deny_with_comment it is the owner's text, for
  // correct_environment it is the environment and the item id.
  std::unique_ptr<tovrel::testing::ChildProcess> start_phone(std::string_view kind, std::string_view comment = {},
                                                     bool more = false) {
    return team_.start_phone(kind, comment, more);
  }
  static json::Json step(tovrel::testing::ChildProcess& phone) { return tovrel::testing::PhoneQuestionsTeam::step(phone); }

  // Members are destroyed in reverse order, so the worker goes first and the directory that the
  // team was started in goes last.
  tovrel::testing::TempDir dir_;
  tovrel::testing::PhoneQuestionsTeam team_;
  vault::testing::TestVault vault_file_;
  vault::SharedVaultSlot slot_ = std::make_shared<vault::VaultSlot>();
  std::shared_ptr<broker::approvals::ApprovalQueue> queue_ = std::make_shared<broker::approvals::ApprovalQueue>();
  std::optional<QuestionsWorker> worker_;
};

TEST_F(RelayQuestions, APhoneAllowsAWaitingRunThroughTheRelayAndTheRunGoesOn) {
  start_worker();
  auto phone = start_phone("approve");
  EXPECT_EQ(step(*phone)["step"], "signed_in");
  auto settled = wait_for_owner();

  const json::Json card = step(*phone);
  EXPECT_EQ(card["step"], "card");
  EXPECT_EQ(card["agent"], "claude");
  EXPECT_EQ(step(*phone)["step"], "answered");

  ASSERT_EQ(settled.wait_for(30s), std::future_status::ready);
  // get() empties the future, so the result is kept to check more than one field.
  const Settled outcome = settled.get();
  EXPECT_EQ(outcome.outcome, Outcome::Approved);
  EXPECT_EQ(outcome.answer_device, "iPhone");

  const json::Json settle = step(*phone);
  EXPECT_EQ(settle["step"], "settled");
  EXPECT_EQ(settle["outcome"], "approved");
  EXPECT_EQ(settle["kind"], "approve");
  EXPECT_EQ(settle["device_kind"], "iphone");
  EXPECT_EQ(phone->wait(), 0) << phone->error_output();

  const QuestionsView view = worker_->view();
  ASSERT_EQ(view.remote_answered.size(), 1u);
  // The view is expected to carry the full name "Ada's iPhone", while the run's result above says
  // just "iPhone". The size assertion before this keeps front() off an empty list.
  EXPECT_EQ(view.remote_answered.front().device_name, "Ada's iPhone");
  EXPECT_EQ(view.remote_answered.front().kind, "approve");
  EXPECT_TRUE(view.remote_refused.empty());
  EXPECT_EQ(view.team, team_.team);
}

TEST_F(RelayQuestions, APhoneDenialEndsTheRunDenied) {
  start_worker();
  auto phone = start_phone("deny");
  EXPECT_EQ(step(*phone)["step"], "signed_in");
  auto settled = wait_for_owner();
  EXPECT_EQ(step(*phone)["step"], "card");
  EXPECT_EQ(step(*phone)["step"], "answered");
  ASSERT_EQ(settled.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(settled.get().outcome, Outcome::Denied);
  const json::Json settle = step(*phone);
  EXPECT_EQ(settle["outcome"], "denied");
  EXPECT_EQ(phone->wait(), 0) << phone->error_output();
}

// The phone's other answers, each through the relay to the worker and the approval queue:
// what the run's agent gets, and what the settle body tells the owner's devices.
TEST_F(RelayQuestions, EachOtherAnswerOfThePhoneEndsTheRunAsItSays) {
  using broker::approvals::AnswerKind;
  using broker::approvals::Classification;
  using vault::ActionKind;
  // One credential in the project "Shop", offering every answer of the card.
  enum class Credential : std::uint8_t { Development, Production, Unconfirmed };
  // The credential's state becomes two flags of the item: Production gives true and false,
  // Unconfirmed gives false and true, and Development gives false for both. Only Production also
  // sets the flag of the whole question. Item 12 and the key "git:shop" are what the checks below
  // expect back in the result.
  auto project_run = [](Credential credential) {
    auto run = deploy_run();
    run.question.item_ids = {12};
    run.question.items = {broker::approvals::QuestionItem{12, "Stripe key", credential == Credential::Production,
                                                          credential == Credential::Unconfirmed, false}};
    run.question.production = credential == Credential::Production;
    run.question.project = broker::approvals::Project{"git:shop", "Shop", run.cwd};
    run.question.action = ActionKind::Deploy;
    run.question.valid_answers = {AnswerKind{AnswerKind::Tag::Once, ActionKind::Read},
                                  AnswerKind::in_project(ActionKind::Deploy), AnswerKind::production(ActionKind::Deploy),
                                  AnswerKind{AnswerKind::Tag::NeverForAgent, ActionKind::Read},
                                  AnswerKind{AnswerKind::Tag::AlwaysAskForAgent, ActionKind::Read},
                                  AnswerKind{AnswerKind::Tag::Disconnect, ActionKind::Read}};
    return run;
  };
  // The kind is used three times: it tells the phone what to answer, and it must come back
  // unchanged in the settle body and in the worker's view.
  struct Case {
    std::string kind;
    std::string comment;
    Credential credential;
    Outcome outcome;
    std::function<void(const Settled&)> check;
  };
  const auto nothing_more = [](const Settled& s) {
    EXPECT_FALSE(s.project_choice);
    EXPECT_FALSE(s.classification);
    EXPECT_FALSE(s.comment);
  };
  // The flag is captured by value because the returned check runs long after this call has ended.
  // A failed ASSERT_TRUE leaves only the check, which is enough to keep the lines after it from
  // reading an empty choice.
  const auto project = [](bool production) {
    return [production](const Settled& s) {
      ASSERT_TRUE(s.project_choice);
      EXPECT_EQ(s.project_choice->project.key, "git:shop");
      EXPECT_EQ(s.project_choice->production, production);
      EXPECT_EQ(s.project_choice->action, ActionKind::Deploy);
    };
  };
  // The optional is compared with a whole value, so a missing classification fails just as a wrong
  // environment or item does.
  const auto classified = [](vault::agents::Environment environment) {
    return [environment](const Settled& s) {
      EXPECT_EQ(s.classification, (Classification{static_cast<std::uint8_t>(environment), 12}));
    };
  };
  // The last three answers name the agent rather than the run, yet the waiting run must still end
  // denied. All cases use the agent "claude" and one queue, so the cases after never_for_agent
  // also expect that its runs still reach the phone.
  const std::vector<Case> cases = {
      {"approve_once", "", Credential::Development, Outcome::Approved, nothing_more},
      {"approve_in_project", "", Credential::Development, Outcome::Approved, project(false)},
      {"allow_production", "", Credential::Production, Outcome::Approved, project(true)},
      {"approve_as_development", "", Credential::Unconfirmed, Outcome::Approved, classified(vault::agents::Environment::Development)},
      {"approve_as_production", "", Credential::Unconfirmed, Outcome::Approved, classified(vault::agents::Environment::Production)},
      {"deny_with_comment", "not before the release", Credential::Development, Outcome::Denied,
       [](const Settled& s) { EXPECT_EQ(s.comment, "not before the release"); }},
      {"never_for_agent", "", Credential::Development, Outcome::Denied, nothing_more},
      {"always_ask_for_agent", "", Credential::Development, Outcome::Denied, nothing_more},
      {"disconnect", "", Credential::Development, Outcome::Denied, nothing_more},
  };
  start_worker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto phone = start_phone(c.kind, c.comment);
    EXPECT_EQ(step(*phone)["step"], "signed_in");
    auto settled = wait_for_owner(project_run(c.credential));
    EXPECT_EQ(step(*phone)["step"], "card");
    EXPECT_EQ(step(*phone)["step"], "answered");
    // On a timeout the message gives the worker's latest reason for refusing an answer, if there
    // is one.
    ASSERT_EQ(settled.wait_for(30s), std::future_status::ready)
        << (worker_->view().remote_refused.empty() ? std::string("not refused") : worker_->view().remote_refused.back().why);
    const Settled outcome = settled.get();
    EXPECT_EQ(outcome.outcome, c.outcome);
    c.check(outcome);
    const json::Json settle = step(*phone);
    EXPECT_EQ(settle["outcome"], c.outcome == Outcome::Approved ? "approved" : "denied");
    EXPECT_EQ(settle["kind"], c.kind);
    EXPECT_EQ(phone->wait(), 0) << phone->error_output();
    // One worker serves all the cases and its list grows, so this case's entry is the last one. It
    // is read after the settle body has arrived.
    EXPECT_EQ(worker_->view().remote_answered.back().kind, c.kind);
  }
  EXPECT_TRUE(worker_->view().remote_refused.empty());
}


// A correction of a credential's environment from the phone changes the vault's declaration
// and leaves the run waiting; the phone's later answer to the same card then ends it.
TEST_F(RelayQuestions, ACorrectionFromThePhoneChangesTheCredentialAndTheRunWaitsForTheNextAnswer) {
  using broker::approvals::AnswerKind;
  using vault::agents::Environment;
  // Each case corrects a credential of its own, which has no confirmed environment yet.
  const auto new_item = [&]() -> std::int64_t {
    // The worker shares this vault, so adding takes the lock. A failed add returns 0, which the
    // caller asserts against, because a fatal assertion can't be used in a lambda that returns a
    // value.
    std::lock_guard lock(slot_->mutex);
    vault::ItemDraft draft;
    draft.title = "Stripe key";
    draft.kind = vault::CredentialKind::ApiKey;
    draft.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("sk_live_0000")), true});
    auto added = slot_->vault->add(std::move(draft));
    return added ? added->id : 0;
  };
  // The card offers to correct the unconfirmed credential.
  auto unconfirmed_run = [](std::int64_t item) {
    auto run = deploy_run();
    run.question.item_ids = {static_cast<std::uint64_t>(item)};
    run.question.items = {broker::approvals::QuestionItem{static_cast<std::uint64_t>(item), "Stripe key", false, true, false}};
    run.question.valid_answers = {AnswerKind{AnswerKind::Tag::Once, vault::ActionKind::Read},
                                  AnswerKind{AnswerKind::Tag::CorrectEnvironment, vault::ActionKind::Read}};
    return run;
  };
  // The lock is held for one read only, so the worker can write between polls. A failed read and a
  // missing declaration both give nullopt, which never equals the expected environment, so polling
  // goes on.
  const auto environment_now = [&](std::int64_t item) -> std::optional<Environment> {
    std::lock_guard lock(slot_->mutex);
    auto declared = slot_->vault->declaration(item);
    if (!declared || !*declared) return std::nullopt;
    return (*declared)->environment;
  };
  struct Case {
    std::string_view environment;
    Environment expected;
  };
  // Towards production with the sign-in key; towards development with the answer key and
  // the owner gate's check, as an approval.
  const Case cases[] = {{"production", Environment::Production}, {"development", Environment::Development}};
  start_worker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    const std::int64_t item = new_item();
    ASSERT_NE(item, 0);
    // For item 5 the argument reads "production:5". The final true lets the phone take a second
    // answer from its input after the correction.
    auto phone = start_phone("correct_environment", fmt::format("{}:{}", c.environment, item), true);
    EXPECT_EQ(step(*phone)["step"], "signed_in");
    auto settled = wait_for_owner(unconfirmed_run(item));
    const json::Json card = step(*phone);
    ASSERT_EQ(card["step"], "card") << phone->error_output();
    EXPECT_EQ(step(*phone)["kind"], "correct_environment");

    EXPECT_TRUE(tovrel::testing::eventually([&] { return environment_now(item) == c.expected; }, 30s))
        << (worker_->view().remote_refused.empty() ? std::string("not refused") : worker_->view().remote_refused.back().why);
    // A wait of zero only looks at the state. It comes after the vault has changed, because before
    // that a run still waiting would prove nothing.
    EXPECT_EQ(settled.wait_for(0s), std::future_status::timeout) << "a correction ended the run";

    EXPECT_TRUE(phone->write("deny\n"));
    phone->close_input();
    // The next report must be the denial, so a settle body reported for the correction would fail
    // here.
    EXPECT_EQ(step(*phone)["kind"], "deny");
    ASSERT_EQ(settled.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(settled.get().outcome, Outcome::Denied);
    const json::Json settle = step(*phone);
    EXPECT_EQ(settle["outcome"], "denied");
    EXPECT_EQ(settle["kind"], "deny");
    EXPECT_EQ(phone->wait(), 0) << phone->error_output();
  }
  // The message is built only when the check fails, and then the list isn't empty, so back() needs
  // no guard here.
  EXPECT_TRUE(worker_->view().remote_refused.empty()) << worker_->view().remote_refused.back().why;
}

}  // namespace
}  // namespace tovrel::questions::worker
