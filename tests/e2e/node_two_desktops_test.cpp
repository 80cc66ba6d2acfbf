// Two desktop apps of one owner on a served node, clicked as a hand clicks them: `tovrel
// serve` runs the node on the stand-in tailnet address, and each app runs from an app tree
// under a virtual X server in the node's network namespace, with a HOME, a session bus and
// a keyring of its own. The first app opens a vault with an agent, turns relay sync on with
// "Your own node" and the link of `tovrel pair`, then Settings > Devices > "Send Questions
// Through the Relay"; the second joins the vault from its welcome page with the first
// one's device link and turns the questions on too; it reaches the node from another
// address, as another computer does. Both run on one machine, and the owner names them "deskA"
// and "deskB" in the sheets. An agent run on each app waits for the owner; its question
// shows on the other app under the asking app's name, whose "Allow" (after the owner check)
// reaches the run, and the run goes on. The first then removes the second, which says so
// and leaves no connection to the node half closed; it joins again with a new link, and the
// next question of the first reaches it and is answered there. Apart, one idle app with
// relay sync and the
// questions on opens only a few connections a minute to the node, as the kernel's table of
// the namespace's connections shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/app_agent_run.hpp"
#include "tests/e2e/connect_windows.hpp"
#include "tests/e2e/node_fixture.hpp"
#include "tests/support/accessibility_session.hpp"
#include "tests/support/screen_look.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace tovrel::testing::node_e2e;
using tovrel::testing::AccessibilityBus;
using tovrel::testing::eventually;
using tovrel::testing::run_process;
using tovrel::testing::XvfbWindow;

constexpr std::string_view kSecret = "sk_live_two_desktops_5521";
// The names the owner gives the two desktops, which run on one machine with one host name.
constexpr std::string_view kDeskA = "deskA";
constexpr std::string_view kDeskB = "deskB";

// How long a hand waits for a step that goes through the node: key making, sign-ins and
// rounds are slow in the sanitizer build on a loaded machine.
constexpr auto kNodeStep = 90s;
// The node ends a kept connection idle this long; a client's end that the node closed is
// closed by the client within the second bound.
constexpr auto kNodeIdleWait = 45s;
constexpr auto kHalfClosedAtMost = 20s;
// The state number of a connection that the other end closed and this end has not.
constexpr std::string_view kCloseWait = "08";

// One TCP connection as the kernel's table of this thread's network namespace lists it: the
// two ends as the table writes them and the state's number.
struct TcpRow {
  std::string local, remote, state;
};
std::vector<TcpRow> tcp_rows() {
  std::vector<TcpRow> out;
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot;
    TcpRow row;
    if (fields >> slot >> row.local >> row.remote >> row.state) out.push_back(std::move(row));
  }
  return out;
}

// 100.64.0.7 and `port` as the table writes them: the address's bytes as a little-endian word.
std::string node_end(std::uint16_t port) { return fmt::format("07004064:{:04X}", port); }

// The client ports of the TCP connections to the node's address and `port` that the
// kernel's table of this thread's network namespace lists now. Both ends are in the
// namespace, and a closed connection stays listed for a minute in TIME_WAIT at the end that
// closed first, so a look every second sees every connection; the node's checks of its own
// inner listeners go to other addresses.
std::vector<std::string> clients_of(std::uint16_t port) {
  const std::string node = node_end(port);
  std::vector<std::string> out;
  for (auto& row : tcp_rows()) {
    if (row.local == node) out.push_back(std::move(row.remote));
    else if (row.remote == node) out.push_back(std::move(row.local));
  }
  return out;
}

// A thread in a network namespace of its own, joined to the node's by a veth pair: what it
// starts (the second desktop and its agent) reaches the node from an address of its own,
// as another computer does, and the node's limits for one address do not mix the two desktops.
// Unix sockets with a path (the X display, the session buses, the owner socket) still join
// the test to it.
class OtherAddress {
 public:
  static constexpr std::string_view kAddress = "100.64.1.2";

