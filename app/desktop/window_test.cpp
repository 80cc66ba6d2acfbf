// The window's screens driven headless through the real app on a temporary HOME: create a
// vault from the start screen, lock it with Ctrl+L, unlock it, and no typed byte left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/desktop/vault_registry.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "tests/support/desktop_harness.hpp"

namespace tovrel::desktop {
namespace {

constexpr int kEnter = 257;
constexpr std::string_view kPassphrase = "correct horse battery staple";

using ui::kit::Key;

// Types into the focused field, then presses Return, a frame each.
void type_and_return(testing::DesktopHarness& h, std::string_view text) {
  h.events().type(text);
  h.ui_frame();
  h.events().tap(Key::Enter);
  h.ui_frames(2);
}

// The app with its real vault list in the temporary data folder.
DesktopDeps listed() {
  DesktopDeps deps;
  deps.load_registry = vault_list::load_file_registry;
  return deps;
}

bool unlocked(DesktopApp& app) { return app.session().vault_path() && !app.session().is_locked(); }

// Nothing the owner typed into a passphrase field is left in the toolkit's edit state.
bool no_typed_bytes_left() {
  const ImGuiInputTextState& s = ImGui::GetCurrentContext()->InputTextState;
  const std::string_view needle = "horse";
  auto holds = [&](const char* data, int size) {
    return data && size > 0 && std::string_view(data, static_cast<std::size_t>(size)).find(needle) != std::string_view::npos;
  };
  return !holds(s.TextA.Data, s.TextA.Capacity) && !holds(s.InitialTextA.Data, s.InitialTextA.Capacity);
}

TEST(Window, CreatesAVaultLocksItWithCtrlLAndUnlocksItLeavingNoTypedBytes) {
  testing::DesktopHarness h(listed());
  DesktopApp& app = h.app();
  h.ui_frames(2);
  EXPECT_FALSE(app.session().vault_path());
  ASSERT_TRUE(h.press("Create my first vault"));
  h.ui_frames(3);
  EXPECT_EQ(app.start().start_page, 1);
  type_and_return(h, "Work");  // Return in Name moves on to the passphrase
  type_and_return(h, kPassphrase);
  type_and_return(h, kPassphrase);  // Return in Repeat creates the vault
  ASSERT_TRUE(unlocked(app)) << app.status_text << "/" << app.start().vault_name_input;
  EXPECT_EQ(app.status_text, "Your vault is ready. Add your first credential, then make a backup in Settings.");
  EXPECT_TRUE(ui::kit::secret_field_text(app.start().passphrase_input).empty());
  EXPECT_TRUE(ui::kit::secret_field_text(app.start().passphrase_repeat_input).empty());
  EXPECT_TRUE(no_typed_bytes_left());
  ASSERT_EQ(app.vault_rows().size(), 1u);
  EXPECT_EQ(app.vault_rows()[0].name, "Work");

  h.events().tap(Key::L, ui::kit::ctrl_mod);
  h.ui_frame();
  EXPECT_TRUE(app.session().is_locked());
  EXPECT_TRUE(app.session().vault_path());

  h.ui_frames(3);  // the unlock page puts the focus in the passphrase by itself
  type_and_return(h, kPassphrase);
  EXPECT_TRUE(unlocked(app)) << app.status_text;
  EXPECT_EQ(app.status_text, "The vault is unlocked.");
  EXPECT_TRUE(ui::kit::secret_field_text(app.start().passphrase_input).empty());
  EXPECT_TRUE(no_typed_bytes_left());
}

TEST(Window, AWrongPassphraseShowsTheErrorAndEmptiesTheField) {
  testing::DesktopHarness h;
  DesktopApp& app = h.app();
  const auto path = h.home() / "v.db";
  ASSERT_TRUE(app.session().create_file(path.string(), kPassphrase));
  h.ui_frames(3);
  ASSERT_TRUE(h.find("Unlock"));
  type_and_return(h, "not the passphrase");
  EXPECT_TRUE(app.session().is_locked());
  EXPECT_EQ(app.status_tone, Tone::Error);
  EXPECT_TRUE(ui::kit::secret_field_text(app.start().passphrase_input).empty());
}

TEST(Window, ClosingASheetWipesThePassphrasesItHeld) {
  testing::DesktopHarness h;
  DesktopApp& app = h.app();
  h.ui_frame();
  auto& buffer = app.start().restore_passphrase;
  std::memcpy(buffer.data(), "a backup secret", 15);
  const std::size_t capacity = buffer.size();
  app.ui_state().sheet = ui::sheets::Restore{};
  ui::close_sheet(app);
  EXPECT_FALSE(app.ui_state().sheet);
  EXPECT_EQ(buffer.size(), capacity);  // the buffer stays, wiped
  EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + buffer.size(), [](std::uint8_t b) { return b == 0; }));
  ui::close_sheet(app);  // nothing open: harmless
}

TEST(Window, EscapeClosesTheOpenSheetAndItsWiping) {
  testing::DesktopHarness h(listed());
  DesktopApp& app = h.app();
  ASSERT_TRUE(app.session().create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
  h.ui_frames(2);
  app.ui_state().sheet = ui::sheets::ChangePassphrase{};
  h.ui_frames(2);
  h.events().tap(Key::Escape);
  h.ui_frames(2);
  EXPECT_FALSE(app.ui_state().sheet);
}

}  // namespace
}  // namespace tovrel::desktop
