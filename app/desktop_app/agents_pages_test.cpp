// The Agents place through the real window on a temporary HOME: the list and an agent's
// page, and the credential choice and revoke sheets saving into the real vault.
#include <gtest/gtest.h>

#include "app/desktop_app/bouncer_fixture.hpp"
#include "desktop/ui/agents_page/agents.hpp"
#include "desktop/ui/kit/access_texts.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/window_texts.hpp"
#include "vault/agent_records/exceptions.hpp"

namespace tovrel::desktop {
namespace {

using ui::bouncer::AgentRef;
using vault::exceptions::ExceptionKind;

class AgentsPagesTest : public bouncer_testing::BouncerPages {
 protected:
  void SetUp() override {
    open_vault();
    claude = agent("claude");
    stripe = login("Stripe");
    github = login("GitHub");
    aws = login("AWS");
  }
  void list(std::int64_t item) {
    h.app().session().with_vault([&](vault::Vault& v) { ASSERT_TRUE(v.add_agent_exception(claude, item, ExceptionKind::Only)); });
  }
  std::set<std::uint64_t> visible() {
    std::set<std::uint64_t> out;
    h.app().session().with_vault([&](vault::Vault& v) {
      auto seen = v.visible_items_for_agent(claude);
      ASSERT_TRUE(seen);
      if (*seen) out = **seen;
    });
    return out;
  }
  ui::agents::Choosing& choosing() { return *h.app().ui_state().agents.choosing; }
  // Agents › "Connect an Agent…" › "Connect Claude Code", as a hand clicks them: the owner
  // check opens.
  void connect_claude_code() {
    h.app().place() = Agents{};
    h.ui_frames(2);
    ASSERT_TRUE(h.click("Connect an Agent\u2026"));
    h.ui_frames(2);
    ASSERT_TRUE(h.click("Connect Claude Code"));
    h.ui_frames(3);
    ASSERT_NE(h.app().owner_dialog(), nullptr);
  }
  void open_choose() {
    h.app().place() = Agents{};
    ui::agents::open_choose(h.app(), claude);
    h.ui_frames(2);
  }

