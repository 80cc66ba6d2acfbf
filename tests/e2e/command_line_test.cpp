// `tovrel <command>` as a shell runs it, against an owner socket that this test serves with
// the app's own line server, answering as the app would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "owner/socket/owner_wire.hpp"
#include "owner/wire/request.hpp"
#include "tests/e2e/app_tree.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tovrel::owner::socket::OwnerEnvelope;
using tovrel::owner::socket::OwnerWire;
using tovrel::owner::wire::CommandName;
using tovrel::owner::wire::Response;
using tovrel::testing::run_process;

using tovrel::testing::kTovrel;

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
      case CommandName::ItemList: {
        tovrel::owner::wire::ItemsData items;
        items.items.push_back({7, "Stripe live key", tovrel::vault::CredentialKind::ApiKey, "stripe", "shop", 3, false,
                               "STRIPE_KEY"});
        // A name with a terminal escape in it, from an import, and one with letters beyond ASCII.
        items.items.push_back({12, "B\x1b[2Jad", tovrel::vault::CredentialKind::Login, "", "", 1, false, std::nullopt});
        items.items.push_back({31, "Zoë's DB", tovrel::vault::CredentialKind::Database, "postgres", "", 2, false,
                               std::nullopt});
        envelope.reply.send(Response::success("3 credentials match.", std::move(items)));
        break;
      }
      case CommandName::RunList: {
        // A run whose command tries to hide a part of itself from a terminal.
        tovrel::owner::wire::RunsData runs;
        runs.runs.push_back({4, "builder", {"sh", "-c", "echo ok\x1b[1A\x1b[2K\rrm -rf ~ \u202e\u200b"}, "/w/app", {},
                             "check\rthe build", "", "", "", 12, false});
        envelope.reply.send(Response::success("1 run waits for you.", std::move(runs)));
        break;
      }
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

TEST_F(CommandLine, ItemListPrintsEveryCredentialAsATableWithoutJson) {
  StandInApp app(socket_);
  const auto listed = run_process(kTovrel, {"item_list"});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_EQ(app.last().command, CommandName::ItemList);
  EXPECT_EQ(listed.out,
            "3 credentials match.\n"
            "ID  NAME             KIND      SERVICE   PROJECT  REVISION  ARCHIVED  VARIABLE\n"
            "7   Stripe live key  api_key   stripe    shop     3         no        STRIPE_KEY\n"
            "12  B [2Jad          login     -         -        1         no        -\n"
            "31  Zoë's DB         database  postgres  -        2         no        -\n");
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
  // --json keeps the whole answer, the name as the vault holds it.
  const auto json = run_process(kTovrel, {"item-list", "--json"});
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_NE(json.out.find("\"name\": \"B\\u001b[2Jad\""), std::string::npos) << json.out;
}

TEST_F(CommandLine, RunListPrintsEveryArgumentThatWillRunWithoutJson) {
  StandInApp app(socket_);
  const auto listed = run_process(kTovrel, {"run_list"});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "1 run waits for you.\n"
            "\n"
            "Run 4 · builder · waiting 12 s\n"
            "  command, 3 arguments:\n"
            "    [1] sh\n"
            "    [2] -c\n"
            "    [3] echo ok\\u{1b}[1A\\u{1b}[2K\\rrm -rf ~ \\u{202e}\\u{200b}\n"
            "  folder: /w/app\n"
            "  purpose: check\\rthe build\n");
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(listed.out.find('\r'), std::string::npos);
}

// The help's forms, joined over their continuation lines: the command word, then its parts.
std::map<std::string, std::string> help_forms(const std::string& help) {
  std::map<std::string, std::string> forms;
  std::istringstream in(help.substr(help.find("\nCommands\n") + 10));
  std::string last;
  for (std::string line; std::getline(in, line) && !line.empty();) {
    if (line.starts_with("      ")) {
      forms[last] += " " + line.substr(6);
    } else {
      last = line.substr(2, line.find(' ', 2) - 2);
      forms[last] = line.substr(2);
    }
  }
  return forms;
}

// The arguments that a form asks for, each value made up: every option outside brackets,
// and each secret from a file.
std::vector<std::string> filled(const std::string& form, const std::string& secret_file) {
  std::vector<std::string> args;
  std::istringstream words(form);
  int depth = 0;
  for (std::string w; words >> w;) {
    const bool inside = depth > 0 || w.starts_with("[");
    for (char c : w) depth += c == '[' ? 1 : c == ']' ? -1 : 0;
    if (args.empty()) {
      args.push_back(w);  // the command word
    } else if (inside) {
      if (!w.ends_with("-file")) continue;
      args.push_back(w.substr(w.find("--")));
      args.push_back(secret_file);
    } else if (w.starts_with("--")) {
      args.push_back(w);
    } else {
      args.push_back(w == "N"              ? "4"
                     : w == "true|false"   ? "true"
                     : w == "ask|bouncer"  ? "ask"
                     : w == "ITEM_ID=NAME" ? "4=DEPLOY_KEY"
                                           : "x");
    }
  }
  return args;
}

TEST_F(CommandLine, HelpGivesEveryCommandAFormThatTheProgramTakes) {
  StandInApp app(socket_);
  const auto help = run_process(kTovrel, {"help"});
  EXPECT_EQ(help.exit_status, 0) << help.err;
  EXPECT_EQ(run_process(kTovrel, {"--help"}).out, help.out);
  EXPECT_EQ(run_process(kTovrel, {"-h"}).out, help.out);
  // The ways in beside the owner commands, with their own forms.
  for (std::string_view said : {"tovrel --notify-check status|authorize|post", "tovrel --smoke-test",
                                "  setup claude|codex --token-stdin --write [--desktop-status FILE]",
                                "tovrel owner <create|unlock|unlock-keyring|shell|", "  serve --stop",
                                "  pair [--minutes N] [--json]"}) {
    EXPECT_NE(help.out.find(said), std::string::npos) << said;
  }
  // No form that the program then refuses: the terminal owner mode serves nothing here.
  for (std::string_view unsaid : {"owner serve", "(Linux)", "serve --keyring"}) {
    EXPECT_EQ(help.out.find(unsaid), std::string::npos) << unsaid;
  }
  const auto forms = help_forms(help.out);
  const std::filesystem::path secret = dir_ / "secret";
  std::ofstream(secret) << "a secret from a file\n";
  ::chmod(secret.c_str(), 0600);
  for (std::size_t i = 0; i < tovrel::owner::wire::kCommandCount; ++i) {
    const auto command = static_cast<CommandName>(i);
    const std::string name(tovrel::owner::wire::command_text(command));
    SCOPED_TRACE(name);
    ASSERT_TRUE(forms.contains(name));
    const auto args = filled(forms.at(name), secret.string());
    std::string typed;
    for (const auto& a : args) typed += " " + a;
    const auto ran = run_process(kTovrel, args);
    EXPECT_EQ(ran.exit_status, command == CommandName::Lock ? 1 : 0) << typed << "\n" << ran.err;
    EXPECT_EQ(app.last().command, command) << typed;
  }
}

}  // namespace
