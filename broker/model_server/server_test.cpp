// The model server manager against a fake model server that its start script really
// starts as a child process on a loopback port.
#include "broker/model_server/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "common/socket.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::model_server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Port 0 lets the system choose a free port. The listener `l` goes out of scope on return, which
// leaves the number free for the fake server, or for a listener of the test, to bind later.
std::uint16_t free_port() {
  auto l = io::listen_loopback(io::SocketAddr::loopback_v4(0));
  return l->local_addr()->port();
}

// Holds the layout, host and timing that `start` passes to the manager. They are handed over at
// that call, so a test changes `port_`, `timing_` or `mode_` first and calls `start` afterwards.
class ModelServerLife : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_.script = tovrel::testing::write_fake_start_script(dir_.path());
    layout_.quelm_dir = dir_ / "quelm";
    layout_.checkpoints = {dir_ / "none.safetensors"};
    layout_.log = dir_ / "Logs/bouncer.log";
    make_venv();
    // The search for uv is limited to the temporary directory, so a uv installed on the machine
    // does not decide the result. The directory does not exist until the install test creates it.
    host_.uv_dirs = {dir_ / "bin"};
    // The defaults (a tick of 2 s, a probe every 10 s) are too slow for `until`, which gives up
    // after 15 s.
    timing_.tick = 100ms;
    timing_.ready_poll = 50ms;
    timing_.gate_wait = 15s;
    timing_.ready_wait_cached = 15s;
    timing_.probe_every = 200ms;
    timing_.install_poll = 20ms;
  }
  // `shutdown` comes first because the monitor thread holds its own reference until then. Up to
  // 300 waits of 10 ms (3 s) then let the last reference go before the temporary directory and the
  // environment scopes are destroyed.
  void TearDown() override {
    if (server_) {
      server_->shutdown();
      std::weak_ptr<ModelServer> gone = server_;
      server_.reset();
      for (int i = 0; i < 300 && !gone.expired(); ++i) std::this_thread::sleep_for(10ms);
    }
  }

  // Empty files are enough here: the tests start the fake script, not this Python.
  void make_venv() {
    fs::create_directories(layout_.python().parent_path());
    std::ofstream(layout_.python()) << "";
    std::ofstream(layout_.quelm_serve()) << "";
  }
  // The URL is built from `port_` at the time of the call, so a test that puts its own listener on
  // the port sets `port_` before `start`.
  BouncerSettings settings(StartMode mode) const {
    return {mode, 30, "http://127.0.0.1:" + std::to_string(port_)};
  }
  void start(StartMode mode, std::shared_ptr<const platform::PortOwners> owners = nullptr) {
    server_ = ModelServer::start_with_host(std::nullopt, settings(mode), layout_, host_, timing_, std::move(owners));
  }
  // Waits until the state satisfies `ok`.
  template <class F>
  bool until(F ok, std::chrono::milliseconds limit = 15s) {
    // Polls every 20 ms, so a state that lasts less than that can be missed; wait for states that
    // persist. Returns false at the limit instead of failing the test itself.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ok(server_->status())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static bool running(const Status& s) { return std::holds_alternative<state::Running>(s.state); }
  // The pointer leads into `s`. With a temporary, as in `failed(server_->status())->text()`, it is
  // valid only until the end of that full expression.
  static const Problem* failed(const Status& s) {
    const auto* f = std::get_if<state::Failed>(&s.state);
    return f ? &f->problem : nullptr;
  }

  tovrel::testing::ScopedEnv no_url_{"TOVREL_BOUNCER_URL", std::nullopt};
  tovrel::testing::ScopedEnv no_key_{"TOVREL_BOUNCER_KEY", std::nullopt};
  // Optional, so that a test can close this scope and open one with another value. The child
  // process gets its environment when it is started, so the value must be set before `start`.
  std::optional<tovrel::testing::ScopedEnv> mode_{std::in_place, "QUELM_FAKE_MODE", std::nullopt};
  tovrel::testing::TempDir dir_;
  std::uint16_t port_ = free_port();
  Layout layout_;
  Host host_;
  Timing timing_;
  std::shared_ptr<ModelServer> server_;
};

