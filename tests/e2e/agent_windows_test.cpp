// The agent screens of the running app on a virtual X server, driven as the owner would
// with pointer and keys: the floating owner prompt (a second X window) answers an agent's
// waiting call and steps aside for the owner check that its Allow opens, and one-click
// setup configures a host from the fresh-token sheet. Also the
// setup worker alone, running the app tree's own setup command.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/testing/server_fixture.hpp"
#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"
#include "desktop/ui/agent_setup/agent_setup.hpp"
#include "common/paths.hpp"
#include "tests/e2e/app_tree.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_window.hpp"
#include "tests/support/xvfb_app.hpp"
#include "vault/vault.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::eventually;
namespace wire = tovrel::agent::wire;

using tovrel::testing::kTovrel;
const fs::path kMacOS = fs::path(TOVREL_APP_MACOS_DIR);
constexpr std::string_view kPass = "correct horse battery staple";
const std::string kSetupToken = "tovrel_agt_" + std::string(64, 'c');
// Where Dismiss lies in the prompt window, in its own coordinates (its layout is fixed).
constexpr int kAllowX = 40, kAllowY = 251;
constexpr int kDismissX = 117, kDismissY = 251;
// The first steps' "Connect…" button and the Claude Code row of the sheet, in the main
// window's coordinates at its opening size.
constexpr int kConnectX = 876, kConnectY = 282;
constexpr int kClaudeRowX = 420, kClaudeRowY = 280;

