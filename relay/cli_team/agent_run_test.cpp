#include "relay/cli_team/agent_run.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "common/files.hpp"
#include "relay/cli_team/output.hpp"
#include "relay/cli_team/relay_fixture.hpp"
#include "relay/cli_team/std_capture_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::exec {
namespace {

// The child's exit as the command's: its own code, 128 + a signal, 127 and 126 for a
// program that is missing or cannot be run.
TEST(AgentRunChild, EndsWithTheChildsStatusOrTheStartFailure) {
  tovrel::testing::TempDir dir;
  const std::string not_runnable = (dir.path() / "not-runnable").string();
  ASSERT_TRUE(tovrel::files::write_file_atomic(not_runnable, std::string_view("#!/bin/sh\n"), 0600));
  struct Case {
    std::vector<std::string> command;
    std::int32_t code;
    std::string error;  // empty: the child ran
  };
  const std::vector<Case> cases = {
      {{"sh", "-c", "exit 0"}, 0, ""},
      {{"sh", "-c", "exit 42"}, 42, ""},
      {{"sh", "-c", "kill -9 $$"}, 137, ""},
      {{"tovrel-no-such-program"}, 127, "Cannot run `tovrel-no-such-program`: No such file or directory."},
      {{not_runnable}, 126, "Cannot run `" + not_runnable + "`: Permission denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.front());
    auto ran = spawn(c.command, {}, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(ran) << ran.error().message;
      EXPECT_EQ(*ran, c.code);
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().code, "child_start_failed");
      EXPECT_EQ(ran.error().exit_code, c.code);
      EXPECT_EQ(ran.error().message, c.error);
    }
  }
}

TEST(AgentRunChild, SeesTheRunsVariablesAndTheFolderButNoneOfTheTeamTokens) {
  tovrel::testing::TempDir dir;
  tovrel::testing::ScopedEnv token{"TOVREL_TOKEN", "tovrel_tagt_secret"};
  tovrel::testing::ScopedEnv team{"TOVREL_TEAM_TOKEN", "tovrel_tmem_secret"};
  tovrel::testing::ScopedEnv edge{"TOVREL_EDGE_SECRET", "edge"};
  tovrel::testing::ScopedEnv kept{"TOVREL_TEST_KEPT", "inherited"};
  tovrel::testing::ScopedEnv replaced{"GH_TOKEN", "the parent's"};
  std::string printed;
  {
    testing::StdCapture capture;
    auto ran = spawn({"sh", "-c", "echo \"$PWD|${TOVREL_TOKEN-}|${TOVREL_TEAM_TOKEN-}|${TOVREL_EDGE_SECRET-}|$TOVREL_TEST_KEPT|$GH_TOKEN\""},
                     {{"GH_TOKEN", "tovrel-placeholder-1"}}, dir.path().string());
    ASSERT_TRUE(ran);
    printed = capture.out();
  }
  EXPECT_EQ(printed, dir.path().string() + "||||inherited|tovrel-placeholder-1\n");
}

// A node's certificate reaches the child as a private file named by TOVREL_CA_FILE, and the
// file goes with the run; a relay with a public certificate gives no such variable.
TEST(AgentRunChild, FindsTheNodesCertificateInTheFileItsVariableNames) {
  tovrel::testing::TempDir dir;
  tovrel::testing::ScopedEnv tmp{"TMPDIR", dir.path().string()};
  tovrel::testing::ScopedEnv inherited{"TOVREL_CA_FILE", "/the/agent's/own"};
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string script =
      "f=\"${TOVREL_CA_FILE-}\"; printf '%s|' \"$f\"; [ -n \"$f\" ] && stat -c %a \"$f\" && cat \"$f\" || echo none";
  const struct {
    std::optional<std::string> certificate;
    std::string shown;
  } cases[] = {{pem, "600\n" + pem}, {std::nullopt, "none\n"}};
  for (const auto& c : cases) {
    std::string printed;
    {
      testing::StdCapture capture;
      auto ran = spawn({"sh", "-c", script}, {}, std::nullopt, c.certificate);
      ASSERT_TRUE(ran) << ran.error().message;
      printed = capture.out();
    }
    const std::string file = printed.substr(0, printed.find('|'));
    EXPECT_EQ(printed.substr(printed.find('|') + 1), c.shown);
    if (c.certificate) {
      EXPECT_TRUE(file.starts_with(dir.path().string() + "/tovrel-run-")) << file;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file).parent_path())) << "left after the run";
    } else {
      EXPECT_EQ(file, "/the/agent's/own");
    }
  }
}

