// The vault pickers and the welcome page's list of vaults clicked as a hand clicks them: the
// pointer moves to the widget, goes down for a few frames and comes up. Every click must
// land, and nothing the hand is on may move between its press and its release.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/desktop_app/vault_registry.hpp"
#include "tests/support/window_texts.hpp"
#include "vault/vault.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "tests/support/desktop_harness.hpp"

namespace tovrel::desktop {
namespace {

using ui::kit::InputEvent;
using ui::kit::Role;

constexpr std::string_view kPickerPassphrase = "correct horse battery staple";

const ui::kit::AccessNode* shown_as(std::string_view label, Role role) {
  for (const auto& n : ui::kit::access_list()) {
    if (n.label == label && n.role == role) return &n;
  }
  return nullptr;
}

bool same_place(const ImRect& a, const ImRect& b) { return a.Min.x == b.Min.x && a.Min.y == b.Min.y && a.Max.x == b.Max.x && a.Max.y == b.Max.y; }

std::string place_of(const ImRect& r) { return fmt::format("{},{}-{},{}", r.Min.x, r.Min.y, r.Max.x, r.Max.y); }

// Two listed vaults, Work and Home, both locked, the unlock page showing Home.
class VaultPickerClicks : public ::testing::Test {
 protected:
  VaultPickerClicks() : h_(listed()) {}

  static DesktopDeps listed() {
    DesktopDeps deps;
    deps.load_registry = vault_list::load_file_registry;
    return deps;
  }

  void SetUp() override {
    DesktopApp& app = h_.app();
    for (const auto& [file, name] : {std::pair("work.db", "Work"), std::pair("home.db", "Home")}) {
      ASSERT_TRUE(app.session().create_file((h_.home() / file).string(), kPickerPassphrase));
      app.list_open_vault(name);
    }
    app.leave_vault();
    h_.ui_frames(3);
  }

  // A hand's click on the middle of `rect`: the pointer moves there, stays down about 100 ms
  // worth of frames, comes up, and the window draws a few frames more. Every frame of the
  // press the widget named `label` must stand where the press found it.
  void hand_click_holding_still(const ImRect& rect, std::string_view label, Role role) {
    const ImVec2 at = rect.GetCenter();
    h_.events().push(InputEvent::pointer_move(at.x, at.y));
    h_.ui_frame();
    h_.events().push(InputEvent::pointer_button(0, true, at.x, at.y));
    for (int frame = 0; frame < 6; ++frame) {
      h_.ui_frame();
      const auto* still = shown_as(label, role);
      ASSERT_TRUE(still) << label << " went away under the held pointer";
      EXPECT_TRUE(same_place(still->rect, rect))
          << label << " moved from " << place_of(rect) << " to " << place_of(still->rect) << " under the held pointer";
    }
    h_.events().push(InputEvent::pointer_button(0, false, at.x, at.y));
    h_.ui_frames(3);
  }

  // Home unlocked with its passphrase typed into the unlock page, as the owner does.
  void unlock_home() {
    h_.events().type(kPickerPassphrase);
    h_.ui_frame();
    h_.events().tap(ui::kit::Key::Enter);
    for (int frame = 0; frame < 400 && h_.app().session().is_locked(); ++frame) h_.ui_frame();
    ASSERT_FALSE(h_.app().session().is_locked()) << h_.app().status_text;
    h_.ui_frames(3);
  }
  // The sidebar's vault header as the accessibility list names it.
  std::string switcher_label() { return fmt::format("Vault Home, {}", h_.app().vault_sync_word().first); }

  testing::DesktopHarness h_;
};

TEST_F(VaultPickerClicks, EveryHandClickOnTheUnlockPickersFaceAndRowsLands) {
  DesktopApp& app = h_.app();
  std::optional<ImRect> first_face;
  // A switch starts the other vault's checks (Touch ID, its file), which end at their own
  // time: enough rounds for one of them to end while the hand is down.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string from = app.current_vault_name().value_or("?");
    const std::string to = from == "Work" ? "Home" : "Work";
    const auto* face = shown_as(from, Role::ComboBox);
    ASSERT_TRUE(face) << "the picker does not show " << from;
    const ImRect face_at = face->rect;
    if (!first_face) first_face = face_at;
    EXPECT_TRUE(same_place(face_at, *first_face)) << "the picker moved to " << place_of(face_at);
    hand_click_holding_still(face_at, from, Role::ComboBox);
    const auto* row = shown_as(to, Role::SelectableItem);
    ASSERT_TRUE(row) << "the click on the picker's face did not open its list";
    hand_click_holding_still(row->rect, to, Role::SelectableItem);
    ASSERT_EQ(app.current_vault_name(), to) << "the click on the row did not pick it";
    EXPECT_FALSE(shown_as(from, Role::SelectableItem)) << "the list stayed open after the pick";
    EXPECT_TRUE(app.session().is_locked());
  }
}

TEST_F(VaultPickerClicks, EveryHandClickOnTheSidebarSwitcherOpensClosesAndPicks) {
  DesktopApp& app = h_.app();
  ASSERT_NO_FATAL_FAILURE(unlock_home());
  const std::string face_label = switcher_label();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const auto* face = shown_as(face_label, Role::ComboBox);
    ASSERT_TRUE(face) << "no switcher " << face_label;
    const ImRect face_at = face->rect;
    hand_click_holding_still(face_at, face_label, Role::ComboBox);
    ASSERT_TRUE(shown_as("Work", Role::SelectableItem)) << "the click on the header did not open its menu";
    hand_click_holding_still(face_at, face_label, Role::ComboBox);
    ASSERT_FALSE(shown_as("Work", Role::SelectableItem)) << "a second click on the header left its menu open";
  }
  const auto* face = shown_as(face_label, Role::ComboBox);
  ASSERT_TRUE(face);
  hand_click_holding_still(face->rect, face_label, Role::ComboBox);
  const auto* row = shown_as("Work", Role::SelectableItem);
  ASSERT_TRUE(row);
  hand_click_holding_still(row->rect, "Work", Role::SelectableItem);
  EXPECT_EQ(app.current_vault_name(), "Work");
  EXPECT_TRUE(app.session().is_locked());
}

