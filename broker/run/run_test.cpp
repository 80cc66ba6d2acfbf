// An agent's run from request to masked answer against a real vault, a real approval
// queue answered by an owner thread, and real child processes.
#include "broker/run/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <thread>

#include "broker/decision_log/route_diagnostics.hpp"
#include "broker/run/proxy.hpp"
#include "broker/run/question.hpp"
#include "tests/support/loopback_server.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/testing/agents_fixture.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::broker::run {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vault::testing::field;
using vault::testing::query_int;

// The value the leak checks search for, mostly by a part from its middle, so that a partly masked
// copy would show up too.
constexpr std::string_view kSecret = "sk_test_run_road_secret_4242";

// One open vault, one agent that may use every item, and one API key declared for the project
// "app". run_inner blocks while a question is open, so a test that expects one starts an owner
// thread before the call.
class RunRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = paths::data_dir() / "vaults";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    auto created = vault::Vault::create(dir / "run.db", vault::testing::kTestPassphrase);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->unlock(vault::testing::kTestPassphrase));
    slot_ = std::make_shared<vault::VaultSlot>();
    // The vault moves into the slot that the run shares. vault() is valid only from here on.
    slot_->vault.emplace(std::move(*created));
    context_.vault = slot_;
    context_.approvals = std::make_shared<approvals::ApprovalQueue>();
    auto& v = vault();
    auto agent = v.register_agent("builder");
    ASSERT_TRUE(agent);
    agent_id_ = static_cast<std::int64_t>(agent->agent.id);
    token_ = std::move(agent->token);
    // Gives the agent access to the item without a grant of its own. The cloud tests leave this
    // out to get not_granted.
    ASSERT_TRUE(v.set_agent_sees_all(agent_id_, true));
    vault::ItemDraft d;
    d.title = "Stripe test key";
    d.kind = vault::CredentialKind::ApiKey;
    d.fields.push_back(field("token", kSecret, true));
    auto item = v.add(std::move(d));
    ASSERT_TRUE(item);
    item_ = static_cast<std::uint64_t>(item->id);
    vault::agents::Declaration declaration;
    // Only the project is set; the environment keeps its default. Tests that expect the bouncer or
    // a remembered answer run in a folder named "app" to match it.
    declaration.project = "app";
    ASSERT_TRUE(v.set_declaration(item->id, declaration));
  }

  void TearDown() override {
    // Destroying a thread that was not joined would end the test program. joinable() is false for
    // tests that have joined already or started none.
    if (owner_.joinable()) owner_.join();
  }

  // Takes no lock. Code that touches the vault while a run is under way has to hold the slot's
  // mutex itself.
  vault::Vault& vault() { return *slot_->vault; }
  // The variable an item gets when it has no binding of its own. Item 3 gives TOVREL_ITEM_3, and
  // the masked output uses the same name.
  std::string variable() const { return "TOVREL_ITEM_" + std::to_string(item_); }

  // The script goes through a shell, so a variable in it is expanded inside the child and the
  // request itself holds just the name.
  RunRequest request(std::string script) const {
    RunRequest r;
    r.run.items = {item_};
    r.run.command = {"/bin/sh", "-c", std::move(script)};
    r.run.cwd = work_.path().string();
    r.run.purpose = "check the payments";
    r.run.user_request = "check that payments work";
    return r;
  }

  // A run in the folder of the project "app", which the item is declared for.
  RunRequest app_request(std::string script) const {
    auto r = request(std::move(script));
    const auto app = work_.path() / "app";
    std::filesystem::create_directories(app);
    r.run.cwd = app.string();
    return r;
  }

  // The owner: waits for the run's question, then answers it with `answer`.
  void owner_answers(std::function<void(approvals::ApprovalQueue&, const approvals::PendingRun&)> answer) {
    // Looks 3000 times with pauses of 5 ms, so it gives up after about 15 seconds and TearDown
    // cannot hang on a question that never comes. The answer runs on this thread: join owner_
    // before reading what it captured, and before calling this again, since assigning to a thread
    // that is still joinable ends the program.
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

  // The proof carries the run as it was asked together with the digest of that same run, so it
  // belongs to one question. It fits the signature owner_answers expects and can be passed by
  // name.
  static void approve(approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    approvals::ApprovalProof proof;
    proof.action = approvals::actions::ApproveRun{run};
    proof.issued_at = BootClock::now();
    proof.request_digest = request_digest(run);
    proof.channel = 0;
    ASSERT_TRUE(queue.approve(std::move(proof)).has_value());
  }

  // Counts the entries of the fixture's own agent only, so those of a cloud agent do not show
  // here.
  std::int64_t activity(std::string_view decision) {
    auto c = vault().connection();
    return query_int(**c, "SELECT count(*) FROM activity WHERE agent_id = " + std::to_string(agent_id_) +
                              " AND decision = '" + std::string(decision) + "'");
  }

  // Declared first, so it exists before the members that use files and is removed after them.
  tovrel::testing::TempHome home_;
  tovrel::testing::TempDir work_;
  vault::SharedVaultSlot slot_;
  decide::BrokerContext context_;
  std::int64_t agent_id_ = 0;
  SecretText token_;
  std::uint64_t item_ = 0;
  std::thread owner_;
};

