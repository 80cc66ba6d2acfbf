// The credentials overview through the real window on a temporary HOME: the next steps it
// offers for a vault that came to this computer through sync, and what their buttons do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/desktop_app/bouncer_fixture.hpp"
#include "desktop/ui/agent_onboarding/next_steps.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;

// The panel depends on one piece of UI state, sync_vault_hint. It holds a vault's path rather than
// a flag, so it can match the open vault or name another one. SetUp plants it, and the tests
// follow it through marked().
class NextStepsTest : public bouncer_testing::BouncerPages {
 protected:
  // The vault must be open before mark() runs, because the marker is a copy of the open vault's
  // path.
  void SetUp() override {
    open_vault();
    h.app().place() = CredentialList{};
    mark();
  }
  // What the sync screens hand over once a vault was adopted or opened there.
  void mark() { h.app().ui_state().sync_vault_hint = h.app().open_vault_path(); }
  // The cast is needed because the UI state is reached through non-const accessors; the method
  // itself just reads whether a path is stored.
  bool marked() const { return const_cast<NextStepsTest*>(this)->h.app().ui_state().sync_vault_hint.has_value(); }
};

TEST_F(NextStepsTest, TheSentenceCountsOnlyActiveCredentialsAndALockedVaultHidesThePanel) {
  const auto one = login("Stripe");
  // Two archived logins beside the active one make a wrong count visible: with them the sentence
  // would say 3 and use the plural.
  ASSERT_TRUE(h.app().session().archive(login("Old")));
  ASSERT_TRUE(h.app().session().archive(login("Older")));
  h.ui_frames(2);
  EXPECT_TRUE(h.find("The vault is open. 1 active credential is available on this computer."));
  EXPECT_TRUE(h.find("Agents stay on this computer. Connect them here before an agent can use a credential."));
  EXPECT_TRUE(h.find("No credential selected"));  // the empty state still follows

  // With the last active login archived the count is zero, which takes the plural form.
  ASSERT_TRUE(h.app().session().archive(one));
  h.ui_frames(2);
  EXPECT_TRUE(h.find("The vault is open. 0 active credentials are available on this computer."));

  // Locking has to hide the panel but keep the marker, so that unlocking the same vault brings the
  // sentence back without a new mark().
  h.app().lock_vault();
  h.ui_frames(2);
  EXPECT_FALSE(h.find("Use this vault on this computer"));
  EXPECT_FALSE(h.find("The vault is open. 0 active credentials are available on this computer."));
  ASSERT_TRUE(h.app().session().unlock_checked(bouncer_testing::kPassphrase, false, 0, 2));
  h.ui_frames(2);
  EXPECT_TRUE(h.find("The vault is open. 0 active credentials are available on this computer."));  // the marker stayed
}

TEST_F(NextStepsTest, TheCommandLineStepsOpenAndCloseAndStayOpenAcrossPlaces) {
  h.ui_frames(2);
  EXPECT_FALSE(h.find("CLI tools installed, To check"));
  ASSERT_TRUE(h.press("CLI"));
  h.ui_frames(2);
  EXPECT_TRUE(h.app().ui_state().is_expanded(ui::agents::kNextStepCli));
  EXPECT_TRUE(h.find("CLI tools installed, To check"));
  EXPECT_TRUE(h.find("Check in Settings > Agents > Command line"));
  EXPECT_TRUE(h.find("Vault unlocked, Checked"));
  EXPECT_FALSE(h.find("Unlock the vault"));
  EXPECT_TRUE(h.find("CLI connected, To check"));
  // The expected text follows cli.server, so the test holds whether or not the fixture has that
  // server running.
  EXPECT_TRUE(h.find(h.app().cli.server ? "App available to CLI, Checked" : "App available to CLI, To check"));
  // Nothing here sees a request succeed: the hint always shows.
  EXPECT_TRUE(h.find("First successful request, To check"));
  EXPECT_TRUE(h.find("Check the result of a test request and its entry in Decisions"));
  EXPECT_TRUE(h.find("Install CLI tools"));

  // Whether the steps are open is kept in the UI state, not in the page, so a visit to another
  // place must not close them.
  h.app().place() = Agents{};
  h.ui_frames(2);
  h.app().place() = CredentialList{};
  h.ui_frames(2);
  EXPECT_TRUE(h.find("First successful request, To check"));

  // The same button closes the steps again; the panel and its marker must survive that.
  ASSERT_TRUE(h.press("CLI"));
  h.ui_frames(2);
  EXPECT_FALSE(h.find("First successful request, To check"));
  EXPECT_TRUE(h.find("Use this vault on this computer") || h.find("Skip"));  // the panel itself stays
  EXPECT_TRUE(marked());
}