// xdotool's answer, trimmed; empty when it failed.
std::string xdotool(const std::vector<std::string>& args) {
  const auto r = tovrel::testing::run_process("/usr/bin/xdotool", args, {}, 10s);
  if (r.exit_status != 0) return {};
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::vector<std::string> windows_named(const std::string& name) {
  std::vector<std::string> out;
  std::istringstream lines(xdotool({"search", "--name", "^" + name + "$"}));
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

// "WIDTHxHEIGHT" of the window, as xdotool reports its geometry.
std::string size_of(const std::string& window) {
  std::istringstream lines(xdotool({"getwindowgeometry", window}));
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find("Geometry: "); at != std::string::npos) return line.substr(at + 10);
  }
  return {};
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A new vault in the folder where the app finds it at start, unlocked for the test to fill.
std::optional<tovrel::vault::Vault> vault_at(const fs::path& data) {
  fs::create_directories(data / "vaults");
  fs::permissions(data, fs::perms::owner_all);
  fs::permissions(data / "vaults", fs::perms::owner_all);
  auto v = tovrel::vault::Vault::create(data / "vaults" / "e2e.db", kPass);
  if (!v || !v->unlock(kPass)) return std::nullopt;
  return std::move(*v);
}

void shot(const fs::path& home, const std::string& name) {
  if (::access("/usr/bin/import", X_OK) != 0) return;
  const fs::path file = home / (name + ".png");
  (void)tovrel::testing::run_process("/usr/bin/import", {"-window", "root", file.string()});
  if (const char* keep = std::getenv("TOVREL_E2E_SHOTS")) {
    std::error_code ec;
    fs::copy_file(file, fs::path(keep) / file.filename(), fs::copy_options::overwrite_existing, ec);
  }
}

void click(const std::string& window, int x, int y) { EXPECT_TRUE(tovrel::testing::hand_click({x, y, window})); }

// The owner types the passphrase on the unlock page; true once the app says it is unlocked.
bool unlock_by_typing(const std::string& main_window, const fs::path& data) {
  std::this_thread::sleep_for(2s);  // the unlock page has drawn and focused its field
  (void)xdotool({"windowfocus", "--sync", main_window});
  (void)xdotool({"type", "--delay", "30", std::string(kPass)});
  (void)xdotool({"key", "Return"});
  return eventually([&] {
    return tovrel::testing::ask_line(data / "owner.sock", R"({"v":1,"command":{"cmd":"status"}})").find("is unlocked") !=
           std::string::npos;
  }, 30s);
}

std::string the_main_window() {
  std::string main_window;
  (void)eventually([&] {
    const auto found = windows_named("Tovrel");
    if (found.size() == 1) main_window = found.front();
    return !main_window.empty();
  }, 30s);
  return main_window;
}

// The app tree as an install lays it out, the main program beside its tools; hard links
// keep each program's canonical path inside the tree without copying it.
fs::path app_tree(const fs::path& root) {
  const fs::path macos = root / "Tovrel.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  for (const auto& entry : fs::directory_iterator(kMacOS)) fs::create_hard_link(entry.path(), macos / entry.path().filename());
  if (!fs::exists(macos / "tovrel")) fs::create_hard_link(kTovrel, macos / "tovrel");
  return macos / "tovrel";
}

// The app of a temporary HOME on its own virtual X server, started from an app tree, with
// the vault the test made unlocked by the owner typing its passphrase.
class AgentWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/xvfb-run", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
      GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    }
  }
  void TearDown() override {
    if (!child) return;
    EXPECT_TRUE(tovrel::testing::ask_window_to_close(display, "Tovrel"));
    EXPECT_TRUE(child->wait_for(60s));
  }
  // Starts the app and unlocks its vault; true when the app says it is unlocked.
  bool start_and_unlock() {
    child = std::make_unique<tovrel::testing::XvfbApp>(app_tree(install.path()), "-screen 0 1280x1024x24",
                                                        home.path() / "display");
    if (!child->started()) return false;
    if (!eventually([&] { return fs::exists(data / "broker.sock") && fs::exists(data / "owner.sock") && child->has_display(); },
                    60s)) {
      return false;
    }
    const auto [d, authority] = child->display();
    display = d;
    x_env.emplace_back(std::make_unique<tovrel::testing::ScopedEnv>("XAUTHORITY", authority));
    x_env.emplace_back(std::make_unique<tovrel::testing::ScopedEnv>("DISPLAY", display));
    main_window = the_main_window();
    return !main_window.empty() && unlock_by_typing(main_window, data);
  }

  // A vault with an agent allowed to ask for one call of an item, the app unlocked, and
  // that call waiting for the owner on its own thread while the floating prompt shows it.
  // A connector call of "claude" waiting in the prompt; its destination refuses connections
  // unless one is given.
  void waiting_call_in_the_prompt(const std::string& destination = "http://127.0.0.1:9") {
    std::string token;
    std::int64_t item = 0;
    {
      auto v = vault_at(data);
      ASSERT_TRUE(v);
      auto agent = v->register_agent("claude");
      ASSERT_TRUE(agent);
      token = std::string(agent->token.view());
      tovrel::vault::ItemDraft draft;
      draft.title = "Reporting token";
      draft.kind = tovrel::vault::CredentialKind::ApiKey;
      draft.fields.push_back(
          tovrel::vault::Field{"token", tovrel::vault::SecretValue(std::string_view("rpt-0123456789")), true});
      auto added = v->add(std::move(draft));
      ASSERT_TRUE(added);
      item = added->id;
      ASSERT_TRUE(v->set_destination(item, "reporting-api-v0", destination));
      ASSERT_TRUE(v->set_grant(static_cast<std::int64_t>(agent->agent.id), item, "get_report_job_status", true));
    }
    ASSERT_TRUE(start_and_unlock());

    wire::Call call;
    call.item_id = static_cast<std::uint64_t>(item);
    call.operation = "get_report_job_status";
    call.params = {{"job_id", "j9"}};
    const std::string line =
        std::string(wire::write_request(tovrel::broker::testing::request_of(token, wire::Action(std::move(call)))).view()) +
        "\n";
    answer = std::async(std::launch::async, [this, line] {
      tovrel::broker::testing::LineClient client(data / "broker.sock");
      client.send_raw(line);
      return client.read_line();
    });

    // The prompt opens as a second window of 440 by 320 points.
    ASSERT_TRUE(eventually([&] {
      for (const auto& w : windows_named("Tovrel")) {
        if (w != main_window && size_of(w) == "440x320") prompt = w;
      }
      return !prompt.empty();
    }, 30s));
    std::this_thread::sleep_for(1500ms);  // presses in its first half second are held back
    shot(home.path(), "prompt");
    ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout);  // still waiting for the owner
  }

  tovrel::testing::TempHome home;
  tovrel::testing::TempDir install;
  tovrel::testing::ScopedEnv no_owner_socket{"TOVREL_OWNER_SOCKET", std::nullopt};
  tovrel::testing::ScopedEnv no_broker_socket{"TOVREL_BROKER_SOCKET", std::nullopt};
  tovrel::testing::ScopedEnv no_model{"TOVREL_BOUNCER_URL", std::nullopt};
  tovrel::testing::ScopedEnv no_claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
  // The software GL driver keeps allocations to the end of the process, which the leak
  // checker cannot tell from ours; the screens' own leaks are checked by the headless tests.
  tovrel::testing::ScopedEnv no_driver_leaks{
      "ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") + ":detect_leaks=0"};
  const fs::path data = tovrel::paths::data_dir();
  std::unique_ptr<tovrel::testing::XvfbApp> child;
  std::vector<std::unique_ptr<tovrel::testing::ScopedEnv>> x_env;
  std::string display, main_window, prompt;
  std::future<std::optional<std::string>> answer;
};