// The script prints the secret on both streams and leaves a process in a session of its own, which
// an ordinary end of the shell would not stop.
TEST_F(RunRoad, ApprovedRunAnswersMaskedOutputAndEndsItsDescendants) {
  const auto pid_file = work_ / "detached.pid";
  owner_answers(approve);
  // exec keeps the process number, so the file holds the number of the sleep itself. The loop at
  // the end waits until it is written; otherwise the shell could exit before there was anything to
  // look for.
  const std::string script = "printf '%s\\n' \"$" + variable() + "\"; printf 'err=%s' \"$" + variable() +
                             "\" >&2; setsid sh -c 'echo $$ > " + pid_file.string() +
                             "; exec sleep 300' >/dev/null 2>&1 & while [ ! -s " + pid_file.string() +
                             " ]; do sleep 0.01; done";
  auto answer = run_inner(context_, token_, request(script), std::nullopt, nullptr);
  ASSERT_TRUE(answer.ok) << answer.error->message;
  const auto& result = *answer.result;
  // The mask names the variable, so the agent can tell which credential was printed without seeing
  // its value.
  EXPECT_EQ(result["stdout"], "[tovrel:" + variable() + "]\n");
  EXPECT_EQ(result["stderr"], "err=[tovrel:" + variable() + "]");
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["decided_by"], "Owner approved");
  EXPECT_EQ(result["secrets_in_environment"], json::Json::array({variable()}));
  EXPECT_EQ(result["note"], "Secret values in the output are replaced with [tovrel:NAME].");
  // Searches the whole answer, so a leak in any other field fails the test too.
  EXPECT_THAT(result.dump(), Not(HasSubstr("run_road_secret")));
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and just asks whether the process exists. A result other than 0 means
  // that it is gone.
  EXPECT_NE(::kill(pid, 0), 0) << "the detached descendant outlived the run";
  EXPECT_EQ(activity("allow"), 1);
}

// The owner is asked about a command that holds the vault's own secret: the question shows
// it masked, as that exact value, says so, and leaves the agent's other text as it wrote it.
TEST_F(RunRoad, TheOwnersQuestionMasksTheVaultsSecretsInTheCommandAndSaysSo) {
  // Written on the owner thread, so it is read only after the join below.
  std::optional<approvals::PendingRun> asked;
  owner_answers([&](approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    asked = run;
    approve(queue, run);
  });
  // The address ends in "not-a-secret" to show that masking goes by the stored value and not by
  // words that sound like a secret.
  auto r = request(fmt::format("curl -H 'Authorization: Bearer {}' https://api.example/p/not-a-secret", kSecret));
  r.run.purpose = fmt::format("send {} to the api", kSecret);
  (void)run_inner(context_, token_, r, std::nullopt, nullptr);
  owner_.join();
  ASSERT_TRUE(asked.has_value());
  EXPECT_TRUE(asked->carries_secret);
  // The question says [tovrel:secret], while output from a run names the variable.
  EXPECT_EQ(asked->command.back(),
            "curl -H 'Authorization: Bearer [tovrel:secret]' https://api.example/p/not-a-secret");
  EXPECT_EQ(asked->purpose, "send [tovrel:secret] to the api");
  EXPECT_THAT(asked->command.front(), Not(HasSubstr("run_road_secret")));

  // A command without one is shown as it is and carries no such note.
  asked.reset();
  // The first owner thread was joined above, so owner_ may be assigned again.
  owner_answers([&](approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    asked = run;
    approve(queue, run);
  });
  (void)run_inner(context_, token_, request("echo sk_test_run_road_"), std::nullopt, nullptr);
  owner_.join();
  ASSERT_TRUE(asked.has_value());
  EXPECT_FALSE(asked->carries_secret);
  // The text is only the beginning of the stored secret. A part of the value is not the value, so
  // it stays readable.
  EXPECT_EQ(asked->command.back(), "echo sk_test_run_road_");
}

// The script prints the length of the code and then the code. The length is not secret and comes
// through, which proves that the child had a real six-digit code, while the code itself comes back
// masked.
TEST_F(RunRoad, CodeRunGetsTheCurrentCodeMasked) {
  vault::ItemDraft d;
  d.title = "GitHub";
  d.kind = vault::CredentialKind::Custom;
  d.fields.push_back(field("otp", "otpauth://totp/Deploy?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI", true));
  auto item = vault().add(std::move(d));
  ASSERT_TRUE(item);
  // The variable for a code is the item's name with _OTP added.
  const auto name = "TOVREL_ITEM_" + std::to_string(item->id) + "_OTP";
  owner_answers(approve);
  auto r = request("printf '%s' \"$" + name + "\" | wc -c; printf '%s' \"$" + name + "\"");
  // The run asks for a code and no item, so the code alone has to be enough to form a request.
  r.run.items = {};
  r.run.codes = {static_cast<std::uint64_t>(item->id)};
  auto answer = run_inner(context_, token_, r, std::nullopt, nullptr);
  ASSERT_TRUE(answer.ok) << answer.error->message;
  EXPECT_EQ((*answer.result)["stdout"], "6\n[tovrel:" + name + "]");
  EXPECT_EQ((*answer.result)["secrets_in_environment"], json::Json::array({name}));
}

TEST_F(RunRoad, DeniedRunDoesNotStart) {
  // The file appears only if the shell really ran, which makes it a better proof than the error
  // code alone.
  const auto marker = work_ / "ran";
  owner_answers([](approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    ASSERT_TRUE(queue.deny_with_comment(run.id, "not now"));
  });
  auto answer = run_inner(context_, token_, request("touch " + marker.string()), std::nullopt, nullptr);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error->code, "approval_denied");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(activity("deny"), 1);
}