  OtherAddress() : thread_([this] { serve(); }) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return tid_ != 0 || failed_; });
    }
    if (failed_) return;
    // A thread's id names its namespace as a process id does.
    const std::string peer_ns = std::to_string(tid_);
    ready_ = run_process("/usr/sbin/ip", {"link", "add", "d76a", "type", "veth", "peer", "name", "d76b", "netns", peer_ns})
                     .exit_status == 0 &&
             run_process("/usr/sbin/ip", {"addr", "add", "100.64.1.1/30", "dev", "d76a"}).exit_status == 0 &&
             run_process("/usr/sbin/ip", {"link", "set", "d76a", "up"}).exit_status == 0;
    if (ready_) {
      run([&] {
        ready_ = run_process("/usr/sbin/ip", {"link", "set", "lo", "up"}).exit_status == 0 &&
                 run_process("/usr/sbin/ip", {"addr", "add", std::string(kAddress) + "/30", "dev", "d76b"}).exit_status == 0 &&
                 run_process("/usr/sbin/ip", {"link", "set", "d76b", "up"}).exit_status == 0 &&
                 run_process("/usr/sbin/ip", {"route", "add", std::string(kTailnetAddress) + "/32", "via", "100.64.1.1"})
                         .exit_status == 0;
      });
    }
  }
  OtherAddress(const OtherAddress&) = delete;
  OtherAddress& operator=(const OtherAddress&) = delete;
  ~OtherAddress() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  bool ready() const { return ready_; }

  // Runs `job` on the thread, inside its namespace, and waits for it.
  void run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    job_ = std::move(job);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !job_; });
  }

 private:
  void serve() {
    const bool moved = ::unshare(CLONE_NEWNET) == 0;
    std::unique_lock lock(mutex_);
    failed_ = !moved;
    tid_ = moved ? ::gettid() : 0;
    changed_.notify_all();
    for (;;) {
      changed_.wait(lock, [&] { return done_ || static_cast<bool>(job_); });
      if (job_) {
        job_();
        job_ = nullptr;
        changed_.notify_all();
        continue;
      }
      if (done_) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  pid_t tid_ = 0;
  bool failed_ = false;
  bool done_ = false;
  bool ready_ = false;
  std::thread thread_;
};

// One desktop: a session bus with a keyring, the accessibility bus on it, and the window.
struct Desktop {
  tovrel::testing::SecretSession keychain;
  AccessibilityBus access;
  XvfbWindow window;
  std::filesystem::path macos;

  bool ready() const { return access.ready(); }

  // Clicks the enabled widget named `name` on this desktop; a failure names what was there.
  void tap(tovrel::testing::ScreenLook& look, std::string_view name, const std::string& step,
           std::chrono::seconds limit = std::chrono::seconds(30), std::string_view role = {}) {
    window.use();
    if (tovrel::testing::click_named(access, name, limit, role)) return;
    std::string shown;
    for (const auto& r : tovrel::testing::accessible_objects(access)) shown += " [" + r.name + " | " + r.role + "]";
    look.keep(window, window.screen(), step);
    FAIL() << "no enabled " << name << " on the screen " << look.picture(step) << " among" << shown
           << "; the app says: " << window.status();
  }

  // Waits for each of `texts` on the screen, kept as `step`.
  void expect(tovrel::testing::ScreenLook& look, const std::string& step, const std::vector<std::string>& texts,
              std::chrono::seconds limit = std::chrono::seconds(30)) {
    window.use();
    ASSERT_EQ(look.check(window, access, step, texts, limit), "");
  }

  // Clicks segment `index` of the `count` equal segments of the segmented control whose
  // chosen segment is `chosen`: a screen reader finds the control by its chosen segment
  // alone.
  void tap_segment(tovrel::testing::ScreenLook& look, std::string_view chosen, int index, int count,
                   const std::string& step) {
    ASSERT_NO_FATAL_FAILURE(expect(look, step, {std::string(chosen)}));
    window.use();
    ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_segment(access, chosen, index, count)) << look.picture(step);
  }

  // Every name the accessibility list shows now, for a failure's message.
  std::string names() {
    window.use();
    std::string shown;
    for (const auto& r : tovrel::testing::accessible_objects(access)) shown += " [" + r.name + "]";
    return shown;
  }

  // Types `name` over the name of this computer that a relay sheet's field holds (the host's name).
  void name_this_mac(tovrel::testing::ScreenLook& look, std::string_view name, const std::string& step) {
    ASSERT_NO_FATAL_FAILURE(tap(look, "Work laptop", step));
    ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "ctrl+a"}), 0);
    ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(name)}), 0);
  }

  // Types `text` from standard input, so that no program's arguments carry it.
  void type(const std::string& text) {
    window.use();
    ASSERT_EQ(tovrel::testing::run_process("/usr/bin/xdotool", {"type", "--delay", "8", "--file", "-"}, text).exit_status, 0);
  }

  // Clicks `name` (of `role`, when given) once it shows, then answers the owner check that
  // the click opens with the passphrase. A click that opened nothing (a toast lay over the
  // button for its few seconds) is given again, as a hand gives it.
  void tap_and_pass_owner_check(tovrel::testing::ScreenLook& look, std::string_view name, const std::string& step,
                                std::chrono::seconds limit = std::chrono::seconds(30), std::string_view role = {}) {
    ASSERT_NO_FATAL_FAILURE(expect(look, step, {std::string(name)}, limit));
    constexpr std::string_view kCheck = "Confirm that it is you";
    std::string missing;
    for (int click = 0; click < 6; ++click) {
      ASSERT_NO_FATAL_FAILURE(tap(look, name, step, limit, role));
      missing = tovrel::testing::wait_for_texts(access, {std::string(kCheck)}, std::chrono::seconds(10));
      if (missing.empty()) break;
    }
    ASSERT_EQ(missing, "") << "no owner check opened";
    look.keep(window, window.screen(), step + "-check");
    ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
    ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Return"}), 0);
    // The check closes once the passphrase is verified; one that stays says why on its sheet.
    std::vector<tovrel::testing::AccessibleRecord> shown;
    const bool closed = eventually(
        [&] {
          shown = tovrel::testing::accessible_objects(access);
          return !shown.empty() && std::none_of(shown.begin(), shown.end(), [&](const auto& r) {
            return r.name.find(kCheck) != std::string::npos;
          });
        },
        std::chrono::seconds(60));
    if (!closed) {
      std::string names;
      for (const auto& r : shown) names += " [" + r.name + "]";
      look.keep(window, window.screen(), step + "-check-stayed");
      FAIL() << "the owner check stayed open: " << look.picture(step + "-check-stayed") << " among" << names;
    }
  }
};


