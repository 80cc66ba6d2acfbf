// An agent's fill into a browser that other programs control, end to end with the programs
// of an installed app tree: the app on a virtual X server with its own helpers, whose
// Keychain helper keeps the owner's trusted instances in a Secret Service; the browser host,
// started by a stand-in browser run with remote debugging, carrying the extension's polls of
// one tab; and an agent on the broker socket. The owner trusts and removes the instance in
// Settings as a hand does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/run/browser_fill.hpp"
#include "common/json.hpp"
#include "tests/e2e/agent_at_window.hpp"
#include "tests/e2e/desktop_session.hpp"
#include "tests/e2e/known_browser.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xvfb_window.hpp"
#include "vault/vault.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wire = agent::wire;
using json::Json;
using testing::DesktopSession;
using testing::eventually;
using testing::XvfbWindow;

constexpr std::string_view kUntrusted = broker::browser_fill::kUntrusted;
constexpr std::string_view kPassword = "pw-alice-4e1c";
constexpr const char* kTrustService = "com.ostrun.tovrel.browser-trust";
constexpr const char* kTrustAccount = "profiles-v1";
const std::string kInstance = "5f0c2a9e81d34b7aa6c1e0f2b3d4c5e6";

// The extension in one focused tab of the stand-in browser: it polls the app five times a
// second as the extension does, keeps the login values it is handed, and from then on
// reports the filled fields with the job's receipt.
class PollingTab {
 public:
  PollingTab(const testing::SharedChromeMount& mount, const fs::path& host, const fs::path& socket,
             const fs::path& profile)
      : browser_(mount, host, socket, {"--remote-debugging-port=9222", "--user-data-dir=" + profile.string()}) {
    thread_ = std::thread([this] { run(); });
  }
  ~PollingTab() {
    stop_ = true;
    thread_.join();
    (void)browser_.close();
  }
  PollingTab(const PollingTab&) = delete;
  PollingTab& operator=(const PollingTab&) = delete;

