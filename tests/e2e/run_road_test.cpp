// The run road from the agent's side: tovrel-hook submits the user's prompt as the agent
// host runs it, then raw run lines reach a real broker over its socket, with a real vault
// and child processes; the owner answers through the broker's approval queue.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "broker/access_once/answers.hpp"
#include "broker/approval_queue/owner_gate.hpp"
#include "broker/decision_log/decision_log.hpp"
#include "broker/decision_log/route_diagnostics.hpp"
#include "tests/e2e/app_tree.hpp"
#include "tests/support/agent_broker.hpp"
#include "tests/support/process.hpp"
#include "vault/access/access_once.hpp"

namespace tovrel {
namespace {

using json::Json;
using testing::AgentBroker;
using testing::ScopedEnv;
namespace wire = agent::wire;
namespace owner_auth = broker::approvals::owner_auth;

using testing::kHook;
constexpr std::string_view kPrompt = "Deploy the staging site";
constexpr std::string_view kSession = "session-1";

// GoogleTest builds this fixture anew for each test, so no broker, vault item or project folder
// carries over from one test to the next.
class RunRoadProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical needs an existing path, so it resolves the broker's home first; work/app is
    // appended afterwards and created on the next line.
    project_ = std::filesystem::canonical(broker_.home()) / "work" / "app";
    std::filesystem::create_directories(project_);
  }

  // The host's transcript of the session, whose newest user message is `newest`.
  std::filesystem::path transcript(std::string_view newest) {
    const auto dir = broker_.home() / ".claude" / "projects" / "app";
    std::filesystem::create_directories(dir);
    const auto path = dir / (std::string(kSession) + ".jsonl");
    const Json line{{"type", "user"}, {"message", {{"role", "user"}, {"content", std::string(newest)}}}};
    // Opening the stream truncates the file, so a later call replaces the transcript. The
    // temporary stream closes at the end of this statement, which puts the line in the file before
    // the hook is started.
    std::ofstream(path) << line.dump() << "\n";
    return path;
  }

  // Runs tovrel-hook with the prompt of a Claude Code turn, as the host starts it.
  void submit_prompt(const std::filesystem::path& transcript_path) {
    // The prompt is kPrompt whatever the transcript says, so a test creates a mismatch just by
    // giving transcript() other text.
    const Json input{{"hook_event_name", "UserPromptSubmit"}, {"prompt", std::string(kPrompt)},
                     {"cwd", project_.string()},           {"session_id", std::string(kSession)},
                     {"transcript_path", transcript_path.string()}};
    // These must be set before run_process, since they point the hook at this test's home, token
    // and socket.
    ScopedEnv home("HOME", broker_.home().string());
    ScopedEnv token("TOVREL_AGENT_TOKEN", broker_.token());
    ScopedEnv socket("TOVREL_BROKER_SOCKET", broker_.socket().string());
    const auto result = testing::run_process(kHook, {}, input.dump());
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but
    // carries on with its next statement.
    ASSERT_EQ(result.exit_status, 0) << result.err;
  }

  // The user_request here is the agent's own claim and differs from kPrompt on purpose. The first
  // test can then tell it apart from the hook's prompt: the claim must reach the owner as
  // agent_request.
  wire::Run run_of(std::vector<std::string> command) const {
    wire::Run run;
    run.items = {broker_.item()};
    run.command = std::move(command);
    run.cwd = project_.string();
    run.purpose = "ship the release";
    run.user_request = "run the release script";
    return run;
  }

  // The session matches the one submit_prompt reports, which ties the run to that prompt. The call
  // waits for the broker's answer, so a run that needs approval must have owner_approves started
  // beforehand.
  wire::WireResponse send(wire::Action action) {
    auto request = broker::testing::request_of(broker_.token(), std::move(action));
    request.host_session = std::string(kSession);
    broker::testing::LineClient client(broker_.socket());
    return client.exchange(request);
  }