TEST_F(RunRoad, LockingTheVaultDuringTheQuestionInvalidatesTheRun) {
  const auto marker = work_ / "ran";
  // A thread of its own, because it does not answer the question at all: it just locks the vault
  // and opens it again.
  owner_ = std::thread([this] {
    while (context_.approvals->pending().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The run uses the same slot, so the lock and the unlock happen as one step for it.
    auto guard = decide::lock(slot_);
    ASSERT_TRUE(slot_->vault->lock());
    ASSERT_TRUE(slot_->vault->unlock(vault::testing::kTestPassphrase));
  });
  auto answer = run_inner(context_, token_, request("touch " + marker.string()), std::nullopt, nullptr);
  ASSERT_FALSE(answer.ok);
  // The vault is open again by now. Being usable is therefore not enough: the approval belonged to
  // the time before the lock.
  EXPECT_EQ(answer.error->code, "approval_invalidated");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The owner approves, but the item became a production credential after the question was asked.
// The inner block releases the vault before approve, so the change is in place before the run can
// go on.
TEST_F(RunRoad, ChangedDeclarationBeforeTheFinalChecksStopsTheRun) {
  const auto marker = work_ / "ran";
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
  auto answer = run_inner(context_, token_, request("touch " + marker.string()), std::nullopt, nullptr);
  ASSERT_FALSE(answer.ok);
  // The vault was not locked in between, so the epoch still matches. It is the comparison of the
  // two Basis values in run_allowed that stops this run.
  EXPECT_EQ(answer.error->code, "authorization_changed");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunRoad, RefusalsBeforeTheQuestion) {
  {
    auto guard = decide::lock(slot_);
    ASSERT_TRUE(slot_->vault->lock());
  }
  auto locked = run_inner(context_, token_, request("true"), std::nullopt, nullptr);
  ASSERT_FALSE(locked.ok);
  EXPECT_EQ(locked.error->code, "vault_locked");
  {
    auto guard = decide::lock(slot_);
    ASSERT_TRUE(slot_->vault->unlock(vault::testing::kTestPassphrase));
  }
  auto r = request("true");
  // An item that does not exist gets the same answer as one the agent may not use.
  r.run.items = {item_ + 1000};
  auto not_granted = run_inner(context_, token_, r, std::nullopt, nullptr);
  ASSERT_FALSE(not_granted.ok);
  EXPECT_EQ(not_granted.error->code, "not_granted");
  // Just one entry for two refusals: the run that met the locked vault left none.
  EXPECT_EQ(activity("deny"), 1);
  EXPECT_TRUE(context_.approvals->pending().empty());
}

TEST_F(RunRoad, ProgramThatCannotStartIsAnsweredStartFailed) {
  owner_answers(approve);
  auto r = request("");
  // Started directly and not through the shell. With /bin/sh the shell itself would start, and the
  // missing program would be an ordinary exit code.
  r.run.command = {"tovrel-no-such-program"};
  auto answer = run_inner(context_, token_, r, std::nullopt, nullptr);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error->code, "start_failed");
  EXPECT_EQ(answer.error->message, "The command did not start. Check the program name and PATH.");
  EXPECT_EQ(activity("error"), 1);
}


// A model server on loopback that gives every question the same answer, except
// task_match.
std::string model_answer(double task_match, double others) {
  // The first number goes to task_match and the second to the other four. 0.97 with 0.02 makes the
  // bouncer allow the run, and 0.3 with 0.3 sends it to the owner. Doubled braces stand for single
  // ones in the JSON.
  const std::string body = fmt::format(
      R"({{"answers":{{"task_match":{{"noul":{0}}},"writes":{{"noul":{1}}},"remote":{{"noul":{1}}},"leak":{{"noul":{1}}},"destroy":{{"noul":{1}}}}},"model":"base"}})",
      task_match, others);
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

// No owner thread is started, so the run can succeed only if nobody has to be asked.
TEST_F(RunRoad, TheBouncerAllowsARunWithoutTheOwnerAndTheRunIsRecorded) {
  tovrel::testing::LoopbackServer model([](tovrel::testing::Exchange& ex) { ex.answer = model_answer(0.97, 0.02); });
  context_.bouncer = *bouncer::BouncerClient::make(fmt::format("http://127.0.0.1:{}", model.port()));
  context_.question_timeout = std::chrono::seconds(2);
  auto answer = run_inner(context_, token_, app_request("[ -n \"$" + variable() + "\" ] && echo set"), std::nullopt, nullptr);
  ASSERT_TRUE(answer.ok) << answer.error->message;
  EXPECT_EQ((*answer.result)["decided_by"], "Bouncer allowed");
  EXPECT_EQ((*answer.result)["stdout"], "set\n");
  // One request carries the whole set of questions for a run.
  ASSERT_EQ(model.requests().size(), 1u);
  // The model is told about the run, never the secret.
  const std::string asked = model.requests().front();
  EXPECT_THAT(asked, HasSubstr("check that payments work"));
  EXPECT_THAT(asked, Not(HasSubstr("run_road_secret")));
  auto c = vault().connection();
  // The decision log says 'model' where the agent reads "Bouncer allowed".
  EXPECT_EQ(query_int(**c, "SELECT count(*) FROM decision_log WHERE decided_by = 'model' AND decision = 'allow'"), 1);
  EXPECT_EQ(activity("allow"), 1);
}

// The vault is locked (or locked and opened again) while the model answers: the final
// checks of a run that the owner never saw say so as a lock, not as a spent approval.
TEST_F(RunRoad, ALockWhileTheModelAnswersEndsAnAutomaticRunAsLocked) {
  struct Case {
    const char* what;
    bool unlock_again;
    const char* message;
  };
  // Both cases give the code vault_locked. The message tells them apart: with the vault open again
  // it is enough to send the request once more.
  const Case cases[] = {
      {"still locked", false, "The Tovrel vault is locked. Ask the owner to unlock it."},
      {"unlocked again", true, "The vault was locked while Tovrel checked this request. Send the request again."},
  };
  for (const auto& c : cases) {
    // The handler runs while the run waits for the model, which puts the lock right between the
    // decision and the final checks. It takes the slot's mutex, so the run must not hold that
    // while it asks the model, or both would wait forever.
    tovrel::testing::LoopbackServer model([&](tovrel::testing::Exchange& ex) {
      std::lock_guard lock(slot_->mutex);
      (void)vault().lock();
      if (c.unlock_again) (void)vault().unlock(vault::testing::kTestPassphrase);
      ex.answer = model_answer(0.97, 0.02);
    });
    context_.bouncer = *bouncer::BouncerClient::make(fmt::format("http://127.0.0.1:{}", model.port()));
    context_.question_timeout = std::chrono::seconds(2);
    const auto marker = work_.path() / "ran";
    auto answer = run_inner(context_, token_, app_request("touch " + marker.string()), std::nullopt, nullptr);
    {
      // Opens the vault for the next case and for the end of the fixture. In the second case it is
      // open already.
      std::lock_guard lock(slot_->mutex);
      if (vault().is_locked()) {
        ASSERT_TRUE(vault().unlock(vault::testing::kTestPassphrase));
      }
    }
    ASSERT_FALSE(answer.ok) << c.what;
    EXPECT_EQ(answer.error->code, "vault_locked") << c.what;
    EXPECT_EQ(answer.error->message, c.message) << c.what;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.what;
  }
}

TEST_F(RunRoad, AnUnsureModelAsksTheOwnerWithItsReasonAndARememberOption) {
  // With 0.3 everywhere the task match is too low for the bouncer to allow the run, so the
  // question goes to the owner.
  tovrel::testing::LoopbackServer model([](tovrel::testing::Exchange& ex) { ex.answer = model_answer(0.3, 0.3); });
  context_.bouncer = *bouncer::BouncerClient::make(fmt::format("http://127.0.0.1:{}", model.port()));
  std::optional<approvals::PendingRun> asked;
  owner_answers([&](approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    asked = run;
    ASSERT_TRUE(queue.deny_with_comment(run.id, "not now"));
  });
  auto answer = run_inner(context_, token_, app_request("mv a b"), std::nullopt, nullptr);
  owner_.join();
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error->code, "approval_denied");
  // 0.3 is shown as 30%. The agent receives the model's reason even though it was the owner who
  // refused.
  EXPECT_THAT(answer.error->message, HasSubstr("task_match 30% (needs 75%)"));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->question.headline, static_cast<std::uint8_t>(route_diagnostics::ReasonKind::LowTaskMatch));
  const auto& options = asked->question.valid_answers;
  // The question has to offer an answer for the whole project, for the same action the question is
  // about.
  EXPECT_NE(std::find(options.begin(), options.end(), approvals::AnswerKind{approvals::AnswerKind::Tag::InProject, asked->question.action}),
            options.end());
  ASSERT_TRUE(asked->remember.has_value());
  EXPECT_EQ(asked->remember->needed, 3u);
  auto c = vault().connection();
  // The log names the owner as the one who decided, although the model was asked first.
  EXPECT_EQ(query_int(**c, "SELECT count(*) FROM decision_log WHERE decided_by = 'owner' AND decision = 'deny'"), 1);
  // The owner's denial blocks the run's pattern.
  EXPECT_EQ(query_int(**c, "SELECT count(*) FROM remembered_pattern WHERE blocked = 1"), 1);
}