  // Waits until the latest answer satisfies `done`.
  template <class F>
  bool latest(F&& done, std::chrono::milliseconds limit = 30s) {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return answers_ > seen_ && done(latest_);
    }, limit);
  }
  // From now on, `latest` looks only at answers to later polls.
  void skip_answers_so_far() {
    std::lock_guard lock(mutex_);
    seen_ = answers_;
  }
  // The latest answer, for a failure's message.
  std::string last() const {
    std::lock_guard lock(mutex_);
    return std::to_string(answers_) + " answers, the latest " + latest_.dump();
  }
  // The values handed to the tab, once a fill came.
  std::optional<Json> handed() const {
    std::lock_guard lock(mutex_);
    return handed_;
  }

 private:
  Json poll() const {
    Json p = {{"v", 1}, {"cmd", "agent_poll"}, {"instance", kInstance}, {"url", "https://github.com/login"},
              {"document", {{"window_id", 1}, {"tab_id", 7}, {"frame_id", 0}, {"document_id", "d-1"}, {"generation", "g-1"}}},
              {"focused", true}, {"filled", Json::array()}, {"exposed", false}};
    std::lock_guard lock(mutex_);
    if (handed_) {
      p["receipt"] = (*handed_)["receipt"];
      p["filled"] = {"username", "password"};
    }
    return p;
  }

  void run() {
    while (!stop_) {
      if (!browser_.send(poll().dump())) return;
      const auto answer = browser_.answer(30s);
      if (!answer) return;
      Json parsed = Json::parse(*answer, nullptr, false);
      {
        std::lock_guard lock(mutex_);
        if (parsed.is_object() && parsed.value("message", "") == "Fill this tab") handed_ = parsed["data"];
        latest_ = std::move(parsed);
        ++answers_;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  testing::KnownBrowserStandIn browser_;
  mutable std::mutex mutex_;
  Json latest_;
  std::uint64_t answers_ = 0, seen_ = 0;
  std::optional<Json> handed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool unsafe_refusal(const Json& answer) {
  return answer.value("ok", true) == false && answer.value("code", "") == "unsafe_browser" &&
         answer.value("message", "") == kUntrusted;
}

bool waiting_for_fill(const Json& answer) {
  return answer.value("ok", false) && answer.value("message", "") == "Waiting for an agent fill";
}

class BrowserTrustFill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    if (!DesktopSession::available()) GTEST_SKIP() << "dbus-daemon, gnome-keyring or python3-dbus is not installed";
    if (!testing::KnownBrowserStandIn::available()) GTEST_SKIP() << "no private mount namespace for the stand-in browser";
    session_.emplace(w_.home());
    ASSERT_TRUE(session_->ready()) << "the session bus, the keyring or the logind stand-in did not start";
    ASSERT_NO_FATAL_FAILURE(make_vault());
    // The app checks the browser behind each poll itself, so it sees the stand-in browser's file.
    mount_.emplace();
    ASSERT_TRUE(mount_->ready()) << "the shared mount namespace did not start";
    const fs::path program = testing::installed_tree(w_.home());
    host_ = program.parent_path() / "tovrel-browser-host";
    std::vector<std::string> entered = mount_->enter();
    entered.push_back(program.string());
    ASSERT_NO_FATAL_FAILURE(w_.start("/usr/bin/nsenter", entered));
    ASSERT_NO_FATAL_FAILURE(w_.unlock());
    fs::create_directories(w_.home() / "chrome-profile");
  }

  // A vault where the app finds it at start: a login for github.com and an agent that sees it.
  void make_vault() {
    auto v = testing::vault_with_agent(w_.data(), "claude", token_);
    ASSERT_TRUE(v);
    vault::ItemDraft d;
    d.title = "GitHub";
    d.kind = vault::CredentialKind::Login;
    d.fields.push_back(vault::Field{"username", vault::SecretValue("alice"), false});
    d.fields.push_back(vault::Field{"website", vault::SecretValue("https://github.com"), false});
    d.fields.push_back(vault::Field{"password", vault::SecretValue(kPassword), true});
    auto added = v->add(std::move(d));
    ASSERT_TRUE(added);
    item_ = static_cast<std::uint64_t>(added->id);
  }

  // The agent's fill of the GitHub login.
  std::future<Json> ask_fill() const {
    wire::FillInBrowser fill;
    fill.item_id = item_;
    fill.url = "https://github.com/login";
    fill.fields = {"username", "password"};
    fill.user_request = "log in to GitHub";
    fill.purpose = "check the build status";
    fill.cwd = w_.home().string();
    return testing::ask_broker(w_.data(), token_, wire::Action(std::move(fill)));
  }

  void keep_screen(const std::string& name) { w_.keep_screen("trust-fill-" + name); }

  // Settings › Tools, where the browser instances are. The page may already show (the
  // second time): the list of credentials first, so that Ctrl+, has something to change.
  void open_tools() {
    std::vector<unsigned char> before, settings, tools;
    ASSERT_EQ(XvfbWindow::click(kAllCredentialsX, kAllCredentialsY), 0);
    ASSERT_TRUE(w_.settled(before));
    ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
    ASSERT_TRUE(w_.settled(settings, &before)) << "Ctrl+, changed nothing";
    keep_screen("settings");
    ASSERT_EQ(XvfbWindow::click(kToolsRowX, kToolsRowY), 0);
    const bool shown = w_.settled(tools, &settings);
    keep_screen("tools");
    ASSERT_TRUE(shown) << "the Tools section did not show";
  }

  // The agent's fill is refused as one into an untrusted instance.
  void expect_refused() {
    auto pending = ask_fill();
    const Json answer = testing::answer_of(pending);
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    EXPECT_EQ(answer["result"]["status"], "refused") << answer.dump();
    EXPECT_EQ(answer["result"]["reason"], kUntrusted) << answer.dump();
  }

  static std::string stored_trust() { return DesktopSession::stored(kTrustService, kTrustAccount); }

  // Where the window, 1180 by 800 points, lays out the Tools row of Settings and the
  // instance rows' buttons; where Allow lies in the prompt window.
  static constexpr int kAllCredentialsX = 86, kAllCredentialsY = 117;
  static constexpr int kToolsRowX = 366, kToolsRowY = 361;
  static constexpr int kTrustX = 1039, kTrustY = 594;
  static constexpr int kRemoveX = 1072, kRemoveY = 594;
  static constexpr int kAllowX = 40, kAllowY = 251;

  XvfbWindow w_;
  std::optional<DesktopSession> session_;
  std::optional<testing::SharedChromeMount> mount_;
  fs::path host_;
  std::string token_;
  std::uint64_t item_ = 0;
};

TEST_F(BrowserTrustFill, TheOwnersTrustInTheInstanceLetsTheAgentFillUntilItIsRemoved) {
  PollingTab tab(*mount_, host_, w_.data() / "browser.sock", w_.home() / "chrome-profile");
  // The app knows the tab and refuses it agent fills: nobody trusted the instance yet.
  ASSERT_TRUE(tab.latest(unsafe_refusal)) << tab.last();
  ASSERT_NO_FATAL_FAILURE(expect_refused());

  // The owner trusts the instance that waits in Settings, after the owner check.
  ASSERT_NO_FATAL_FAILURE(open_tools());
  ASSERT_EQ(XvfbWindow::click(kTrustX, kTrustY), 0);
  ASSERT_NO_FATAL_FAILURE(testing::type_passphrase(w_, "trust-fill-trust-check"));
  const bool trusted = eventually([] { return stored_trust().find("remote-debugging-port") != std::string::npos; }, 20s);
  keep_screen("trusted");
  ASSERT_TRUE(trusted) << stored_trust();
  tab.skip_answers_so_far();
  ASSERT_TRUE(tab.latest(waiting_for_fill)) << tab.last();

  // The same fill now reaches the tab once the owner allows it; the agent hears only which
  // fields were filled.
  auto pending = ask_fill();
  ASSERT_NO_FATAL_FAILURE(testing::allow_in_prompt(w_, kAllowX, kAllowY, "trust-fill"));
  const Json filled = testing::answer_of(pending);
  keep_screen("filled");
  ASSERT_EQ(filled.value("ok", false), true) << filled.dump() << "; " << tab.last();
  EXPECT_EQ(filled["result"]["status"], "filled") << filled.dump();
  EXPECT_EQ(filled["result"]["fields"], Json({"username", "password"})) << filled.dump();
  EXPECT_EQ(filled.dump().find(kPassword), std::string::npos);
  const auto handed = tab.handed();
  ASSERT_TRUE(handed);
  EXPECT_EQ((*handed)["type"], "agent_fill");
  EXPECT_EQ((*handed)["origin"], "https://github.com");
  EXPECT_EQ((*handed)["username"], "alice");
  EXPECT_EQ((*handed)["password"], kPassword);

  // Removed from the list, the instance is refused again.
  ASSERT_NO_FATAL_FAILURE(open_tools());
  ASSERT_EQ(XvfbWindow::click(kRemoveX, kRemoveY), 0);
  const bool removed = eventually([] { return stored_trust().find("remote-debugging-port") == std::string::npos; }, 20s);
  keep_screen("removed");
  ASSERT_TRUE(removed) << stored_trust();
  tab.skip_answers_so_far();
  ASSERT_TRUE(tab.latest(unsafe_refusal)) << tab.last();
  ASSERT_NO_FATAL_FAILURE(expect_refused());
  w_.close_window();
}

}  // namespace
}  // namespace tovrel