// The relay sync link of the window's one vault; null while it has none.
tovrel::json::Json synced_vault(const XvfbWindow& w) {
  const auto vaults = tovrel::testing::registry_of(w);
  if (vaults.size() != 1 || !vaults[0].contains("sync") || !vaults[0]["sync"].contains("relay")) return nullptr;
  return vaults[0]["sync"]["relay"];
}

// Waits for a device link of `origin` other than `link` on the clipboard of the display in
// use, and puts it in `link`.
bool copied_link(const std::string& origin, std::string& link) {
  const std::string before = link;
  return eventually(
      [&] {
        link = tovrel::testing::run_process("/usr/bin/timeout", {"5", "/usr/bin/xclip", "-o", "-selection", "clipboard"}).out;
        return link.starts_with(origin) && link != before;
      },
      10s);
}

std::optional<std::string> cannot_run() {
  if (!XvfbWindow::available() || ::access("/usr/bin/xclip", X_OK) != 0) return "xvfb-run, xdotool or xclip is not installed";
  if (!tovrel::testing::SecretSession::available()) return "no D-Bus session with a Secret Service can start here";
  if (!AccessibilityBus::available()) return "at-spi2-core or python3-pyatspi is not installed";
  return std::nullopt;
}

class NodeTwoDesktops : public NodeServe {
 protected:
  void SetUp() override {
    NodeServe::SetUp();
    if (IsSkipped()) return;
    if (const auto reason = cannot_run()) GTEST_SKIP() << *reason;
    auto up = tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_)});
    ASSERT_EQ(up.exit_status, 0) << up.err;
    serve_.emplace(data_);
    auto state = started(*serve_);
    ASSERT_TRUE(state);
    origin_ = (*state)["origin"];
  }
  void TearDown() override {
    if (serve_) (void)tovrel({"serve", "--stop"});
  }

  // The first desktop: a vault with the agent "claude" and its key, opened in the window,
  // relay sync turned on with the node's pairing link, then the questions through the relay.
  void first_on_the_node(Desktop& a, std::string_view name = {}) {
    ASSERT_TRUE(a.ready()) << "the accessibility bus did not start";
    auto made = tovrel::testing::agent_vault(a.window.data(), kSecret);
    ASSERT_TRUE(made);
    token_a_ = made->token;
    item_ = made->item;
    made.reset();
    a.macos = tovrel::testing::app_tree(a.window.home() / "prefix");
    ASSERT_NO_FATAL_FAILURE(a.window.start(a.macos / "tovrel"));
    ASSERT_NO_FATAL_FAILURE(a.window.unlock());

    auto pair = tovrel({"pair", "--minutes", "5", "--json"});
    ASSERT_EQ(pair.exit_status, 0) << pair.err;
    const std::string link = json::parse(pair.out)["link"];
    ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
    ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Vault", "a-settings"));
    ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Off", "a-vault"));
    ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Tovrel relay", "a-picker"));
    // New relay copy, Join from another computer, Your own node.
    ASSERT_NO_FATAL_FAILURE(a.tap_segment(look_, "New relay copy", 2, 3, "a-setup"));
    // The link's field is concealed; a screen reader names it by its placeholder.
    ASSERT_NO_FATAL_FAILURE(a.expect(look_, "a-own-node", {"Pairing link"}));
    ASSERT_NO_FATAL_FAILURE(a.tap(look_, "https://", "a-own-node", 30s, "password text"));
    ASSERT_NO_FATAL_FAILURE(a.type(link));
    if (!name.empty()) {
      ASSERT_NO_FATAL_FAILURE(a.name_this_mac(look_, name, "a-link-typed"));
    }
    ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Turn on", "a-named"));
    ASSERT_TRUE(eventually([&] { return synced_vault(a.window).is_object(); }, kNodeStep))
        << (look_.keep(a.window, a.window.screen(), "a-turned-on"), look_.picture("a-turned-on"));

    ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Devices, ", "a-synced"));
    ASSERT_NO_FATAL_FAILURE(a.tap_and_pass_owner_check(look_, "Send Questions Through the Relay", "a-questions", 30s, "toggle button"));
    ASSERT_NO_FATAL_FAILURE(
        a.expect(look_, "a-questions-on", {"End-to-end encrypted. The relay sees no command or credential."}, kNodeStep));
  }

  std::optional<ServeProcess> serve_;
  std::string origin_;
  std::string token_a_;
  std::uint64_t item_ = 0;
  tovrel::testing::ScreenLook look_{std::string("node-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  tovrel::testing::ScopedEnv no_model_{"TOVREL_BOUNCER_URL", std::nullopt};
  tovrel::testing::ScopedEnv no_claude_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
};

// The agent "claude" on the joined Mac, where agents are this computer's own: registered in its
// copy of the vault while the app is closed, as on the first Mac. Its token and the key's
// item.
struct JoinedAgent {
  std::string token;
  std::uint64_t item = 0;
};
std::optional<JoinedAgent> agent_on(const std::filesystem::path& file) {
  auto v = tovrel::vault::Vault::open(file);
  if (!v || !v->unlock(XvfbWindow::kPassphrase)) return std::nullopt;
  auto hits = v->search("Stripe key");
  if (!hits || hits->size() != 1) return std::nullopt;
  const auto item = (*hits)[0].id;
  auto agent = v->register_agent("claude");
  if (!agent || !v->set_agent_sees_all(static_cast<std::int64_t>(agent->agent.id), true)) return std::nullopt;
  tovrel::vault::agents::Declaration declaration;
  declaration.project = "shop";
  if (!v->set_declaration(item, declaration)) return std::nullopt;
  return JoinedAgent{std::string(agent->token.view()), static_cast<std::uint64_t>(item)};
}

TEST_F(NodeTwoDesktops, ARunWaitingOnOneDesktopIsAnsweredOnTheOtherUnderItsOwnersNamesAndARemovedOneSaysSoAndJoinsAgain) {
  Desktop a;
  ASSERT_NO_FATAL_FAILURE(first_on_the_node(a, kDeskA));

  // The first desktop makes a device link for another computer.
  ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Vault, ", "a-devices-done"));
  ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Add a device", "a-vault-synced"));
  ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Copy link", "a-add-device", kNodeStep));
  std::string link;
  ASSERT_TRUE(copied_link(origin_, link)) << "the link did not reach the clipboard: " << link;

  // The second desktop, another computer, joins from its welcome page.
  OtherAddress elsewhere;
  ASSERT_TRUE(elsewhere.ready()) << "no second address for the second desktop";
  Desktop b;
  ASSERT_TRUE(b.ready()) << "the second accessibility bus did not start";
  b.macos = tovrel::testing::app_tree(b.window.home() / "prefix");
  elsewhere.run([&] { b.window.start(b.macos / "tovrel"); });
  ASSERT_FALSE(HasFatalFailure());
  std::vector<unsigned char> shown;
  ASSERT_TRUE(b.window.shown(shown));
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Use a vault from another computer", "b-welcome"));
  // Synced folder, Tovrel relay, Tovrel Connect.
  ASSERT_NO_FATAL_FAILURE(b.tap_segment(look_, "Synced folder", 1, 3, "b-open"));
  ASSERT_NO_FATAL_FAILURE(b.expect(look_, "b-relay", {"Connect"}));
  ASSERT_NO_FATAL_FAILURE(b.type(link));
  ASSERT_NO_FATAL_FAILURE(b.name_this_mac(look_, kDeskB, "b-link-typed"));
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Connect", "b-named"));
  ASSERT_NO_FATAL_FAILURE(b.expect(look_, "b-words", {"Confirm on the other computer if it shows the same words."}, kNodeStep));

  // The first confirms the same words of the Mac it names after the owner check; the second opens the vault.
  ASSERT_NO_FATAL_FAILURE(a.expect(look_, "a-asked", {std::string(kDeskB)}, kNodeStep)) << a.names();
  ASSERT_NO_FATAL_FAILURE(a.tap_and_pass_owner_check(look_, "Confirm", "a-asked", kNodeStep));
  ASSERT_NO_FATAL_FAILURE(b.expect(look_, "b-ready", {"Use this vault"}, kNodeStep))
      << "the first desktop is in " << (look_.keep(a.window, a.window.screen(), "a-confirmed"), look_.picture("a-confirmed"))
      << "; it says: " << a.window.status();
  ASSERT_NO_FATAL_FAILURE(b.type(std::string(XvfbWindow::kPassphrase)));
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Use this vault", "b-passphrase"));
  ASSERT_TRUE(eventually([&] { return b.window.status() == "Tovrel is running. The vault is unlocked."; }, kNodeStep))
      << b.window.status();
  ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Done", "a-added"));

  // Its agent, then the questions through the relay, as on the first.
  const json joined = synced_vault(b.window);
  ASSERT_TRUE(joined.is_object());
  const auto vaults = tovrel::testing::registry_of(b.window);
  const std::filesystem::path b_file = vaults[0].value("path", "");
  b.window.use();
  ASSERT_NO_FATAL_FAILURE(b.window.close_window());
  const auto b_agent = agent_on(b_file);
  ASSERT_TRUE(b_agent);
  elsewhere.run([&] { b.window.start(b.macos / "tovrel"); });
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(b.window.unlock());
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Devices, ", "b-settings"));
  ASSERT_NO_FATAL_FAILURE(b.tap_and_pass_owner_check(look_, "Send Questions Through the Relay", "b-questions", 30s, "toggle button"));
  ASSERT_NO_FATAL_FAILURE(
      b.expect(look_, "b-questions-on", {"End-to-end encrypted. The relay sees no command or credential."}, kNodeStep));

  // A run on each desktop waits for the owner, who allows it on the other.
  tovrel::testing::TempDir work;
  const auto answered_on = [&](Desktop& asking, std::string_view asker, const std::string& token, std::uint64_t item,
                               Desktop& answering, const std::string& step) {
    // The agent runs beside its app, on the app's address.
    std::optional<tovrel::testing::McpAgent> started;
    const auto start = [&] { started.emplace(asking.macos, asking.window.home(), token); };
    if (&asking == &b) elsewhere.run(start);
    else start();
    tovrel::testing::McpAgent& mcp = *started;
    ASSERT_NO_FATAL_FAILURE(mcp.handshake());
    ASSERT_TRUE(mcp.ask_run(item, work.path()));
    ASSERT_NO_FATAL_FAILURE(answering.tap(look_, "Decisions", step + "-page"));
    // Another waiting item (the question whether the key is a production one, which the first
    // run may raise) can hold the detail: the owner picks the run's row, as a hand does.
    ASSERT_NO_FATAL_FAILURE(answering.tap(look_, "Stripe key, claude", step + "-row", kNodeStep));
    answering.window.use();
    // The question names the asking desktop by the name its owner gave it.
    const std::string missing = look_.check(answering.window, answering.access, step + "-question",
                                            {"The answer goes there through the relay", fmt::format("from {}", asker)}, kNodeStep);
    if (!missing.empty()) {
      ASSERT_NO_FATAL_FAILURE(asking.tap(look_, "Decisions", step + "-asker"));
      asking.window.use();
      look_.keep(asking.window, asking.window.screen(), step + "-asker");
      FAIL() << missing << "\nthe asking app's screen is " << look_.picture(step + "-asker");
    }
    ASSERT_NO_FATAL_FAILURE(answering.tap_and_pass_owner_check(look_, "Allow", step + "-allow", kNodeStep, "push button"));
    const json reply = mcp.answer(kNodeStep);
    if (!reply.is_object()) {
      look_.keep(answering.window, answering.window.screen(), step + "-answered");
      look_.keep(asking.window, asking.window.screen(), step + "-waiting");
      FAIL() << "the run got no answer; tovrel-mcp said: " << mcp.error_output() << "\nthe answering app's screen is "
             << look_.picture(step + "-answered") << ", the asking app's " << look_.picture(step + "-waiting")
             << "; the asking app says: " << asking.window.status();
    }
    ASSERT_NO_FATAL_FAILURE(tovrel::testing::expect_masked_run(reply, item, kSecret));
    EXPECT_EQ(mcp.end(), 0) << mcp.error_output();
    std::printf("%s: the answering desktop shows%s\n", step.c_str(), answering.names().c_str());
  };
  ASSERT_NO_FATAL_FAILURE(answered_on(a, kDeskA, token_a_, item_, b, "b-answers"));
  ASSERT_NO_FATAL_FAILURE(answered_on(b, kDeskB, b_agent->token, b_agent->item, a, "a-answers"));
  // The asking desktop's Decisions page, with the run's answer in its history.
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Decisions", "b-history"));
  std::printf("b-history: the asking desktop shows%s\n", b.names().c_str());

  // Each desktop lists the other by its owner's name among the vault's Macs.
  b.window.use();
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Vault", "b-settings-macs"));
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Devices\u2026", "b-vault-macs"));
  ASSERT_NO_FATAL_FAILURE(b.expect(look_, "b-macs", {"Remove " + std::string(kDeskA)}, kNodeStep)) << b.names();
  ASSERT_EQ(XvfbWindow::xdotool({"key", "Escape"}), 0);

  // The first desktop removes the second from the vault's relay team with one click: the
  // removal's own change of trust wakes the questions worker, which holds the vault a moment,
  // and the removal waits for it rather than fail and promise a retry.
  a.window.use();
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
  ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Vault", "a-settings-remove"));
  ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Devices\u2026", "a-vault-remove"));
  ASSERT_NO_FATAL_FAILURE(a.expect(look_, "a-macs", {"Remove " + std::string(kDeskB)}, kNodeStep)) << a.names();
  ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Remove ", "a-macs", kNodeStep, "push button"));
  ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Remove from the relay", "a-remove-asked"));
  // The list is read again once the relay answered: this computer alone, with nothing left to remove.
  std::vector<tovrel::testing::AccessibleRecord> on_sheet;
  const bool removed = eventually(
      [&] {
        on_sheet = tovrel::testing::accessible_objects(a.access);
        const auto listed = [&](std::string_view name) {
          return std::any_of(on_sheet.begin(), on_sheet.end(), [&](const auto& r) { return r.name == name; });
        };
        return listed("This computer") && std::none_of(on_sheet.begin(), on_sheet.end(), [](const auto& r) {
                 return r.name.starts_with("Remove ");
               });
      },
      kNodeStep);
  look_.keep(a.window, a.window.screen(), "a-removed");
  ASSERT_TRUE(removed) << "the other desktop is still listed: " << look_.picture("a-removed");

  // The removed desktop says so.
  b.window.use();
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Vault", "b-settings-removed"));
  ASSERT_NO_FATAL_FAILURE(b.expect(look_, "b-removed", {"Removed from the relay"}, kNodeStep)) << b.names();

  // The removed desktop calls the node no more, and each kept connection that the node ends
  // after its idle wait is closed at the desktop's end too, not left half closed.
  const std::string node = node_end(port_);
  std::map<std::string, std::chrono::steady_clock::time_point> half_closed;  // by local end, since first seen
  std::string stuck;
  const auto watched_until = std::chrono::steady_clock::now() + kNodeIdleWait + kHalfClosedAtMost * 2;
  while (stuck.empty() && std::chrono::steady_clock::now() < watched_until) {
    std::vector<TcpRow> rows;
    elsewhere.run([&] { rows = tcp_rows(); });
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, std::chrono::steady_clock::time_point> seen;
    for (const auto& row : rows) {
      if (row.remote != node || row.state != kCloseWait) continue;
      const auto first = half_closed.contains(row.local) ? half_closed[row.local] : now;
      seen.emplace(row.local, first);
      if (now - first >= kHalfClosedAtMost) stuck = row.local;
    }
    half_closed = std::move(seen);
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(stuck, "") << "a connection of the removed desktop to the node stays half closed";

  // It turns relay sync off and joins again with a new link of the first: a new key, with
  // which the questions it had on go on by themselves.
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Tovrel relay", "b-picker-removed"));
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Off", "b-picker-off"));
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Turn off", "b-turn-off"));
  ASSERT_TRUE(eventually([&] { return synced_vault(b.window).is_null(); }, kNodeStep))
      << (look_.keep(b.window, b.window.screen(), "b-turned-off"), look_.picture("b-turned-off"));

  a.window.use();
  ASSERT_EQ(XvfbWindow::xdotool({"key", "Escape"}), 0);
  ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Add a device", "a-add-again"));
  ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Copy link", "a-add-again", kNodeStep));
  std::string again = link;
  ASSERT_TRUE(copied_link(origin_, again)) << "the new link did not reach the clipboard: " << again;

  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Off", "b-off"));
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Tovrel relay", "b-picker-again"));
  // New relay copy, Join from another computer, Your own node.
  ASSERT_NO_FATAL_FAILURE(b.tap_segment(look_, "New relay copy", 1, 3, "b-setup-again"));
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "https://", "b-join-again", 30s, "password text"));
  ASSERT_NO_FATAL_FAILURE(b.type(again));
  ASSERT_NO_FATAL_FAILURE(b.name_this_mac(look_, kDeskB, "b-join-again-typed"));
  ASSERT_NO_FATAL_FAILURE(b.tap(look_, "Send link", "b-join-again-named"));
  ASSERT_NO_FATAL_FAILURE(
      b.expect(look_, "b-words-again", {"Confirm on the other computer if it shows the same words."}, kNodeStep));
  ASSERT_NO_FATAL_FAILURE(a.expect(look_, "a-asked-again", {std::string(kDeskB)}, kNodeStep)) << a.names();
  ASSERT_NO_FATAL_FAILURE(a.tap_and_pass_owner_check(look_, "Confirm", "a-asked-again", kNodeStep));
  ASSERT_TRUE(eventually([&] { return synced_vault(b.window).is_object(); }, kNodeStep))
      << (look_.keep(b.window, b.window.screen(), "b-joined-again"), look_.picture("b-joined-again"))
      << "; it says: " << b.window.status();
  ASSERT_NO_FATAL_FAILURE(a.tap(look_, "Done", "a-added-again"));

  // A run on the first desktop waits; its question reaches the desktop that joined again,
  // whose owner allows it there, without turning its questions off and on.
  ASSERT_NO_FATAL_FAILURE(answered_on(a, kDeskA, token_a_, item_, b, "b-answers-again"));
}