TEST_F(RunRoad, AModelThatCannotBeReachedSendsTheRunToTheOwner) {
  // Port 0 lets the system pick a free port. After close() nothing listens there, so the
  // connection fails at once and the test waits for no timeout.
  auto closed = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
  const auto port = closed.local_addr()->port();
  closed.close();
  context_.bouncer = *bouncer::BouncerClient::make(fmt::format("http://127.0.0.1:{}", port));
  std::optional<approvals::PendingRun> asked;
  owner_answers([&](approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    asked = run;
    approve(queue, run);
  });
  auto answer = run_inner(context_, token_, app_request("true"), std::nullopt, nullptr);
  owner_.join();
  ASSERT_TRUE(answer.ok) << answer.error->message;
  // An unreachable model neither allows nor refuses the run; the owner is asked as if there were
  // no bouncer opinion.
  EXPECT_EQ((*answer.result)["decided_by"], "Owner approved");
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->question.headline, static_cast<std::uint8_t>(route_diagnostics::ReasonKind::ModelUnavailable));
  // The port differs from run to run, so the text is compared only up to it.
  EXPECT_THAT(asked->question.why, HasSubstr("Bouncer unavailable: no answer from http://127.0.0.1:"));
}

TEST_F(RunRoad, AnAnswerRememberedForTheProjectAllowsTheNextRunWithoutTheModel) {
  tovrel::testing::LoopbackServer model([](tovrel::testing::Exchange& ex) { ex.answer = model_answer(0.3, 0.3); });
  context_.bouncer = *bouncer::BouncerClient::make(fmt::format("http://127.0.0.1:{}", model.port()));
  owner_answers([](approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    ASSERT_TRUE(run.question.project.has_value());
    approvals::ApprovalProof proof;
    // Unlike approve, this takes the project and the action from the question itself, so the
    // remembered answer covers exactly what was offered.
    proof.action = approvals::actions::ApproveForAllAgents{run, *run.question.project, run.question.action};
    proof.issued_at = BootClock::now();
    proof.request_digest = request_digest(run);
    proof.channel = 0;
    ASSERT_TRUE(queue.approve(std::move(proof)).has_value());
  });
  auto first = run_inner(context_, token_, app_request("mv a b"), std::nullopt, nullptr);
  owner_.join();
  ASSERT_TRUE(first.ok) << first.error->message;
  // run_allowed sets this text only after the answer has been saved, so it also shows that the
  // save worked.
  EXPECT_EQ((*first.result)["decided_by"], "Owner approved and remembered the answer");
  EXPECT_EQ((*first.result)["remembered"],
            "The owner allowed changes with these credentials in \"app\". Later uses there of this kind may start "
            "without asking.");
  // Taken between the two runs. An unchanged number afterwards proves that the second run did not
  // ask the model.
  const auto asked_before = model.requests().size();
  // The first owner thread is finished and no new one is started, so a question here would find no
  // one to answer it.
  auto second = run_inner(context_, token_, app_request("mv a b"), std::nullopt, nullptr);
  ASSERT_TRUE(second.ok) << second.error->message;
  EXPECT_EQ((*second.result)["decided_by"], "Remembered answer");
  EXPECT_EQ(model.requests().size(), asked_before);
}