  std::int64_t claude = 0, stripe = 0, github = 0, aws = 0;
};

TEST_F(AgentsPagesTest, TheListOpensAnAgentsPageAndItsNoteEditorSaves) {
  h.app().place() = Agents{};
  h.ui_frames(2);
  ASSERT_TRUE(h.find("claude, —, —, 0, —"));
  ASSERT_TRUE(h.press("claude, —, —, 0, —"));
  h.ui_frames(2);
  EXPECT_EQ(h.app().ui_state().agents.page.selected, AgentRef::local(claude));
  // A new agent sees nothing yet: the page offers to choose, and "Can see" is left out.
  EXPECT_TRUE(h.find("Choose Credentials…"));
  EXPECT_FALSE(h.find("All credential names, never values"));
  EXPECT_TRUE(h.find("Disconnect claude…"));
  h.app().ui_state().agents.page.editing_note = true;
  h.app().ui_state().agents.page.note_agent = claude;
  h.ui_frames(2);
  h.app().ui_state().agents.note_buffer->second = "CI agent";
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Save Note"));
  h.ui_frames(2);
  EXPECT_EQ(h.app().status_text, "The note is saved.");
  h.app().session().with_vault([&](vault::Vault& v) { EXPECT_EQ(v.agent_note(claude).value(), "CI agent"); });
  ASSERT_TRUE(h.press("Agents"));  // the back link
  h.ui_frames(2);
  EXPECT_FALSE(h.app().ui_state().agents.page.selected);
}

TEST_F(AgentsPagesTest, TheToolbarCountsOneAgentInTheSingular) {
  testing::WindowTexts texts;
  h.app().place() = Agents{};
  h.ui_frames(3);
  EXPECT_TRUE(texts.shows("1 agent"));
  EXPECT_FALSE(texts.shows("1 agents"));
}

TEST_F(AgentsPagesTest, RevokedAgentsWaitUnderACollapsedDisclosureAndAreNotCounted) {
  ASSERT_TRUE(h.app().session().revoke_agent(claude));
  (void)agent("codex");
  (void)agent("cursor");
  h.app().place() = Agents{};
  h.ui_frames(2);
  EXPECT_TRUE(h.find("Disconnected (1)"));
  EXPECT_FALSE(h.find("claude, —, —, 0, —"));  // collapsed
  EXPECT_TRUE(h.find("codex, —, —, 0, —"));
  ASSERT_TRUE(h.press("Disconnected (1)"));
  h.ui_frames(2);
  EXPECT_TRUE(h.find("claude, —, —, 0, —"));
  EXPECT_TRUE(h.app().ui_state().agents.page.open_disconnected.contains(ui::bouncer::THIS_MAC));
}

TEST_F(AgentsPagesTest, SwitchingOnAndOffAgainChangesNothing) {
  list(stripe);
  open_choose();
  ASSERT_TRUE(h.find("Choose What claude Can See") || h.find("Save"));
  choosing().chosen.insert(static_cast<std::uint64_t>(github));
  choosing().chosen.erase(static_cast<std::uint64_t>(github));
  ASSERT_TRUE(h.press("Save"));
  h.ui_frames(2);
  EXPECT_EQ(h.app().status_text, "Nothing changed.");
  EXPECT_FALSE(h.app().ui_state().sheet);
  EXPECT_EQ(visible(), (std::set<std::uint64_t>{static_cast<std::uint64_t>(stripe)}));
}

TEST_F(AgentsPagesTest, RemovalsSaveAtOnceAndAdditionsWaitForTheOwnerCheck) {
  list(stripe);
  list(github);
  open_choose();
  choosing().chosen = {static_cast<std::uint64_t>(aws)};
  ASSERT_TRUE(h.press("Save"));
  h.ui_frames(2);
  EXPECT_TRUE(visible().empty() || visible() == std::set<std::uint64_t>{});  // both removed at once
  ASSERT_TRUE(h.app().owner_dialog());  // the addition asks the owner
  EXPECT_TRUE(h.app().owner_dialog()->request.is<owner_check::req::ChooseCredentials>());
  EXPECT_TRUE(h.app().ui_state().sheet);  // the sheet stays while the check runs
}

TEST_F(AgentsPagesTest, AFailedRemovalLeavesEveryCredentialWhereItWas) {
  list(stripe);
  list(github);
  open_choose();
  // An id the vault refuses after a good one: the save must not leave the first removed.
  constexpr std::uint64_t kRefused = 1ULL << 63;
  choosing().before.insert(kRefused);
  choosing().chosen.clear();
  ASSERT_TRUE(h.press("Save"));
  h.ui_frames(2);
  EXPECT_EQ(h.app().status_tone, Tone::Error);
  EXPECT_EQ(visible().size(), 2U);
  EXPECT_TRUE(h.app().ui_state().sheet);
  EXPECT_FALSE(h.app().owner_dialog());
}

TEST_F(AgentsPagesTest, RemoveAndDisconnectFromTheAgentsPage) {
  list(stripe);
  h.app().session().with_vault([&](vault::Vault& v) { ASSERT_TRUE(v.add_agent_exception(claude, aws, ExceptionKind::Never)); });
  h.app().place() = Agents{};
  ui::agents::open_page(h.app(), AgentRef::local(claude));
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Remove Stripe"));
  h.ui_frames(2);
  EXPECT_EQ(h.app().status_text, "claude no longer sees this credential.");
  EXPECT_TRUE(visible().empty());
  ASSERT_TRUE(h.press("Remove AWS"));  // an exception asks the owner first
  h.ui_frames(2);
  ASSERT_TRUE(h.app().owner_dialog());
  EXPECT_TRUE(h.app().owner_dialog()->request.is<owner_check::req::RemoveException>());
  h.app().close_owner_check();
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Disconnect claude…"));
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Disconnect"));
  h.ui_frames(2);
  EXPECT_EQ(h.app().status_text, "claude is disconnected. Its token does not work.");
  EXPECT_FALSE(h.app().ui_state().sheet);
  auto agents = h.app().session().agents();
  ASSERT_TRUE(agents);
  EXPECT_TRUE(agents->front().revoked);
}

}  // namespace
}  // namespace tovrel::desktop