TEST_F(NextStepsTest, InstallingTheToolsLinksThemAndTheCheckTurns) {
  testing::TempDir app_dir;
  // Small executable scripts stand for the tools, one for each name in kTools, so that the install
  // has files to link to.
  for (auto tool : ui::cli_tools::kTools) {
    std::ofstream(app_dir / std::string(tool)) << "#!/bin/sh\n";
    fs::permissions(app_dir / std::string(tool), fs::perms::owner_all);
  }
  const_cast<DesktopDeps&>(h.app().deps()).program_path = app_dir / "tovrel";
  h.ui_frames(2);
  ASSERT_TRUE(h.press("CLI"));
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Install CLI tools"));
  h.ui_frames(2);
  EXPECT_EQ(h.app().status_text,
            "CLI tools are installed in ~/.local/bin. Run the Terminal commands to check the connection.");
  EXPECT_TRUE(fs::is_symlink(h.home() / ".local" / "bin" / "tovrel-mcp"));
  EXPECT_TRUE(h.find("CLI tools installed, Checked"));

  // A file of the owner's own in the way: the install says why, as an error.
  fs::remove(h.home() / ".local" / "bin" / "tovrel-hook");
  // The link has to be removed before this write: opening it for writing would follow it into
  // app_dir, change the script there and leave a link instead of the owner's own file.
  std::ofstream(h.home() / ".local" / "bin" / "tovrel-hook") << "mine";
  // The counter is taken before the second press, so that a higher value proves a new message was
  // set and the old one was not simply read again.
  const auto counter = h.app().status().counter;
  h.clocks().advance(std::chrono::seconds(10));  // the success toast has gone
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Install CLI tools"));
  h.ui_frames(2);
  EXPECT_GT(h.app().status().counter, counter);
  EXPECT_EQ(h.app().status_tone, Tone::Error) << h.app().status_text;
  EXPECT_NE(h.app().status_text.find("already exists. No commands were replaced."), std::string::npos);
}

TEST_F(NextStepsTest, AHostButtonConnectsThatAgentAndHidesThePanel) {
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Claude Code"));
  h.ui_frames(1);
  EXPECT_FALSE(marked());
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  // get returns null when the dialog holds another kind of request, so the pointer is asserted
  // before it is read.
  const auto* connect = h.app().owner_dialog()->request.get<owner_check::req::ConnectAgent>();
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->agent_name, "Claude Code");
  EXPECT_TRUE(std::holds_alternative<Agents>(h.app().place()));
  EXPECT_EQ(h.app().onboarding_.pending_host, ui::agent_onboarding::ConnectHost::ClaudeCode);
  h.app().close_owner_check();

  // Once more from a fresh marker: the closed check left no agent, so this is a first
  // connect again.
  h.app().place() = CredentialList{};
  mark();
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Claude Code"));
  h.ui_frames(1);
  // Closing the check must not have made an agent; the empty list is why the request below is
  // marked as first.
  EXPECT_EQ(h.app().session().agents()->size(), 0u);
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  const auto* again = h.app().owner_dialog()->request.get<owner_check::req::ConnectAgent>();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->first);
  h.app().close_owner_check();
}

TEST_F(NextStepsTest, SkipHidesThePanelAndAnotherVaultDropsTheMarker) {
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Skip"));
  h.ui_frames(2);
  EXPECT_FALSE(marked());
  EXPECT_FALSE(h.find("Agents stay on this computer. Connect them here before an agent can use a credential."));

  // A path that differs from the open vault's is dropped by drawing frames alone, without a press
  // on Skip.
  h.app().ui_state().sync_vault_hint = (h.home() / "another.db").string();
  h.ui_frames(2);
  EXPECT_FALSE(marked());
}

}  // namespace
}  // namespace tovrel::desktop