// The owner remembered "mv" for the project; a run whose PATH finds another "mv" (a
// script of the agent's in the project) gets no answer and is not offered one.
TEST_F(RunRoad, ARememberedAnswerDoesNotFollowAProgramThatThePathPointsElsewhere) {
  tovrel::testing::LoopbackServer model([](tovrel::testing::Exchange& ex) { ex.answer = model_answer(0.3, 0.3); });
  context_.bouncer = *bouncer::BouncerClient::make(fmt::format("http://127.0.0.1:{}", model.port()));
  // Names mv without a path and without a shell, so PATH decides which program is meant. No path
  // given and an explicit one are the two cases to compare. There is no file "a", so mv itself
  // fails; the test looks only at who decided.
  const auto bare = [&](std::optional<std::string> path) {
    auto r = app_request("");
    r.run.command = {"mv", "a", "b"};
    r.run.path = std::move(path);
    return r;
  };
  owner_answers([](approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    ASSERT_TRUE(run.question.project.has_value());
    approvals::ApprovalProof proof;
    proof.action = approvals::actions::ApproveForAllAgents{run, *run.question.project, run.question.action};
    proof.issued_at = BootClock::now();
    proof.request_digest = request_digest(run);
    proof.channel = 0;
    ASSERT_TRUE(queue.approve(std::move(proof)).has_value());
  });
  auto first = run_inner(context_, token_, bare(std::nullopt), std::nullopt, nullptr);
  owner_.join();
  ASSERT_TRUE(first.ok) << first.error->message;
  // An ASSERT, because the rest of the test means nothing unless the answer was really remembered.
  ASSERT_EQ((*first.result)["decided_by"], "Owner approved and remembered the answer");

  const auto bin = work_.path() / "app" / "bin";
  std::filesystem::create_directories(bin);
  const auto marker = work_.path() / "impostor-ran";
  std::ofstream(bin / "mv") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  ::chmod((bin / "mv").c_str(), 0700);
  std::optional<approvals::PendingRun> asked;
  owner_answers([&](approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    asked = run;
    ASSERT_TRUE(queue.deny_with_comment(run.id, "not that mv"));
  });
  // The project's bin folder comes first, so the same word "mv" now finds the agent's script.
  auto pointed = run_inner(context_, token_, bare(bin.string() + ":/usr/bin:/bin"), std::nullopt, nullptr);
  owner_.join();
  ASSERT_FALSE(pointed.ok);
  EXPECT_EQ(pointed.error->code, "approval_denied");
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_TRUE(asked.has_value());
  // The owner may still allow this run, but neither for the project nor for production, so no
  // remembered answer can come from a program the agent can rewrite.
  for (const auto& option : asked->question.valid_answers) {
    EXPECT_NE(option.tag, approvals::AnswerKind::Tag::InProject);
    EXPECT_NE(option.tag, approvals::AnswerKind::Tag::Production);
  }

  // The same program found through an explicit PATH is still the remembered one.
  auto again = run_inner(context_, token_, bare(std::string("/usr/bin:/bin")), std::nullopt, nullptr);
  // No owner thread is running, so this success has to come from the remembered answer.
  ASSERT_TRUE(again.ok) << again.error->message;
  EXPECT_EQ((*again.result)["decided_by"], "Remembered answer");
}