// A signal meant to end the command line while its command runs (a supervisor's SIGTERM, a
// closed terminal's SIGHUP) ends the command first, so the run can still be ended at the
// relay; Ctrl+C and Ctrl+\\ are the command's own to answer. The command sends them to this
// process itself, as the terminal or the supervisor would.
TEST(AgentRunChild, ASignalToEndTheCommandLineEndsTheCommandFirst) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a signal handler only at the next call it intercepts, and the wait for
  // the child is none: the signal would be passed on only once the command has ended.
  GTEST_SKIP() << "signals reach their handler late under ThreadSanitizer";
#endif
  const struct {
    const char* script;
    std::int32_t code;
  } cases[] = {
      {"kill -TERM $PPID; exec sleep 30", 128 + SIGTERM},
      {"kill -HUP $PPID; exec sleep 30", 128 + SIGHUP},
      {"kill -INT $PPID; kill -QUIT $PPID; sleep 0.2; exit 4", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto ran = spawn({"sh", "-c", c.script}, {}, std::nullopt);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(*ran, c.code);
  }
  // and this process's own handling is as it was
  for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << signal;
  }
}

TEST(AgentRunWait, AZeroBudgetGivesUpWithoutAPoll) {
  // Nothing listens here: a poll would fail otherwise.
  const client::Client relay("http://127.0.0.1:1", std::nullopt, std::nullopt);
  api::RunView run;
  run.run_id = ids::RunId(5);
  auto waited = wait_until_decided(relay, run, std::chrono::seconds(0));
  ASSERT_FALSE(waited);
  // and says that the run, which it could not withdraw there, may still be approved
  EXPECT_TRUE(waited.error().message.starts_with("Gave up waiting for an approver (run 5). The run could not be withdrawn ("))
      << waited.error().message;
  EXPECT_TRUE(waited.error().message.ends_with("; it may still be approved until it times out.")) << waited.error().message;
  EXPECT_EQ(waited.error().exit_code, kExitDenied);
  run.status = api::RunStatus::denied;
  EXPECT_TRUE(wait_until_decided(relay, run, std::chrono::seconds(0)));
}

// The run is over once its command is: the command line ends it at the relay, which closes
// its proxy session, and its answer says whether that happened.
TEST(AgentRunEnd, EndsTheRunAtTheRelayOnceTheCommandIsOverAndSaysSo) {
  const std::string ready =
      R"({"run_id":5,"status":"ready","note":"","flags":[],"created_at":1,"session":{"session_id":1,)"
      R"("expires_at":4000000000,"env":{"GH_TOKEN":"tovrel-placeholder"},"placeholders":["GH_TOKEN"],"base_urls":{}}})";
  const std::string ended = R"({"run_id":5,"status":"ended","note":"","flags":[],"created_at":1})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    bool closed;
    std::string said;
  };
  const Case cases[] = {
      {"the relay ends it", {{"POST /v1/runs", ready}, {"POST /v1/runs/5/end", ended}}, true,
       "Run 5 ended; its proxy session is closed.\n"},
      {"the relay refuses", {{"POST /v1/runs", ready}}, false, "Run 5 ended, but its proxy session could not be closed ("},
      {"the relay keeps it ready", {{"POST /v1/runs", ready}, {"POST /v1/runs/5/end", ready}}, false,
       "Run 5 ended, but its proxy session could not be closed (the run is still ready)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRelay relay(c.answers);
    settings::Settings settings;
    settings.relay_url = relay.origin();
    settings.agent_token = tovrel::SecretText(std::string_view("tovrel_tagt_t_abcdefgh23_" + std::string(64, 'c')));
    args::RunArgs args;
    args.items = {1};
    args.purpose = "look";
    args.command = {"sh", "-c", "exit 3"};
    output::reset(true);
    std::string said;
    {
      testing::StdCapture capture;
      auto code = run(settings, args);
      ASSERT_TRUE(code) << code.error().message;
      EXPECT_EQ(*code, 3);
      said = capture.err();
    }
    EXPECT_EQ(relay.lines(), (std::vector<std::string>{"POST /v1/runs", "POST /v1/runs/5/end"}));
    EXPECT_EQ(output::take(), (tovrel::json::Json{{"child_exit_code", 3}, {"session_ended", c.closed}}));
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    output::reset(false);
  }
}

}  // namespace
}  // namespace tovrel_relay::cli::exec
