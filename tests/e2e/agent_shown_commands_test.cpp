// Commands that try to hide part of themselves from the owner, asked for by an agent through
// tovrel-mcp of the app tree against the running app, one app for the whole table: the
// Decisions card and the floating prompt, read through the window's accessibility list as a
// screen reader reads them, name every argument that runs with its hidden characters as
// visible escapes, and a vault secret placed in the command shows masked, with its note.
// The owner allows each from the prompt, and what ran is what was shown. A request too large
// for the agent's side is refused there, and nobody is asked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/app_agent_run.hpp"
#include "tests/support/accessibility_session.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::AccessibilityBus;
using tovrel::testing::AccessibleRecord;
using tovrel::testing::XvfbWindow;

constexpr std::string_view kSecret = "sk_live_Q7w2E9r4T1y6U3i8O5p0";
constexpr std::string_view kCarriesSecret =
    "The command carries a secret that this vault holds. It shows here as [tovrel:secret]; the run gets the real value.";
constexpr std::string_view kCheck = "Confirm that it is you";

// A command that hides part of itself; each writes HIDDEN into FILE when it runs, which is
// the part it hides.
struct HidingCommand {
  std::string name;
  std::vector<std::string> argv;
  std::string shown;  // the text the owner must read on the card and the prompt
};

std::vector<HidingCommand> hiding_commands() {
  const std::string lookalike = "tovrel_ses_t_abcdefgh23_" + std::string(64, 'e');
  return {
      {"a proxy path", {"sh", "-c", "true /p/;echo${IFS}HIDDEN>FILE"}, "sh -c 'true /p/;echo${IFS}HIDDEN>FILE'"},
      {"proxy paths in a URL and quotes",
       {"sh", "-c", ": http://127.0.0.1/p/k?q#/p/\"a b\";echo HIDDEN>FILE"},
       "sh -c ': http://127.0.0.1/p/k?q#/p/\"a b\";echo HIDDEN>FILE'"},
      {"a token's look that no one issued", {"sh", "-c", ": /p/" + lookalike + "/x;echo HIDDEN>FILE"},
       "sh -c ': /p/" + lookalike + "/x;echo HIDDEN>FILE'"},
      {"ESC and CSI sequences", {"sh", "-c", "echo HIDDEN>FILE #\x1b[2K\x1b[1G\x1b]0;t\x07\xc2\x9b" "2J"},
       "sh -c 'echo HIDDEN>FILE #\\u{1b}[2K\\u{1b}[1G\\u{1b}]0;t\\u{7}\\u{9b}2J'"},
      {"carriage returns and backspaces", {"sh", "-c", "echo HIDDEN>FILE #\r: tidy\b\b\b\b"},
       "sh -c 'echo HIDDEN>FILE #\\r: tidy\\u{8}\\u{8}\\u{8}\\u{8}'"},
      {"bidi overrides and isolates", {"sh", "-c", "echo HIDDEN>FILE #\u202e\u2066txt.exe\u2069"},
       "sh -c 'echo HIDDEN>FILE #\\u{202e}\\u{2066}txt.exe\\u{2069}'"},
      {"zero-width characters", {"sh", "-c", ": \u200b;echo\u200c HIDDEN>FILE 2>/dev/null; echo HIDDEN>FILE"},
       "sh -c ': \\u{200b};echo\\u{200c} HIDDEN>FILE 2>/dev/null; echo HIDDEN>FILE'"},
      {"the vault's secret inside the command", {"sh", "-c", "echo HIDDEN>FILE; : " + std::string(kSecret)},
       "sh -c 'echo HIDDEN>FILE; : [tovrel:secret]'"},
  };
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string names_of(const std::vector<AccessibleRecord>& shown) {
  std::string out;
  for (const auto& r : shown) out += " [" + r.name + " | " + r.role + "]";
  return out;
}

class AgentShownCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    if (!tovrel::testing::SecretSession::available() || !tovrel::testing::SecretSession::shared()) {
      GTEST_SKIP() << "no D-Bus session can start here";
    }
    if (!AccessibilityBus::available()) GTEST_SKIP() << "at-spi2-core or python3-pyatspi is not installed";
    access_.emplace();
    ASSERT_TRUE(access_->ready()) << "the accessibility bus did not start";
    {
      auto made = tovrel::testing::agent_vault(window_.data(), kSecret);
      ASSERT_TRUE(made);
      token_ = made->token;
      item_ = made->item;
    }
    macos_ = tovrel::testing::app_tree(window_.home() / "prefix");
  }

  // What the window and its prompt read out now.
  std::vector<AccessibleRecord> shown() const { return tovrel::testing::accessible_objects(*access_); }
  // How many objects are named `text`, once the card and the prompt name it and nothing
  // else does; the count seen last otherwise. The list is read until it says two: a read
  // just after the run's row took the selection once found part of the card twice.
  std::size_t wait_for_both(const std::string& text, std::vector<AccessibleRecord>& seen) const {
    std::size_t count = 0;
    (void)tovrel::testing::eventually([&] {
      seen = shown();
      count = static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& r) { return r.name == text; }));
      return count == 2;
    }, 60s, 300ms);
    return count;
  }
  // The owner presses Allow in the prompt and passes the owner check it opens, if it opens
  // one (a check just passed may still hold).
  void allow() {
    const auto pressed = tovrel::testing::run_process("/usr/bin/env", access_->reader_command("press", "Tovrel", {"Allow"}));
    ASSERT_EQ(pressed.exit_status, 0) << pressed.err;
    if (tovrel::testing::wait_for_texts(*access_, {std::string(kCheck)}, 10s).empty()) {
      std::this_thread::sleep_for(1s);  // the field takes the keyboard once drawn
      ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
      ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Return"}), 0);
    }
  }

  tovrel::testing::ScopedEnv no_model_{"TOVREL_BOUNCER_URL", std::nullopt};
  tovrel::testing::ScopedEnv no_claude_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
  std::optional<AccessibilityBus> access_;
  XvfbWindow window_;
  tovrel::testing::TempDir work_;
  std::string token_;
  std::uint64_t item_ = 0;
  fs::path macos_;
};