// The run proxy end to end: curl in the run's network namespace reaches a TLS service on
// loopback only through the proxy, which swaps the real value into the credential header
// for the secret's own host and refuses the placeholder anywhere else.
class PlaceholderRun : public RunRoad {
 protected:
  // The fixture's own set-up comes first, as the bindings need its vault and item_.
  void SetUp() override {
    RunRoad::SetUp();
    // The binding names the variable, the field and the hosts that may get the value. A run with
    // such a binding holds a placeholder, and the proxy swaps it for these hosts only.
    ASSERT_TRUE(vault().set_env_binding_with(static_cast<std::int64_t>(item_), "STRIPE_KEY", "token",
                                             std::vector<std::string>{"localhost:" + std::to_string(service_.port())}));
    // A second credential whose host is the same service under its address: the first
    // one's placeholder must not go there.
    vault::ItemDraft d;
    d.title = "Other key";
    d.kind = vault::CredentialKind::ApiKey;
    d.fields.push_back(field("token", "other_live_value_0123456789abcdef", true));
    auto other = vault().add(std::move(d));
    ASSERT_TRUE(other);
    other_ = static_cast<std::uint64_t>(other->id);
    ASSERT_TRUE(vault().set_env_binding_with(other->id, "OTHER_KEY", "token",
                                             std::vector<std::string>{"127.0.0.1:" + std::to_string(service_.port())}));
    // The client gets the test's own certificate authority as its root. As context_.tls is set,
    // start_proxy uses it and does not build a client of its own.
    std::vector<http::Bytes> roots{pki_.ca.der};
    context_.tls = std::make_shared<const http::TlsClient>(http::TlsClient::build(roots).value());
    // The test program stands outside the app tree, where the app finds the forwarder.
    context_.sandbox = std::make_shared<const platform::BwrapSandbox>(std::filesystem::path{}, TOVREL_TEST_FORWARDER);
  }

  std::string url(std::string_view host, std::string_view path) const {
    return fmt::format("https://{}:{}{}", host, service_.port(), path);
  }

  // Must stand before service_, whose initializer uses the server certificate; members are built
  // in the order they are declared.
  tovrel::testing::TestPki pki_ = tovrel::testing::TestPki::make("localhost");
  tovrel::testing::LoopbackServer service_{[](tovrel::testing::Exchange& ex) {
                                             // Echoes the request head, as some services do in errors.
                                             const auto head = ex.request.substr(0, ex.request.find("\r\n\r\n"));
                                             // The echo contains the real credential, because the
                                             // swap happened on the way out. This is how the test
                                             // sees whether the value is hidden again on the way
                                             // back.
                                             ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                         std::to_string(head.size()) + "\r\n\r\n" + head;
                                           },
                                           pki_.server};
  std::uint64_t other_ = 0;
};

// Four curl calls in one run: the placeholder in a header to its own host, in a body, in a header
// to the wrong host, and a call that goes around the proxy. Only the first may carry the real
// value.
TEST_F(PlaceholderRun, CurlThroughTheProxyGetsTheRealValueOnTheWireAndNothingElse) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  owner_answers(approve);
  // The doubled braces become the single ones of curl's %{http_code}. The last command prints its
  // own word on failure, since a blocked connection gives no status to check.
  auto r = request(fmt::format(
      "printf 'env=%s\\n' \"$STRIPE_KEY\"; "
      "curl -sS -H \"Authorization: Bearer $STRIPE_KEY\" -w '\\nstatus=%{{http_code}}\\n' {}; "
      "curl -sS -d \"key=$STRIPE_KEY\" -w '\\nstatus=%{{http_code}}\\n' {}; "
      "curl -sS -H \"Authorization: Bearer $STRIPE_KEY\" -w '\\nstatus=%{{http_code}}\\n' {}; "
      "curl -sS --noproxy '*' --max-time 5 {} || echo direct=refused",
      url("localhost", "/v1/charges"), url("localhost", "/v1/body"), url("127.0.0.1", "/v1/elsewhere"),
      url("localhost", "/direct")));
  r.run.items = {item_, other_};
  auto answer = run_inner(context_, token_, r, std::nullopt, nullptr);
  ASSERT_TRUE(answer.ok) << answer.error->message;
  const auto& result = *answer.result;
  const std::string out = result["stdout"];

  // The service saw the real value once: in the header of the request to its own host.
  // The body with the placeholder was stopped after its head had gone out.
  // The service records the cut request when it sees the connection end, which may come later.
  for (int i = 0; i < 200 && service_.requests().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto requests = service_.requests();
  // Two of the four calls reach the service: the swapped one and the head of the stopped body. The
  // wrong host and the direct call do not.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], HasSubstr("Authorization: Bearer " + std::string(kSecret)));
  EXPECT_THAT(requests[0], HasSubstr("GET /v1/charges"));
  EXPECT_THAT(requests[1], HasSubstr("POST /v1/body"));
  // The head may arrive, but no part of the body with the placeholder does.
  EXPECT_THAT(requests[1], Not(HasSubstr("key=")));

  // The child held a placeholder; the echoed value came back as the placeholder; both are masked.
  EXPECT_THAT(out, HasSubstr("env=[tovrel:STRIPE_KEY]\n"));
  // The service sent back the real value. The agent reads the same name as in the env line above,
  // so it cannot tell the two apart.
  EXPECT_THAT(out, HasSubstr("Authorization: Bearer [tovrel:STRIPE_KEY]"));
  EXPECT_THAT(out, HasSubstr("status=200"));
  // The proxy answers a stopped request itself, with status 403 and its own name in the text.
  EXPECT_THAT(out, HasSubstr("status=403"));
  EXPECT_THAT(out, HasSubstr("tovrel_proxy"));
  EXPECT_THAT(out, HasSubstr("direct=refused"));
  EXPECT_THAT(result.dump(), Not(HasSubstr(std::string(kSecret))));

  // Lists the variables that held placeholders, in the order of the requested items.
  EXPECT_EQ(result["placeholders"], json::Json::array({"STRIPE_KEY", "OTHER_KEY"}));
  EXPECT_EQ(result["note"], std::string(kPlaceholderNote));
  const auto& network = result["network"];
  EXPECT_EQ(network["proxy"], true);
  EXPECT_EQ(network["only_proxy"], true);
  EXPECT_EQ(network["rule"], "netns");
  // The proxy saw three of the four calls. The direct one failed inside the run's network and
  // never reached it.
  ASSERT_EQ(network["requests"].size(), 3u) << network.dump();
  EXPECT_EQ(network["requests"][0]["outcome"], "swapped");
  EXPECT_EQ(network["requests"][1]["outcome"], "refused");
  EXPECT_EQ(network["requests"][2]["outcome"], "refused");
  // The reason names the placeholder that was in the wrong place, not its value.
  EXPECT_THAT(network["requests"][2]["reason"].get<std::string>(), HasSubstr("STRIPE_KEY"));

  auto c = vault().connection();
  // The newest allowed entry is the one for this run, written after the proxy had finished.
  const auto reason = vault::testing::query_text(
      **c, "SELECT reason FROM activity WHERE decision = 'allow' ORDER BY id DESC LIMIT 1");
  // The numbers add up to the three listed requests: 1 swapped and 2 stopped. The direct call is
  // not counted.
  EXPECT_THAT(reason, HasSubstr("Proxy: 1 with a real value, 0 without, 0 tunneled, 2 stopped, 0 failed."));
}

