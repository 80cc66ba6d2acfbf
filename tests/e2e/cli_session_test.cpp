// The installed `tovrel` command line at a terminal against a running app: a login the
// owner confirms in the window, a credential added with its secret typed at the terminal,
// shown without that secret, and the session ended. The app is the headless window, run
// frame by frame on this thread while the command line waits for its answer.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/terminal.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using testing::DesktopHarness;
using testing::PseudoTerminal;

const std::filesystem::path kAppTovrel = std::filesystem::path(TOVREL_APP_MACOS_DIR) / "tovrel";
using testing::kHarnessPassphrase;
// The test searches whole terminal screens for this text, so it must stay distinct from any name,
// label or field the commands print.
constexpr std::string_view kTypedSecret = "ghp_typedAtTheTerminal0123456789";

// The app advances only when `frame()` is called here, so a wait for something the app must answer
// has to keep running frames.
class CommandLineSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::open_new_vault(h));
  }

  // The socket and home point the program at this harness rather than at a real user's app. The
  // token is empty until login has stored it, so the first command runs without the variable and
  // later ones carry it.
  PseudoTerminal tovrel(std::vector<std::string> args) {
    testing::TerminalOptions options;
    options.env = {{"TOVREL_OWNER_SOCKET", (h.data_dir() / "owner.sock").string()}, {"HOME", h.home().string()}};
    if (!token.empty()) options.env.emplace_back("TOVREL_SESSION", token);
    return PseudoTerminal::start(kAppTovrel, args, options);
  }

  // Runs the app's frames until the terminal shows `text`.
  bool shows(PseudoTerminal& terminal, std::string_view text, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // A short wait per turn, because a long one would hold back the frame that produces the
      // awaited text.
      if (terminal.expect(text, 20ms)) return true;
      h.frame();
    }
    return false;
  }

  bool check_opens(std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !h.app().owner_dialog()) {
      h.frame();
      std::this_thread::sleep_for(5ms);
    }
    // Asked again after the loop, so a dialog opened by the last frame before the deadline still
    // counts.
    return h.app().owner_dialog() != nullptr;
  }

  DesktopHarness h;
  std::string token;
};

TEST_F(CommandLineSession, LoginAddShowAndLogoutThroughTheInstalledCommandLine) {
  {
    auto login = tovrel({"login"});
    ASSERT_TRUE(check_opens()) << login.screen() << login.err();
    EXPECT_EQ(h.app().owner_dialog()->behind, desktop::owner_check::Behind::CommandLine);
    ASSERT_TRUE(testing::confirm_owner_check(h, kHarnessPassphrase));
    ASSERT_TRUE(shows(login, "export TOVREL_SESSION='")) << login.screen();
    ASSERT_TRUE(shows(login, "'"));
    EXPECT_EQ(login.wait(), 0) << login.err();
    const std::string& screen = login.screen();
    const auto start = screen.find("export TOVREL_SESSION='") + std::string_view("export TOVREL_SESSION='").size();
    // Takes what lies between the quotes: in "export TOVREL_SESSION='tovrel_cli_ab'" start is 23
    // and the closing quote is at 36, which gives 13 characters. Kept in the fixture, it signs in
    // the commands below.
    token = screen.substr(start, screen.find('\'', start) - start);
    EXPECT_TRUE(token.starts_with("tovrel_cli_")) << screen;
    EXPECT_NE(login.err().find("The command-line session started."), std::string::npos) << login.err();
  }
  {
    auto add = tovrel({"item_add", "--name", "Deploy key", "--kind", "api_key", "--service", "github",
                       "--secret-prompt"});
    // No frame runs during this wait, so the prompt has to appear before the command needs an
    // answer from the app.
    ASSERT_TRUE(add.expect("Secret value: ")) << add.screen();
    add.type(std::string(kTypedSecret) + "\n");
    ASSERT_TRUE(shows(add, "\"Deploy key\" is added.")) << add.screen() << add.err();
    EXPECT_EQ(add.wait(), 0);
    EXPECT_EQ(add.screen().find(kTypedSecret), std::string::npos);  // the terminal never echoed it
  }
  {
    auto show = tovrel({"item_show", "--item", "Deploy key", "--json"});
    ASSERT_TRUE(shows(show, "\"secret_fields\"")) << show.screen() << show.err();
    EXPECT_EQ(show.wait(), 0);
    EXPECT_NE(show.screen().find("\"token\""), std::string::npos) << show.screen();
    EXPECT_NE(show.screen().find("\"service\": \"github\""), std::string::npos) << show.screen();
    EXPECT_EQ(show.screen().find(kTypedSecret), std::string::npos) << show.screen();
  }
  {
    // Reads the vault directly, past the command line, to show that the typed line was stored
    // whole and without its newline. The guard ends with this block, before frames run again.
    auto guard = h.app().owner.session.unlocked();
    auto items = (*guard)->search("Deploy key");
    ASSERT_TRUE(items && items->size() == 1u);
    EXPECT_EQ((*guard)->reveal(items->front().id, "token")->view(), kTypedSecret);
  }
  {
    // An agent's token is shown this once, alone on standard output.
    auto agent = tovrel({"agent_add", "--name", "ci"});
    // `shows` looks at the terminal's screen, while this notice comes on standard error, so the
    // loop polls `err()` itself.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && agent.err().find("is registered") == std::string::npos) {
      h.frame();
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    auto agents = h.app().owner.session.agents();
    ASSERT_TRUE(agents && agents->size() == 1u);
    EXPECT_GT(agent.screen().size(), 16u) << agent.screen();
    EXPECT_EQ(agent.screen().find("registered"), std::string::npos);
  }
  {
    auto logout = tovrel({"logout"});
    ASSERT_TRUE(shows(logout, "The command-line session ended.")) << logout.screen() << logout.err();
    EXPECT_EQ(logout.wait(), 0);
  }
  {
    // The fixture still holds the token, so this command presents the ended session's token and is
    // refused for that, not for lack of one.
    auto after = tovrel({"item_show", "--item", "Deploy key"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Stays -1 if the refusal never appears, so a timeout fails the check below. The blocking
    // `wait` is reached only once the message is there.
    int status = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      h.frame();
      if (after.err().find("Start a session first") != std::string::npos) {
        status = after.wait();
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(status, 1) << after.err();
  }
}

}  // namespace
}  // namespace tovrel