  // Approves the next question on a thread of its own and keeps what it asked.
  std::thread owner_approves(std::optional<broker::approvals::PendingRun>& asked) {
    // The thread writes to the caller's `asked`, so the caller must keep it alive and join before
    // reading it. Polling ends after 4000 rounds of 5 ms, about 20 seconds; with no question by
    // then, `asked` stays empty.
    return std::thread([this, &asked] {
      for (int i = 0; i < 4000; ++i) {
        const auto pending = broker_.approvals()->pending();
        if (!pending.empty()) {
          // The question is copied before it is approved, while it is still known to be pending.
          asked = pending.front();
          (void)broker_.approve_next();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  AgentBroker broker_;
  std::filesystem::path project_;
};

// Here prompt and transcript agree. The owner must see the hook's text as the user's request, with
// the agent's differing wording kept apart from it.
TEST_F(RunRoadProgram, APromptFromTheHookIsTheTaskThatTheOwnerSees) {
  const auto log = broker_.home() / "decisions.jsonl";
  decision_log::set_target(log);
  submit_prompt(transcript(kPrompt));

  std::optional<broker::approvals::PendingRun> asked;
  auto owner = owner_approves(asked);
  const auto answer = send(run_of({"/bin/echo", "released"}));
  owner.join();
  ASSERT_TRUE(answer.ok) << answer.error->message;
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->user_request, kPrompt);
  EXPECT_EQ(asked->request_source, "from the Claude Code hook, verified in the host transcript");
  EXPECT_EQ(asked->agent_request, "run the release script");

  // Confirms that the log target is still this test's file before its last line is taken as the
  // record of the run.
  ASSERT_EQ(decision_log::target(), log);
  std::ifstream in(log);
  std::string line;
  std::string last;
  while (std::getline(in, line)) last = line;
  const Json written = Json::parse(last);
  EXPECT_EQ(written["task_source"], "host") << last;
}

// The transcript exists for the right session, but its newest message is not kPrompt. The run is
// not refused for that: it still succeeds once the owner approves, and the question carries the
// warning.
TEST_F(RunRoadProgram, APromptThatTheTranscriptDoesNotHoldPutsTheRunToTheOwnerAsUnverified) {
  submit_prompt(transcript("Something else entirely"));
  std::optional<broker::approvals::PendingRun> asked;
  auto owner = owner_approves(asked);
  const auto answer = send(run_of({"/bin/echo", "released"}));
  owner.join();
  ASSERT_TRUE(answer.ok) << answer.error->message;
  ASSERT_TRUE(asked.has_value());
  // The headline is compared as a number, hence the cast of the enum value.
  EXPECT_EQ(asked->question.headline, static_cast<std::uint8_t>(broker::route_diagnostics::ReasonKind::HookUnverified));
  EXPECT_NE(asked->question.why.find("hook_unverified"), std::string::npos) << asked->question.why;
  EXPECT_NE(asked->request_source.find("NOT verified"), std::string::npos) << asked->request_source;
}

// A scoped request that the owner allowed lets exactly one matching run use the item.
TEST_F(RunRoadProgram, AnAllowedScopedRequestRunsItsOneRunAndNoSecond) {
  {
    // Scoped access needs an item with an environment variable that is not declared local.
    std::lock_guard lock(broker_.slot()->mutex);
    // The lock lasts only for this block. Holding it during send could leave the broker waiting
    // for the vault while this thread waits for the broker.
    vault::Vault& v = *broker_.slot()->vault;
    const auto item = static_cast<std::int64_t>(broker_.item());
    ASSERT_TRUE(v.set_env_binding_with(item, "STRIPE_KEY", "token", std::nullopt));
    vault::agents::Declaration declaration;
    declaration.project = "app";
    declaration.environment = vault::agents::Environment::Development;
    ASSERT_TRUE(v.set_declaration(item, declaration));
  }
  wire::RequestAccess request;
  request.item_id = broker_.item();
  request.reason = "read the release status once";
  request.cwd = project_.string();
  // Host and port are both part of the scope, so the URL in the run below names the same
  // status.localhost:9.
  request.scope = wire::AccessScope{wire::AccessAction::Read, {"status.localhost:9"}};
  const auto filed = send(wire::Action(request));
  ASSERT_TRUE(filed.ok) << filed.error->message;
  const auto id = filed.result->at("request_id").get<std::uint64_t>();
  {
    std::lock_guard lock(broker_.slot()->mutex);
    vault::Vault& v = *broker_.slot()->vault;
    // The digest comes from the stored request, and the proof binds it together with the id and
    // the vault's current epoch. All of this happens under one lock, so the request cannot change
    // between the reading and the answer.
    const auto digest = v.query_scoped_access(id)->front().digest;
    const auto proof = owner_auth::OwnerProof::issue(owner_auth::act::AllowScopedAttempt{digest, id},
                                                     owner_auth::CheckMethod::Passphrase, v.epoch());
    // An empty optional means that the answer was accepted.
    ASSERT_EQ(broker::access_once::local_answer(v, id, true, proof), std::nullopt);
  }

  // The command names its one destination exactly, and the rules are certain that it reads.
  auto run = run_of({"echo", "https://status.localhost:9/status"});
  // The id links the run to the allowance. The command only echoes the URL, so nothing has to
  // listen on port 9.
  run.access_request_id = id;
  std::optional<broker::approvals::PendingRun> asked;
  auto owner = owner_approves(asked);
  const auto first = send(wire::Action(run));
  owner.join();
  ASSERT_TRUE(first.ok) << first.error->message;
  // The default of -1 makes a missing exit_code fail the check.
  EXPECT_EQ(first.result->value("exit_code", -1), 0) << first.result->dump();

  // The identical run is sent again with no approver thread, so the refusal has to come without a
  // question to the owner; the empty queue below confirms it.
  const auto second = send(wire::Action(run));
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.error->code, "access_once_unavailable");
  EXPECT_EQ(second.error->message, "This scoped allowance is unavailable or consumed. Check its status; do not repeat the use.");
  EXPECT_TRUE(broker_.approvals()->pending().empty());
}

// A shell command line does not state where it connects. This test files no request, yet the
// expected message is about destinations, so it pins that this reason is the one reported.
TEST_F(RunRoadProgram, ARunNamingAScopedRequestIsRefusedWhenItsDestinationIsNotExact) {
  auto run = run_of({"/bin/sh", "-c", "true"});
  run.access_request_id = 1;
  const auto answer = send(wire::Action(run));
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error->code, "access_once_unavailable");
  EXPECT_EQ(answer.error->message,
            "This command's complete exact destination ports cannot be established. Review on this computer.");
}

}  // namespace
}  // namespace tovrel