// More requests than the proxy keeps events for: the answer's list stops at the cap and
// says so, while its count and the owner's activity entry count every request.
TEST_F(PlaceholderRun, RequestsPastTheStoredCapAreAllCountedAndTheListSaysItIsCut) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  // Taken from the proxy's own limit, so the test still goes past it if that limit changes.
  constexpr std::size_t kRequests = proxy::engine::kMaxEvents + 50;
  owner_answers(approve);
  // curl expands the range in brackets itself and sends one request for each number; the quotes
  // keep the shell from touching it. grep counts the lines that are exactly 200, so the output is
  // a single number.
  auto r = request(fmt::format("curl -sS -o /dev/null -H \"Authorization: Bearer $STRIPE_KEY\" "
                               "-w '%{{http_code}}\\n' '{}' | grep -c '^200$'",
                               url("localhost", fmt::format("/v1/charges/[1-{}]", kRequests))));
  auto answer = run_inner(context_, token_, r, std::nullopt, nullptr);
  ASSERT_TRUE(answer.ok) << answer.error->message;
  const auto& result = *answer.result;
  // All requests must have worked before the counts below say anything; stderr is shown if not.
  ASSERT_EQ(result["stdout"], fmt::format("{}\n", kRequests)) << result["stderr"];

  const auto& network = result["network"];
  // The list is cut at the limit, while request_count and the owner's entry below still have the
  // full number.
  EXPECT_EQ(network["requests"].size(), proxy::engine::kMaxEvents);
  EXPECT_EQ(network["request_count"], kRequests);
  EXPECT_EQ(network["requests_cut"], true);

  auto c = vault().connection();
  const auto reason = vault::testing::query_text(
      **c, "SELECT reason FROM activity WHERE decision = 'allow' ORDER BY id DESC LIMIT 1");
  EXPECT_THAT(reason,
              HasSubstr(fmt::format("Proxy: {} with a real value, 0 without, 0 tunneled, 0 stopped, 0 failed.", kRequests)));
}

TEST_F(PlaceholderRun, ASandboxThatCannotStartStopsTheRunWithItsReason) {
  // A sandbox that refuses to start and gives this text as its reason.
  context_.sandbox = std::make_shared<const platform::FakeSandbox>("bubblewrap is not installed.");
  owner_answers(approve);
  const auto marker = work_ / "ran";
  auto answer = run_inner(context_, token_, request("touch " + marker.string()), std::nullopt, nullptr);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error->code, "start_failed");
  // The sandbox's own reason replaces the general advice about the program name and PATH, which
  // would mislead here.
  EXPECT_EQ(answer.error->message, "bubblewrap is not installed.");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProxySummary, CountsEveryOutcomeAndACutListSaysSo) {
  // No requests give no text at all, so run_allowed can append the summary without a test.
  EXPECT_EQ(proxy_summary(proxy::OutcomeCounts{}), "");
  std::vector<proxy::ProxyEvent> events;
  proxy::OutcomeCounts counts;
  // Events and counts grow together here: 2 swapped, 1 tunneled and 1 failed make 4.
  for (auto o : {proxy::ProxyOutcome::Swapped, proxy::ProxyOutcome::Swapped, proxy::ProxyOutcome::Tunneled,
                 proxy::ProxyOutcome::Failed}) {
    events.push_back(proxy::ProxyEvent::make("api.example.com", 443, o));
    counts.add(o);
  }
  EXPECT_EQ(proxy_summary(counts), " Proxy: 2 with a real value, 0 without, 1 tunneled, 0 stopped, 1 failed.");
  // The fourth argument says that the run had codes. The report then gives the number of requests
  // and details_omitted in place of the list, and the fields of the last argument are merged in.
  const auto report = network_report(true, events, counts.total(), true, json::Json{{"rule", "netns"}});
  EXPECT_EQ(report, (json::Json{{"proxy", true}, {"only_proxy", true}, {"request_count", 4}, {"details_omitted", true},
                                {"rule", "netns"}}));

  // Past the stored cap: the summary counts every request, the list says it stops short.
  for (int i = 0; i < 2996; ++i) counts.add(proxy::ProxyOutcome::Swapped);
  // 2 from before and 2996 more make 2998 swapped; with the tunneled and the failed one the total
  // is 3000.
  EXPECT_EQ(proxy_summary(counts), " Proxy: 2998 with a real value, 0 without, 1 tunneled, 0 stopped, 1 failed.");
  // Four events against a total of 3000 is what marks the list as cut.
  const auto cut = network_report(true, events, counts.total(), false, json::Json::object());
  EXPECT_EQ(cut["requests"].size(), 4u);
  EXPECT_EQ(cut["request_count"], 3000);
  EXPECT_EQ(cut["requests_cut"], true);
  // When the total equals the length of the list, both extra keys are left out, so their presence
  // alone tells that something is missing.
  const auto whole = network_report(true, events, events.size(), false, json::Json::object());
  EXPECT_FALSE(whole.contains("request_count"));
  EXPECT_FALSE(whole.contains("requests_cut"));
}