TEST_F(ModelServerLife, WithTovrelStartsAtOnceAndItsClientCarriesTheStartKey) {
  start(StartMode::WithTovrel);
  ASSERT_TRUE(until(running)) << server_->status().url;
  const auto s = server_->status();
  EXPECT_EQ(std::get<state::Running>(s.state).model, "fake-base");
  EXPECT_FALSE(std::get<state::Running>(s.state).outside);
  EXPECT_TRUE(s.child);
  EXPECT_EQ(server_->before_model(), std::nullopt);
  // The fake refuses requests without the key the manager gave the server at its start.
  auto client = server_->bouncer_client();
  ASSERT_TRUE(client);
  auto verdict = client->warm_up(5s);
  ASSERT_TRUE(verdict.has_value()) << verdict.error();
}

TEST_F(ModelServerLife, WhenNeededStartsForAQuestionAndStopsWhenIdle) {
  // Takes precedence over the idle minutes in the settings.
  timing_.idle = 1500ms;
  start(StartMode::WhenNeeded);
  // Three ticks of 100 ms pass without a question, which shows that the monitor does not launch by
  // itself in this mode.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(std::holds_alternative<state::Stopped>(server_->status().state));
  EXPECT_EQ(server_->before_model(), std::nullopt);
  // No polling is needed: `before_model` blocks, here for at most 15 s, and returns nothing only
  // once the server can be asked.
  ASSERT_TRUE(running(server_->status()));
  ASSERT_TRUE(until([](const Status& s) { return std::holds_alternative<state::Stopped>(s.state) && !s.child; }));
  // The monitor ends the process group right after it marked the server stopped.
  bool answering = true;
  for (int i = 0; i < 100 && answering; ++i) {
    answering = io::connect_tcp(io::SocketAddr::loopback_v4(port_), 500ms).has_value();
    if (answering) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(answering) << "the idle server's process group was ended";
}

TEST_F(ModelServerLife, OffAnswersAtOnce) {
  start(StartMode::Off);
  EXPECT_EQ(server_->before_model(), "The bouncer is off in Settings.");
  EXPECT_TRUE(std::holds_alternative<state::Off>(server_->status().state));
}

TEST_F(ModelServerLife, AnotherProgramOnThePortIsReportedAndNotRetriedWithinAMinute) {
  tovrel::testing::LoopbackServer other([](tovrel::testing::Exchange& ex) {
    ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  });
  port_ = other.port();
  start(StartMode::WhenNeeded);
  const std::string sentence =
      "Another program uses port " + std::to_string(port_) + " and does not answer as a bouncer.";
  EXPECT_EQ(server_->before_model(), sentence);
  // The second call must repeat the stored failure. The count includes every connection, so a
  // probe by the monitor in between would show up as well.
  const auto asked = other.connections();
  EXPECT_EQ(server_->before_model(), sentence);
  EXPECT_EQ(other.connections(), asked) << "no new attempt within a minute";
}

// The impostor gives plausible answers to both the health check and a question, so its replies
// cannot give it away. Only the foreign user id from the fake port owners does.
TEST_F(ModelServerLife, AListenerThatIsNotOursNeverGetsTheKey) {
  tovrel::testing::LoopbackServer impostor([](tovrel::testing::Exchange& ex) {
    const std::string body = ex.request.starts_with("GET /health")
                                 ? R"({"status":"ok"})"
                                 : R"({"answers":{"ready":{"noul":0.9}},"model":"impostor"})";
    ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  port_ = impostor.port();
  // Another user's process holds the port.
  start(StartMode::WhenNeeded,
        std::make_shared<const platform::FakePortOwners>(platform::PortListener{::getuid() + 1, {}}));
  EXPECT_THAT(server_->before_model().value_or(""), HasSubstr("Another program uses port"));
  for (const auto& r : impostor.requests()) EXPECT_THAT(r, ::testing::Not(HasSubstr("Authorization")));
}

TEST_F(ModelServerLife, AServerThatExitsOrNeverAnswersFailsWithItsReason) {
  mode_.reset();
  mode_.emplace("QUELM_FAKE_MODE", "exit");
  start(StartMode::WithTovrel);
  ASSERT_TRUE(until([](const Status& s) { return failed(s) != nullptr; }));
  EXPECT_EQ(failed(server_->status())->text(), "The model server stopped (exit status 3). See the log.");
  // The first manager must be gone before the second starts, because both use the same port and
  // `server_` is overwritten.
  server_->shutdown();
  server_.reset();

  mode_.reset();
  mode_.emplace("QUELM_FAKE_MODE", "slow");
  // The failure text counts whole seconds, so 1500 ms appears as "within 1 seconds".
  timing_.ready_wait_cached = 1500ms;
  start(StartMode::WithTovrel);
  ASSERT_TRUE(until([](const Status& s) { return failed(s) != nullptr; }));
  EXPECT_EQ(failed(server_->status())->text(), "The model server did not answer within 1 seconds. See the log.");
  // Checked without waiting: the child must be out of the status by the time the failure shows.
  EXPECT_FALSE(server_->status().child);
}

TEST_F(ModelServerLife, ShutdownEndsTheServerAndWaitersHearIt) {
  start(StartMode::WithTovrel);
  ASSERT_TRUE(until(running));
  server_->shutdown();  // ends the server on this thread before it returns
  EXPECT_EQ(server_->ensure_running(1s), "the model server stopped");
  // One attempt is enough here, unlike after an idle stop, where the process group ends shortly
  // after the state changes. `TearDown` calls `shutdown` again, so a repeated call must be
  // harmless.
  EXPECT_FALSE(io::connect_tcp(io::SocketAddr::loopback_v4(port_), 500ms).has_value());
}

TEST_F(ModelServerLife, TheInstallRunsItsStepsAndReportsAFailingOne) {
  // Removes what `SetUp` made, so the first install has to create the environment before it can
  // run pip.
  fs::remove_all(layout_.quelm_dir / ".venv");
  fs::create_directories(dir_ / "bin");
  const auto uv = dir_ / "bin/uv";
  // A stand-in for uv: "venv" makes the environment, "pip" fails while FAIL_PIP exists.
  std::ofstream(uv) << "#!/bin/sh\necho \"uv $*\"\nif [ \"$1\" = venv ]; then mkdir -p .venv/bin && : > .venv/bin/python && "
                       ": > .venv/bin/quelm-serve; fi\nif [ \"$1\" = pip ] && [ -e FAIL_PIP ]; then echo boom; exit 1; fi\n";
  ::chmod(uv.c_str(), 0700);
  fs::create_directories(layout_.quelm_dir);
  std::ofstream(layout_.quelm_dir / "FAIL_PIP") << "";
  start(StartMode::WhenNeeded);
  // Any state but Installing counts as finished. This works only because `install` sets Installing
  // before it returns; otherwise the first poll could see Idle and end the wait.
  const auto done = [](const Status& s) {
    return !std::holds_alternative<install_state::Installing>(s.install);
  };
  ASSERT_TRUE(server_->install());
  EXPECT_EQ(server_->install().error(), "The install already runs.");
  ASSERT_TRUE(until(done));
  auto s = server_->status();
  // Points into `s`, so it must not be used after `s` is assigned again below.
  const auto* failure = std::get_if<install_state::Failed>(&s.install);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->reason, "Install Quelm failed (exit status 1).");
  EXPECT_THAT(failure->log_tail.back(), HasSubstr("tovrel: Install Quelm failed"));

  fs::remove(layout_.quelm_dir / "FAIL_PIP");
  ASSERT_TRUE(server_->install());
  ASSERT_TRUE(until(done));
  s = server_->status();
  EXPECT_TRUE(std::holds_alternative<install_state::Done>(s.install));
  std::ifstream in(layout_.install_log());
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  // The first run failed at pip but had already created the environment, so the second run skips
  // that step and numbers the remaining one 1 of 1.
  EXPECT_THAT(log, HasSubstr("tovrel: step 1 of 1: " + uv.string() + " pip install --python .venv/bin/python"));
  EXPECT_THAT(log, HasSubstr("tovrel: the install finished."));

  // The refusal comes although uv was found earlier, so each `install` call has to look for it
  // anew.
  fs::remove_all(dir_ / "bin");
  EXPECT_EQ(server_->install().error(), "Install uv first: brew install uv");
}

}  // namespace
}  // namespace tovrel::broker::model_server