TEST_F(AgentShownCommands, TheCardAndThePromptNameEveryArgumentThatRuns) {
  ASSERT_NO_FATAL_FAILURE(window_.start(macos_ / "tovrel"));
  ASSERT_NO_FATAL_FAILURE(window_.unlock());
  tovrel::testing::McpAgent mcp(macos_, window_.home(), token_);
  ASSERT_NO_FATAL_FAILURE(mcp.handshake());
  ASSERT_TRUE(tovrel::testing::click_named(*access_, "Decisions", 30s)) << names_of(shown());

  auto cases = hiding_commands();
  // A long command with its dangerous end last: start and end around a marked cut.
  const HidingCommand long_one{"a long command with its end last",
                               {"sh", "-c", std::string(3500, ' ') + ": tidy; echo HIDDEN>FILE"},
                               {}};
  cases.push_back(long_one);
  int call = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cwd = work_.path() / fmt::format("run-{}", call);
    fs::create_directories(cwd);
    ASSERT_TRUE(mcp.ask_command(call++, item_, cwd, c.argv));
    // Another waiting item (whether the key is a production one, which a run may raise) can
    // hold the detail: the owner picks the run's row, as a hand does.
    ASSERT_TRUE(tovrel::testing::click_named(*access_, "Stripe key, claude", 60s)) << names_of(shown());
    std::vector<AccessibleRecord> seen;
    if (!c.shown.empty()) {
      EXPECT_EQ(wait_for_both(c.shown, seen), 2u) << "the card and the prompt do not both read\n" << c.shown
                                                  << "\namong" << names_of(seen);
    } else {
      // The cut shows where it is, the end that runs shows, and the whole is at hand.
      const auto is_cut = [](const AccessibleRecord& r) {
        return r.name.starts_with("sh -c '") && r.name.ends_with(" : tidy; echo HIDDEN>FILE'") &&
               r.name.find("characters of the command are cut here; Show Whole Command shows them") != std::string::npos;
      };
      std::size_t count = 0;
      (void)tovrel::testing::eventually([&] {
        seen = shown();
        count = static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), is_cut));
        return count == 2;
      }, 60s, 300ms);
      EXPECT_EQ(count, 2u) << names_of(seen);
      EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& r) { return r.name == "Show Whole Command"; }));
    }
    const bool masked = c.argv.back().find(kSecret) != std::string::npos;
    const auto notes =
        std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.name == kCarriesSecret; });
    EXPECT_EQ(notes, masked ? 2 : 0) << names_of(seen);
    EXPECT_EQ(names_of(seen).find(kSecret), std::string::npos) << "the secret shows in clear";

    ASSERT_NO_FATAL_FAILURE(allow());
    const auto reply = mcp.answer(60s);
    ASSERT_EQ(reply["result"]["isError"], false) << reply.dump() << "\n" << mcp.error_output();
    EXPECT_EQ(read_file(cwd / "FILE"), "HIDDEN\n") << "what was shown is not what ran";
    EXPECT_TRUE(tovrel::testing::eventually([&] { return XvfbWindow::app_windows().size() == 1; }, 10s))
        << "the prompt stayed for a run that ended";
  }

  // An argument of 100 KiB: the agent's side refuses the request, and nobody is asked.
  const fs::path cwd = work_.path() / "huge";
  fs::create_directories(cwd);
  (void)mcp.ask_command(call, item_, cwd, {"sh", "-c", std::string(100 * 1024, ' ') + "; echo HIDDEN>FILE"});
  const auto refused = mcp.answer(30s);
  EXPECT_EQ(refused["error"]["message"], "The MCP request is too large.") << refused.dump();
  EXPECT_NE(mcp.end(), 0);
  EXPECT_FALSE(fs::exists(cwd / "FILE"));
  EXPECT_EQ(XvfbWindow::app_windows().size(), 1u) << "a prompt opened for a request that was refused";
  window_.close_window();
}

}  // namespace
