// The sidebar driven headless through the real app on a vault in a temporary HOME: each
// folder row's menu, opened with a secondary click, opens the folder sheets for that
// folder, folder rows count their subtree, and the shared vault rows navigate to their place
// in both forms.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include <imgui.h>

#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"
#include "vault/testing/items_fixture.hpp"

namespace tovrel::desktop {
namespace {

using ui::kit::InputEvent;

struct SidebarWindow : ::testing::Test {
  testing::DesktopHarness h;

  void SetUp() override {
    ASSERT_TRUE(testing::open_new_vault(h, "Personal"));
    h.ui_frames(2);
  }

  std::string make_folder(std::optional<std::string> parent, std::string_view name) {
    auto made = h.app().session().with_vault([&](vault::Vault& v) { return v.create_folder(parent, name); });
    EXPECT_TRUE(made && *made);
    h.ui_frames(2);
    return made && *made ? (*made)->uuid : std::string();
  }

  // The entry `label` of the folder row's open menu; the menu bar's item of that name is
  // another widget.
  const ui::kit::AccessNode* row_menu_entry(std::string_view label) const {
    for (const auto& n : ui::kit::access_list())
      if (n.label == label && n.role != ui::kit::Role::MenuItem) return &n;
    return nullptr;
  }

  // A secondary click in the middle of the widget labelled `label`, press and release in
  // frames of their own.
  void secondary_click(std::string_view label) {
    const auto* node = h.find(label);
    ASSERT_TRUE(node) << label;
    const ImVec2 at = node->rect.GetCenter();
    h.events().push(InputEvent::pointer_move(at.x, at.y));
    h.ui_frame();
    h.events().push(InputEvent::pointer_button(1, true, at.x, at.y));
    h.ui_frame();
    h.events().push(InputEvent::pointer_button(1, false, at.x, at.y));
    h.ui_frames(2);
  }
};

TEST_F(SidebarWindow, EachEntryOfAFoldersMenuOpensItsSheetForThatFolder) {
  make_folder(std::nullopt, "Personal stuff");
  const std::string work = make_folder(std::nullopt, "Work");
  const std::pair<std::string_view, ui::Sheet> entries[] = {
      {"New Folder\u2026", ui::sheets::NewFolder{work}},
      {"Rename\u2026", ui::sheets::RenameFolder{work}},
      {"Move Folder\u2026", ui::sheets::MoveFolder{work}},
      {"Delete\u2026", ui::sheets::DeleteFolder{work}},
  };
  for (const auto& [entry, sheet] : entries) {
    SCOPED_TRACE(entry);
    ASSERT_FALSE(row_menu_entry(entry));  // closed until asked for
    ASSERT_NO_FATAL_FAILURE(secondary_click("Work, 0"));
    const auto* shown = row_menu_entry(entry);
    ASSERT_TRUE(shown);
    ui::kit::press(shown->id);
    h.ui_frames(2);
    ASSERT_TRUE(h.app().ui_state().sheet);
    EXPECT_EQ(*h.app().ui_state().sheet, sheet);
    EXPECT_FALSE(row_menu_entry(entry));  // the menu closed with the click
    h.app().ui_state().sheet.reset();
    h.ui_frames(2);
  }
}

// Folder rows count the credentials of their whole subtree that are not archived; a move
// shows in the next frame.
TEST_F(SidebarWindow, FolderRowsCountTheirSubtreeWithoutArchivedCredentials) {
  const std::string work = make_folder(std::nullopt, "Work");
  const std::string clients = make_folder(work, "Clients");
  const std::string home = make_folder(std::nullopt, "Home");
  h.app().ui_state().open_folders.insert(work);
  std::vector<std::int64_t> ids;
  auto add = [&](std::optional<std::string> folder, bool archived) {
    auto added = h.app().session().with_vault([&](vault::Vault& v) -> vault::Result<std::int64_t> {
      vault::ItemDraft d;
      d.title = fmt::format("Credential {}", ids.size());
      d.kind = vault::CredentialKind::Login;
      d.fields.push_back(vault::testing::field("username", fmt::format("user{}@example.com", ids.size()), false));
      d.fields.push_back(vault::testing::field("password", "pw"));
      auto made = v.add_in_folder(std::move(d), folder);
      if (!made) return std::unexpected(made.error());
      if (archived) {
        if (auto ok = v.set_archived(made->id, true); !ok) return std::unexpected(ok.error());
      }
      return made->id;
    });
    ASSERT_TRUE(added);
    ASSERT_TRUE(*added) << added->error().text();
    ids.push_back(**added);
  };
  add(work, false);
  add(work, false);
  add(clients, false);
  add(clients, true);
  add(std::nullopt, false);
  h.ui_frames(2);
  EXPECT_TRUE(h.find("Work, 3"));
  EXPECT_TRUE(h.find("Clients, 1"));
  EXPECT_TRUE(h.find("Home, 0"));

  auto move = [&](std::int64_t id, const std::string& to) {
    auto moved = h.app().session().with_vault([&](vault::Vault& v) { return v.move_items_to_folder(std::span(&id, 1), to); });
    ASSERT_TRUE(moved && *moved);
    h.ui_frame();
  };
  move(ids[0], clients);
  EXPECT_TRUE(h.find("Work, 3"));
  EXPECT_TRUE(h.find("Clients, 2"));
  move(ids[4], home);
  EXPECT_TRUE(h.find("Work, 3"));
  EXPECT_TRUE(h.find("Home, 1"));
}

// The rows are kept between frames; each change made between two frames shows in the next.
TEST_F(SidebarWindow, FolderCountsFollowEveryChangeOnTheNextFrame) {
  const std::string work = make_folder(std::nullopt, "Work");
  const std::string home = make_folder(std::nullopt, "Home");
  auto& session = h.app().session();
  const auto id = session.with_vault([&](vault::Vault& v) {
    vault::ItemDraft d;
    d.title = "Mail";
    d.kind = vault::CredentialKind::Login;
    d.fields.push_back(vault::testing::field("username", "me", false));
    d.fields.push_back(vault::testing::field("password", "pw"));
    return v.add_in_folder(std::move(d), work)->id;
  });
  ASSERT_TRUE(id);
  const std::int64_t ids[] = {*id};
  const struct {
    std::string_view step;
    std::function<void()> change;
    std::string_view work, home;
  } steps[] = {
      {"added", [] {}, "Work, 1", "Home, 0"},
      {"moved", [&] { ASSERT_TRUE(session.move_items_to_folder(ids, home)); }, "Work, 0", "Home, 1"},
      {"archived", [&] { ASSERT_TRUE(session.archive(*id)); }, "Work, 0", "Home, 0"},
      {"renamed",
       [&] {
         auto renamed = session.with_vault([&](vault::Vault& v) { return v.rename_folder(home, "House"); });
         ASSERT_TRUE(renamed && *renamed);
       },
       "Work, 0", "House, 0"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    s.change();
    h.ui_frame();
    EXPECT_TRUE(h.find(s.work));
    EXPECT_TRUE(h.find(s.home));
  }
}

TEST_F(SidebarWindow, SharedVaultRowsNavigateToTheirPlaceInTheSidebarAndTheRail) {
  h.app().ui_state().shared_vaults = {{"team-1", "Platform team", 0xFF3B30FF}, {"team-2", "Design", 0x34C759FF}};
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Design"));
  h.ui_frames(2);
  EXPECT_EQ(h.app().place(), Place{SharedVaultPlace{"team-2"}});
  const auto* row = h.find("Design");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->selected);

  // The rail lists them too, between all credentials and the bouncer pages.
  h.app().ui_state().sidebar_hidden = true;
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Platform team"));
  h.ui_frames(2);
  EXPECT_EQ(h.app().place(), Place{SharedVaultPlace{"team-1"}});
}

// The vault switcher offers a vault of Tovrel Connect while the window's app has sync; the
// pick leaves the vault for the screen that opens one from another computer, on its Connect source.
TEST_F(SidebarWindow, TheVaultSwitcherOpensAVaultOfTovrelConnectWhileSyncIsAvailable) {
  constexpr std::string_view kPick = "Use a vault from Tovrel Connect\u2026";
  DesktopApp& app = h.app();
  const std::string kHeader =
      fmt::format("Vault {}, {}", app.current_vault_name().value_or("Vault"), app.vault_sync_word().first);
  EXPECT_TRUE(app.sync_available()) << "the window's app has sync";
  app.stop_sync();
  h.ui_frames(2);
  ASSERT_TRUE(h.press(kHeader));
  h.ui_frames(2);
  EXPECT_TRUE(h.find("New vault\u2026")) << "the switcher is open";
  EXPECT_FALSE(h.find(kPick)) << "without sync there is nothing to take a vault from";
  h.events().tap(ui::kit::Key::Escape);
  h.ui_frames(2);

  app.start_sync(h.shared_ctx());
  h.ui_frames(2);
  ASSERT_TRUE(h.press(kHeader));
  h.ui_frames(2);
  ASSERT_TRUE(h.press(kPick));
  h.ui_frames(3);
  EXPECT_TRUE(app.session().is_locked()) << "the vault was left";
  EXPECT_EQ(app.sync_ui().open_source, ui::sync::OpenSource::Connect);
  EXPECT_EQ(app.start().start_page, 4) << "the screen that opens a vault from another computer";
  EXPECT_TRUE(h.find("Tovrel Connect")) << "the source choice shows Tovrel Connect";
}

// The switcher's header sits at the sidebar's foot: its menu opens where the window has room.
TEST_F(SidebarWindow, TheVaultSwitchersMenuLiesInsideTheWindow) {
  DesktopApp& app = h.app();
  const std::string header =
      fmt::format("Vault {}, {}", app.current_vault_name().value_or("Vault"), app.vault_sync_word().first);
  ASSERT_TRUE(h.press(header));
  h.ui_frames(2);
  const float bottom = ImGui::GetMainViewport()->WorkPos.y + ImGui::GetMainViewport()->WorkSize.y;
  for (const std::string entry : {"New vault\u2026", "Open vault file\u2026"}) {
    const auto* node = h.find(entry);
    ASSERT_TRUE(node) << entry;
    EXPECT_GE(node->rect.Min.y, 0.0f) << entry;
    EXPECT_LE(node->rect.Max.y, bottom) << entry;
  }
}

}  // namespace
}  // namespace tovrel::desktop