TEST_F(AgentWindows, DismissInTheFloatingPromptRefusesTheWaitingCall) {
  ASSERT_NO_FATAL_FAILURE(waiting_call_in_the_prompt());
  click(prompt, kDismissX, kDismissY);

  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  const auto got = answer.get();
  ASSERT_TRUE(got);
  const auto parsed = wire::read_response(*got);
  ASSERT_TRUE(parsed) << *got;
  ASSERT_TRUE(parsed->error) << *got;
  EXPECT_EQ(parsed->error->code, "approval_denied");
  EXPECT_TRUE(eventually([&] { return windows_named("Tovrel").size() == 1; }, 10s));  // the prompt went
}

TEST_F(AgentWindows, AllowInTheFloatingPromptStepsAsideForTheOwnerCheckItOpens) {
  ASSERT_NO_FATAL_FAILURE(waiting_call_in_the_prompt());
  click(prompt, kAllowX, kAllowY);

  // The check waits for the passphrase in the main window, with no prompt over it.
  ASSERT_TRUE(eventually([&] { return windows_named("Tovrel") == std::vector<std::string>{main_window}; }, 10s))
      << "the prompt still floats over the owner check";
  std::this_thread::sleep_for(1s);
  shot(home.path(), "owner-check-after-allow");
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);  // the run waits for the check
  EXPECT_EQ(windows_named("Tovrel").size(), 1u) << "the prompt came back during the check";

  // The owner cancels the check: the run still waits, and the prompt is back for it.
  (void)xdotool({"key", "Escape"});
  EXPECT_TRUE(eventually([&] { return windows_named("Tovrel").size() == 2; }, 10s)) << "the prompt did not come back";
  shot(home.path(), "prompt-after-check");
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
}