// A cloud agent's run through the node: always the owner's question, never a process here.
class CloudRunRoad : public RunRoad {
 protected:
  // Writes the two rows a cloud agent consists of directly into the database. Expiry and access
  // are parameters because the refusal cases vary just these.
  std::int64_t add_cloud_agent(std::int64_t expires_at, bool sees_all) {
    auto c = vault().connection();
    vault::testing::exec(**c, "INSERT INTO agent (name, token, created_at, token_issued_at, kind) "
                              "VALUES ('node agent', zeroblob(32), 1, 1, 'cloud')");
    // Read before the second insert, which would replace the last row number.
    const std::int64_t id = (*c)->last_insert_rowid();
    vault::testing::exec(**c, fmt::format("INSERT INTO cloud_agent (agent_id, relay_agent_id, token_expires_at) "
                                          "VALUES ({}, 7, {})",
                                          id, expires_at));
    if (sees_all) {
      EXPECT_TRUE(vault().set_agent_sees_all(id, true));
    }
    return id;
  }
  // If the command were started on this computer it would create the file "ran", which the tests
  // look for.
  CloudRun cloud_run() const {
    return CloudRun{{item_}, {"touch", (work_ / "ran").string()}, "check the payments", std::string("deploy the fix")};
  }
  static constexpr std::int64_t kLater = 4102444800;  // 2100-01-01
};

TEST_F(CloudRunRoad, AnApprovedCloudRunGivesTheBindingsAndRunsNothing) {
  const auto id = add_cloud_agent(kLater, true);
  std::optional<approvals::PendingRun> asked;
  owner_answers([&](approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    asked = run;
    approve(queue, run);
  });
  // The result is the approval itself and not an answer for an agent, as the command is not run
  // here.
  auto approval = evaluate_cloud(context_, id, cloud_run(), CloudContext{});
  owner_.join();
  ASSERT_TRUE(approval.has_value()) << approval.error().message;
  EXPECT_EQ(approval->decided_by, "Owner approved");
  // One item without extra bindings gives one entry, named by the same variable as in a local run.
  ASSERT_EQ(approval->bindings.size(), 1u);
  EXPECT_EQ(approval->bindings[0].env_name, variable());
  // The vault was not locked since, so the epoch noted with the approval is still the current one.
  EXPECT_EQ(approval->epoch, vault().epoch());
  EXPECT_FALSE(std::filesystem::exists(work_ / "ran"));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->cwd, "(the cloud agent, not on this computer)");
  EXPECT_EQ(asked->request_source, "from the cloud agent, not verified");
  EXPECT_EQ(asked->question.headline, static_cast<std::uint8_t>(route_diagnostics::ReasonKind::CloudAgent));
  EXPECT_THAT(asked->question.why, HasSubstr("A cloud agent asks to run this through the node of this computer."));
  // Once is the only answer offered, so the owner cannot turn a cloud run into a remembered
  // answer. The missing remember entry below says the same for patterns.
  ASSERT_EQ(asked->question.valid_answers.size(), 1u);
  EXPECT_EQ(asked->question.valid_answers[0].tag, approvals::AnswerKind::Tag::Once);
  EXPECT_FALSE(asked->remember.has_value());
  auto c = vault().connection();
  // approve_cloud stamps the agent's last use. Anything above 0 shows that this happened.
  EXPECT_GT(query_int(**c, "SELECT last_used_at FROM cloud_agent WHERE agent_id = " + std::to_string(id)), 0);
  // The use is stored as for a local run, so the owner finds cloud uses in the same place.
  EXPECT_EQ(query_int(**c, "SELECT count(*) FROM item_use WHERE outcome = 'allowed' AND decided_by = 'owner' AND "
                          "agent_id = " + std::to_string(id)),
            1);
}

TEST_F(CloudRunRoad, RefusalsReachTheNodeUnchangedWithoutAQuestion) {
  struct Case {
    const char* what;
    std::int64_t expires_at;
    bool sees_all;
    bool known;
    const char* code;
  };
  // Each case breaks one condition and keeps the others, so the code shows which check answered.
  // An expiry of 1 is one second into 1970 and long past.
  const Case cases[] = {
      {"an unknown agent", kLater, true, false, "unauthenticated"},
      {"an expired token", 1, true, true, "token_expired"},
      {"an item it may not use", kLater, false, true, "not_granted"},
  };
  for (const auto& c : cases) {
    // An id that no test inserts. The known cases each get an agent of their own.
    const auto id = c.known ? add_cloud_agent(c.expires_at, c.sees_all) : 999999;
    auto approval = evaluate_cloud(context_, id, cloud_run(), CloudContext{});
    ASSERT_FALSE(approval.has_value()) << c.what;
    EXPECT_EQ(approval.error().code, c.code) << c.what << ": " << approval.error().message;
    // No owner thread is running, so a question would still be waiting here. An empty queue shows
    // that the refusal came first.
    EXPECT_TRUE(context_.approvals->pending().empty()) << c.what;
  }
}

}  // namespace
}  // namespace tovrel::broker::run