namespace tovrel::desktop {
namespace {

// The first connect of an agent registers it and asks for its first token: the dialog says
// no old token stops working, and the page says "connected" only once the owner confirmed.
TEST_F(AgentsPagesTest, TheFirstConnectOfAnAgentGivesItsFirstTokenAndIsConnectedOnlyOnceConfirmed) {
  ui::kit::detail::record_texts(true);
  const auto texts_with = [&](std::string_view part) {
    std::vector<std::string> out;
    for (const auto& n : ui::kit::detail::access_list_with_texts()) {
      for (const std::string* t : {&n.label, &n.value, &n.description}) {
        if (t->find(part) != std::string::npos) out.push_back(*t);
      }
    }
    return out;
  };
  ASSERT_NO_FATAL_FAILURE(connect_claude_code());
  const auto* connect = h.app().owner_dialog()->request.get<owner_check::req::ConnectAgent>();
  ASSERT_TRUE(connect);
  EXPECT_EQ(h.app().owner_dialog()->request.describe().rfind("Give Claude Code its first token.", 0), 0u)
      << h.app().owner_dialog()->request.describe();
  EXPECT_TRUE(texts_with("old token").empty()) << texts_with("old token").front();
  EXPECT_TRUE(texts_with("About Claude Code").empty()) << "an agent exists before the owner confirmed";
  EXPECT_TRUE(texts_with("connected").empty()) << "before the owner confirmed: " << texts_with("connected").front();
  ASSERT_TRUE(testing::confirm_owner_check(h, bouncer_testing::kPassphrase)) << h.app().status_text;
  h.ui_frames(3);
  // Neither the status nor the fresh-token sheet speaks of an old token either.
  EXPECT_EQ(h.app().status_text.find("old token"), std::string::npos) << h.app().status_text;
  EXPECT_TRUE(texts_with("old token").empty()) << texts_with("old token").front();
  h.app().ui_state().sheet.reset();  // the fresh-token sheet takes over; the page stays behind it
  h.ui_frames(3);
  EXPECT_FALSE(texts_with("This computer \u00b7 connected").empty()) << "after the owner confirmed";
  ui::kit::detail::record_texts(false);
}

// Cancelling the owner check of a first connect changes nothing: no agent, and the next try
// is a first connect again, not a new token that would end an old one.
TEST_F(AgentsPagesTest, ACancelledConnectLeavesNoAgentAndTheNextTryIsAFirstConnectAgain) {
  const auto agents = [&] {
    std::vector<std::string> names;
    h.app().session().with_vault([&](vault::Vault& v) {
      auto all = v.list_agents();
      ASSERT_TRUE(all);
      for (const auto& a : *all) names.push_back(a.name);
    });
    return names;
  };
  const auto before = agents();
  ASSERT_NO_FATAL_FAILURE(connect_claude_code());
  h.events().tap(ui::kit::Key::Escape);  // Cancel of the owner check, which lies over the sheet
  h.ui_frames(2);
  ASSERT_EQ(h.app().owner_dialog(), nullptr);
  if (h.find("Cancel")) {
    ASSERT_TRUE(h.click("Cancel"));  // the sheet's own Cancel
  }
  h.ui_frames(2);
  EXPECT_EQ(agents(), before) << "the cancelled check left an agent behind";

  h.app().ui_state().sheet.reset();
  ASSERT_NO_FATAL_FAILURE(connect_claude_code());
  EXPECT_EQ(h.app().owner_dialog()->request.describe().rfind("Give Claude Code its first token.", 0), 0u)
      << h.app().owner_dialog()->request.describe();
  h.events().tap(ui::kit::Key::Escape);
  h.ui_frames(2);
  ASSERT_EQ(h.app().owner_dialog(), nullptr);

  // The Other row names no agent: choosing it asks for the name first and makes nothing.
  h.app().ui_state().sheet.reset();
  h.ui_frames(2);
  ASSERT_TRUE(h.click("Connect an Agent\u2026"));
  h.ui_frames(2);
  ASSERT_TRUE(h.click("Other, Token and command line, also remote"));
  h.ui_frames(3);
  EXPECT_EQ(h.app().owner_dialog(), nullptr) << "the Other row started a connect before the agent was named";
  EXPECT_EQ(agents(), before);
}

TEST(FreshTokenSheet, CopiesThroughTheCodeClipboardAndDoneWipesTheToken) {
  auto helper = std::make_shared<testing::FakeHelper>();
  DesktopDeps deps;
  deps.locate_helper = [helper] { return helper; };
  testing::DesktopHarness h(std::move(deps));
  ASSERT_TRUE(h.app().session().create_file((h.home() / "v.db").string(), bouncer_testing::kPassphrase));
  ASSERT_TRUE(h.app().session().unlock_checked(bouncer_testing::kPassphrase, false, 0, 2));
  // A name that names no host: the token and its configuration show at once.
  h.app().fresh_token() = owner_check::FreshToken{"ci bot", SecretText("tvr_agent_secret123"), true};
  h.ui_frames(2);
  EXPECT_TRUE(h.find("The old token does not work. Save the new settings for your host."));
  // The token is never an accessible text of its own.
  for (const auto& n : ui::kit::access_list()) EXPECT_EQ(n.label.find("secret123"), std::string::npos) << n.label;
  ASSERT_TRUE(h.press("Copy Token"));
  h.ui_frames(2);
  {
    std::lock_guard lock(helper->mutex);
    EXPECT_EQ(helper->clipboard, "tvr_agent_secret123");  // written by the helper, concealed
  }
  EXPECT_TRUE(h.app().flows.clipboard.pending());  // and taken back later
  ASSERT_TRUE(h.press("Copy Configuration"));
  h.ui_frames(2);
  {
    std::lock_guard lock(helper->mutex);
    EXPECT_NE(helper->clipboard.find("\"TOVREL_AGENT_TOKEN\": \"tvr_agent_secret123\""), std::string::npos);
  }
  ASSERT_TRUE(h.press("Done"));
  h.ui_frames(2);
  EXPECT_FALSE(h.app().fresh_token());
  EXPECT_TRUE(std::holds_alternative<Agents>(h.app().place()));
  EXPECT_EQ(h.app().status_text, "The agent is connected. The bouncer decides each use; a question shows in Decisions.");
}

}  // namespace
}  // namespace tovrel::desktop