TEST_F(AgentWindows, AllowInTheFloatingPromptAndThePassphraseApproveTheCallAndItRuns) {
  tovrel::testing::LoopbackServer reports([](tovrel::testing::Exchange& exchange) {
    const std::string body = R"({"job_id":"j9","state":"done","completed_at":"2024-05-01"})";
    exchange.answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  ASSERT_NO_FATAL_FAILURE(waiting_call_in_the_prompt("http://127.0.0.1:" + std::to_string(reports.port())));
  click(prompt, kAllowX, kAllowY);
  ASSERT_TRUE(eventually([&] { return windows_named("Tovrel") == std::vector<std::string>{main_window}; }, 10s))
      << "the prompt still floats over the owner check";
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(reports.requests().empty());  // nothing runs before the owner confirmed

  (void)xdotool({"type", "--delay", "30", std::string(kPass)});
  (void)xdotool({"key", "Return"});
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the call still waits after the owner check";
  const auto got = answer.get();
  ASSERT_TRUE(got);
  const auto parsed = wire::read_response(*got);
  ASSERT_TRUE(parsed) << *got;
  ASSERT_TRUE(parsed->ok) << *got;
  EXPECT_EQ(*parsed->result, (nlohmann::json{{"completed_at", "2024-05-01"}, {"job_id", "j9"}, {"state", "done"}}));
  ASSERT_EQ(reports.requests().size(), 1u);
  EXPECT_NE(reports.requests()[0].find("Authorization: Bearer rpt-0123456789"), std::string::npos);
  shot(home.path(), "after-approved-call");
  EXPECT_EQ(windows_named("Tovrel").size(), 1u) << "the prompt came back for a run that no longer waits";
}

TEST_F(AgentWindows, OneClickSetupOfClaudeCodeLeavesItSetUpButUnverified) {
  ASSERT_TRUE(vault_at(data));
  // A stand-in host program where the setup looks for one.
  const fs::path bin = home.path() / ".local" / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "claude") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "claude", fs::perms::owner_all);

  ASSERT_TRUE(start_and_unlock());
  std::this_thread::sleep_for(1s);
  shot(home.path(), "overview");

  // The first steps' "Connect…", then the Claude Code row of "Connect an Agent".
  click(main_window, kConnectX, kConnectY);
  std::this_thread::sleep_for(1s);
  shot(home.path(), "connect-sheet");
  click(main_window, kClaudeRowX, kClaudeRowY);
  std::this_thread::sleep_for(1500ms);
  shot(home.path(), "owner-check");
  // The owner check takes the passphrase; the fresh-token sheet then sets the host up.
  (void)xdotool({"type", "--delay", "30", std::string(kPass)});
  (void)xdotool({"key", "Return"});
  const auto health = [&] { return tovrel::desktop::ui::agent_onboarding::host_health(home.path(), false); };
  EXPECT_TRUE(eventually([&] { return health().state == tovrel::desktop::ui::agent_onboarding::kSetUp; }, 40s))
      << health().state << "; " << health().detail;
  shot(home.path(), "fresh-token");
  EXPECT_FALSE(health().action);
}

TEST(HostSetup, TheAppsOwnSetupCommandLeavesBothHostsSetUpButUnverified) {
  tovrel::testing::TempHome home;
  tovrel::testing::TempDir install;
  const fs::path program = app_tree(install.path());
  tovrel::testing::ScopedEnv no_claude_dir("CLAUDE_CONFIG_DIR", std::nullopt);
  tovrel::testing::ScopedEnv no_codex_home("CODEX_HOME", std::nullopt);
  const fs::path bin = home.path() / ".local" / "bin";
  fs::create_directories(bin);
  for (const char* host : {"claude", "codex"}) {
    std::ofstream(bin / host) << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / host, fs::perms::owner_all);
  }
  EXPECT_EQ(tovrel::desktop::ui::agent_onboarding::host_health(home.path(), false).state, tovrel::desktop::ui::agent_onboarding::kNotConnected);

  for (const bool codex : {false, true}) {
    tovrel::desktop::ui::agent_setup::SetupPlaces places;
    places.program = program;
    places.agent_id = 7;
    std::atomic<bool> stop{false};
    const auto outcome = tovrel::desktop::ui::agent_setup::setup(codex, tovrel::SecretText(kSetupToken), stop, places);
    ASSERT_TRUE(outcome) << outcome.error();
    const auto health = tovrel::desktop::ui::agent_onboarding::host_health(home.path(), codex);
    EXPECT_EQ(health.state, tovrel::desktop::ui::agent_onboarding::kSetUp) << health.detail;
    EXPECT_FALSE(health.action);
    const std::string word = codex ? "codex" : "claude";
    const fs::path folder = home.path() / ".config" / "tovrel";
    const auto record = nlohmann::json::parse(read(folder / ("connection-" + word + ".json")));
    EXPECT_EQ(record["agent_id"], "7");
    struct stat st {};
    ASSERT_EQ(::stat((folder / ("tovrel-mcp-" + word + ".sh")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The wrapper starts the tool of the tree that ran the setup.
    EXPECT_NE(read(folder / ("tovrel-mcp-" + word + ".sh")).find((program.parent_path() / "tovrel-mcp").string()),
              std::string::npos);
  }
  // The token is only in the two private wrappers, never in the host's own files.
  EXPECT_EQ(read(home.path() / ".claude.json").find(kSetupToken), std::string::npos);
  EXPECT_EQ(read(home.path() / ".codex" / "config.toml").find(kSetupToken), std::string::npos);
}

}  // namespace