// The node's limits leave a machine 60 new connections a minute; an idle app that keeps its
// sync and questions long polls on kept connections needs far fewer than that.
TEST_F(NodeTwoDesktops, AnIdleDesktopWithRelaySyncAndQuestionsOnOpensFewConnectionsAMinute) {
  Desktop a;
  ASSERT_NO_FATAL_FAILURE(first_on_the_node(a));
  // The turn-on's own rounds and sign-ins end first.
  std::this_thread::sleep_for(20s);
  constexpr auto kWatched = 120s;
  constexpr std::uint64_t kAtMostPerMinute = 6;
  std::set<std::string> before, seen;
  for (const auto& c : clients_of(port_)) before.insert(c);
  const auto until = std::chrono::steady_clock::now() + kWatched;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& c : clients_of(port_)) {
      if (!before.contains(c)) seen.insert(c);
    }
    std::this_thread::sleep_for(500ms);
  }
  const std::size_t opened = seen.size();
  // The app's kept connections are in the table: the look sees the app's connections.
  EXPECT_GE(before.size(), 1u);
  std::printf("The idle app opened %zu connections to the node in %lld s; %zu were open before.\n", opened,
              static_cast<long long>(kWatched.count()), before.size());
  EXPECT_LE(opened, kAtMostPerMinute * 2);
  ASSERT_NO_FATAL_FAILURE(a.expect(look_, "a-idle", {"End-to-end encrypted. The relay sees no command or credential."}));
}

}  // namespace
