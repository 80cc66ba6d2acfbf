// `tovrel <command>` as a shell runs it, against an owner socket that this test serves with
// the app's own line server, answering as the app would.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "owner/socket/owner_wire.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tovrel::owner::socket::OwnerEnvelope;
using tovrel::owner::socket::OwnerWire;
using tovrel::owner::wire::CommandName;
using tovrel::owner::wire::Response;
using tovrel::testing::run_process;

const std::filesystem::path kTovrel = std::filesystem::path(TOVREL_BIN_DIR) / "tovrel";

// What the stand-in app saw of one request.
struct Seen {
  CommandName command = CommandName::Status;
  std::optional<std::string> session;
  std::optional<std::string> path;    // "path" of a backup
  std::optional<std::string> secret;  // "secret" of an add
};

class StandInApp {
 public:
  explicit StandInApp(const std::filesystem::path& socket) {
    auto started = tovrel::owner::socket::start_line<OwnerWire>(std::make_shared<const OwnerWire>(), socket, [] {});
    if (!started) throw std::runtime_error(started.error().message);
    server_.emplace(std::move(started->first));
    requests_.emplace(std::move(started->second));
    thread_ = std::thread([this] {
      while (!stop_) {
        if (auto envelope = requests_->try_receive()) {
          answer(std::move(*envelope));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    });
  }
  ~StandInApp() {
    stop_ = true;
    thread_.join();
    server_->stop();
  }
  Seen last() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void answer(OwnerEnvelope envelope) {
    const auto& c = envelope.request.command;
    Seen seen{c.name(), std::nullopt, std::nullopt, std::nullopt};
    if (envelope.request.session) seen.session = std::string(envelope.request.session->view());
    if (auto p = c.text("path")) seen.path = std::string(*p);
    if (const auto* s = c.secret("secret")) seen.secret = std::string(s->view());
    {
      std::lock_guard lock(mutex_);
      seen_ = seen;
    }
    switch (c.name()) {
      case CommandName::Status: envelope.reply.send(Response::success("Tovrel is running.")); break;
      case CommandName::Login:
        envelope.reply.send(Response::success("Signed in for 30 idle minutes.",
                                              tovrel::owner::wire::SessionData{tovrel::agent::wire::AgentSecret("tovrel_cli_x'y"), 30}));
        break;
      case CommandName::Lock:
        envelope.reply.send(Response::error("vault_locked", "The vault is locked. Nothing was changed."));
        break;
      default: envelope.reply.send(Response::success("Done.")); break;
    }
  }

  std::optional<tovrel::owner::socket::OwnerSocket> server_;
  std::optional<tovrel::owner::socket::Receiver<OwnerEnvelope>> requests_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Seen seen_;
};

class CommandLine : public ::testing::Test {
 protected:
  tovrel::testing::TempHome home_;
  tovrel::testing::TempDir dir_;
  std::filesystem::path socket_ = dir_ / "run" / "owner.sock";
  tovrel::testing::ScopedEnv env_{"TOVREL_OWNER_SOCKET", socket_.string()};
  tovrel::testing::ScopedEnv no_session_{"TOVREL_SESSION", std::nullopt};
};

TEST_F(CommandLine, StatusPrintsTheAnswerAndJsonPrintsAllOfIt) {
  StandInApp app(socket_);
  const auto plain = run_process(kTovrel, {"status"});
  EXPECT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_EQ(plain.out, "Tovrel is running.\n");
  EXPECT_FALSE(app.last().session);

  const auto json = run_process(kTovrel, {"status", "--json"});
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_EQ(json.out,
            "{\n  \"ok\": true,\n  \"code\": \"ok\",\n  \"message\": \"Tovrel is running.\",\n  \"data\": {\n    "
            "\"type\": \"none\"\n  }\n}\n");
}

TEST_F(CommandLine, LoginPrintsALineForEvalAndLaterCommandsCarryTheSession) {
  StandInApp app(socket_);
  const auto login = run_process(kTovrel, {"login"});
  EXPECT_EQ(login.exit_status, 0);
  EXPECT_EQ(login.out, "export TOVREL_SESSION='tovrel_cli_x'\\''y'\n");
  EXPECT_EQ(login.err, "Signed in for 30 idle minutes.\n");

  const auto shell = run_process("/bin/sh", {"-c", "eval \"$(" + kTovrel.string() + " login)\"; " + kTovrel.string() +
                                                      " status >/dev/null"});
  EXPECT_EQ(shell.exit_status, 0) << shell.err;
  EXPECT_EQ(app.last().session, "tovrel_cli_x'y");
}

TEST_F(CommandLine, PathsGoAbsoluteAndSecretsComeOnlyFromInput) {
  StandInApp app(socket_);
  const auto backup = run_process(kTovrel, {"backup", "--path", "copy.db"});
  EXPECT_EQ(backup.exit_status, 0) << backup.err;
  EXPECT_EQ(app.last().path, (std::filesystem::current_path() / "copy.db").string());

  const auto piped = run_process(kTovrel, {"add"}, "ghp_piped_value\n");
  EXPECT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(app.last().command, CommandName::Add);
  EXPECT_EQ(app.last().secret, "ghp_piped_value");

  const auto refused = run_process(kTovrel, {"add", "--secret", "ghp_in_argv"});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_NE(refused.err.find("Tovrel does not take secret values as arguments."), std::string::npos) << refused.err;
  EXPECT_EQ(app.last().command, CommandName::Add);
  EXPECT_EQ(app.last().secret, "ghp_piped_value");  // nothing was sent
}

TEST_F(CommandLine, RefusalsAndAMissingAppFailWithTheirCodes) {
  {
    StandInApp app(socket_);
    const auto locked = run_process(kTovrel, {"lock"});
    EXPECT_EQ(locked.exit_status, 1);
    EXPECT_EQ(locked.err, "tovrel: The vault is locked. Nothing was changed.\n");
    EXPECT_TRUE(locked.out.empty());
  }
  const auto closed = run_process(kTovrel, {"status", "--json"});
  EXPECT_EQ(closed.exit_status, 1);
  EXPECT_NE(closed.out.find("\"code\": \"not_running\""), std::string::npos) << closed.out;
  EXPECT_NE(closed.out.find("open Tovrel.app, then try again."), std::string::npos);
}

}  // namespace