// A short message stays on one line: the card as tall as the one of a single word, and as wide
// as its text needs, well under the width where a long message wraps.
TEST_F(VaultPickerClicks, TheMessageOfAPickedVaultStaysOnOneLine) {
  DesktopApp& app = h_.app();
  app.set_ok("Done.");
  h_.ui_frames(4);
  const ImGuiWindow* toast = ImGui::FindWindowByName("tovrel-toast");
  ASSERT_TRUE(toast);
  const float one_line = toast->Size.y;
  ASSERT_TRUE(h_.click("Home"));
  h_.ui_frames(2);
  ASSERT_TRUE(h_.click("Work"));
  h_.ui_frames(4);
  ASSERT_EQ(app.status_text, "\u201cWork\u201d is open. Unlock it.");
  EXPECT_EQ(toast->Size.y, one_line) << "the message wrapped onto a second line";
  EXPECT_LT(toast->Size.x, 400.0f);
}

TEST_F(VaultPickerClicks, TheLockRowWinsOverAVaultPickedInTheSameFrame) {
  DesktopApp& app = h_.app();
  ASSERT_NO_FATAL_FAILURE(unlock_home());
  const std::string face_label = switcher_label();
  const auto* face = shown_as(face_label, Role::ComboBox);
  ASSERT_TRUE(face);
  hand_click_holding_still(face->rect, face_label, Role::ComboBox);
  ASSERT_TRUE(h_.press("Work"));
  ASSERT_TRUE(h_.press("Lock \u201cHome\u201d   Ctrl+L"));
  h_.ui_frames(2);
  EXPECT_TRUE(app.session().is_locked());
  EXPECT_EQ(app.current_vault_name(), "Home") << "the pick of the lock's frame was dropped";
}

// Work is listed with its file, Home was used last and its file is gone: the window starts on
// the welcome page with both in "Your vaults".
class WelcomeListClicks : public ::testing::Test {
 protected:
  WelcomeListClicks()
      : h_(listed(), [this](const std::filesystem::path& data_dir) {
          work_ = data_dir / "work.db";
          home_ = data_dir / "home.db";
          std::filesystem::create_directories(data_dir);
          std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
          const auto created = vault::Vault::create(work_, kPickerPassphrase);
          ASSERT_TRUE(created);
          auto loaded = vault_list::load_file_registry(data_dir);
          ASSERT_TRUE(loaded.registry);
          ASSERT_TRUE(loaded.registry->add("Work", work_, 100));
          const auto home = loaded.registry->add("Home", home_, 200);
          ASSERT_TRUE(home);
          ASSERT_TRUE(loaded.registry->mark_opened(*home, 300));
          ASSERT_TRUE(loaded.registry->save(data_dir));
        }) {}

  static DesktopDeps listed() {
    DesktopDeps deps;
    deps.load_registry = vault_list::load_file_registry;
    return deps;
  }

  // Frames until `done` holds, the file checks running on their own thread; generous.
  template <class F>
  bool frames_until(F&& done) {
    for (int i = 0; i < 1000; ++i) {
      h_.ui_frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::filesystem::path work_, home_;
  testing::WindowTexts texts_;
  testing::DesktopHarness h_;
};

TEST_F(WelcomeListClicks, TheListMarksTheMissingFileAndAHandsClickOpensTheVaultItNames) {
  DesktopApp& app = h_.app();
  ASSERT_TRUE(frames_until([] { return shown_as("Home, Missing", Role::Button) != nullptr; }))
      << "the vault whose file is gone is not marked missing";
  EXPECT_FALSE(app.session().vault_path()) << "a vault whose file is gone does not open at start";
  EXPECT_TRUE(texts_.shows("Your vaults"));
  EXPECT_TRUE(texts_.shows("The file of \u201cHome\u201d is missing"));
  EXPECT_TRUE(shown_as("Work", Role::Button)) << "a vault whose file is there is not marked";

  const auto* missing = shown_as("Home, Missing", Role::Button);
  ASSERT_TRUE(missing);
  ASSERT_TRUE(h_.click("Home, Missing"));
  h_.ui_frames(2);
  EXPECT_FALSE(app.session().vault_path()) << "a click on a missing vault opens nothing";
  EXPECT_EQ(app.status_text,
            fmt::format("Tovrel cannot find the file of \u201cHome\u201d at {}. Move the file back, or remove the vault "
                        "from the list. Tovrel does not delete a file.",
                        home_.string()));

  ASSERT_TRUE(h_.click("Work"));
  h_.ui_frames(2);
  EXPECT_EQ(app.current_vault_name(), "Work");
  EXPECT_EQ(app.session().vault_path(), std::optional<std::filesystem::path>(work_));
  EXPECT_TRUE(app.session().is_locked());
  EXPECT_EQ(app.status_text, "\u201cWork\u201d is open. Unlock it.");
  EXPECT_TRUE(texts_.shows("Tovrel is locked"));
}

}  // namespace
}  // namespace tovrel::desktop
