// The window's screens driven headless through the real app on a temporary HOME: create a
// vault from the start screen, lock it with Ctrl+L, unlock it, and no typed byte left.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/desktop/vault_registry.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "tests/support/desktop_harness.hpp"

namespace tovrel::desktop {
namespace {

constexpr int kEnter = 257;
constexpr std::string_view kPassphrase = "correct horse battery staple";

using Ui = testing::DesktopHarness::UiInput;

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
  h.ui_frame();
  EXPECT_FALSE(app.session().vault_path());
  EXPECT_EQ(app.start().start_page, 0);

  // "Create my first vault" opens the create page with the Name field asking for focus.
  app.start().start_page = 1;
  app.start().focus_first_field = true;
  h.ui_frame();
  h.ui_frame();
  h.ui_frame({"Work", {}});
  h.ui_frame({"", {kEnter}});  // Return in Name moves on to the passphrase
  h.ui_frame();
  h.ui_frame({std::string(kPassphrase), {}});
  h.ui_frame({"", {kEnter}});
  h.ui_frame();
  h.ui_frame({std::string(kPassphrase), {}});
  h.ui_frame({"", {kEnter}});  // Return in Repeat creates the vault
  h.ui_frame();
  ASSERT_TRUE(unlocked(app)) << app.status_text << "/" << app.start().vault_name_input << "/" << app.start().passphrase_input.size() << "/" << app.start().passphrase_repeat_input.size();
  EXPECT_EQ(app.status_text, "Your vault is ready. Add your first credential, then make a backup in Settings.");
  EXPECT_TRUE(app.start().passphrase_input.empty());
  EXPECT_TRUE(app.start().passphrase_repeat_input.empty());
  EXPECT_TRUE(no_typed_bytes_left());
  ASSERT_EQ(app.vault_rows().size(), 1u);
  EXPECT_EQ(app.vault_rows()[0].name, "Work");

  h.ui_frame({"", {'L'}, true});
  EXPECT_TRUE(app.session().is_locked());
  EXPECT_TRUE(app.session().vault_path());

  h.ui_frame();  // the unlock page takes the passphrase focus by itself
  h.ui_frame();
  h.ui_frame({std::string(kPassphrase), {}});
  h.ui_frame({"", {kEnter}});
  h.ui_frame();
  EXPECT_TRUE(unlocked(app)) << app.status_text;
  EXPECT_EQ(app.status_text, "The vault is unlocked.");
  EXPECT_TRUE(app.start().passphrase_input.empty());
  EXPECT_TRUE(no_typed_bytes_left());
}

TEST(Window, AWrongPassphraseShowsTheErrorAndEmptiesTheField) {
  testing::DesktopHarness h;
  DesktopApp& app = h.app();
  const auto path = h.home() / "v.db";
  ASSERT_TRUE(app.session().create_file(path.string(), kPassphrase));
  h.ui_frame();
  h.ui_frame();
  h.ui_frame({"not the passphrase", {}});
  h.ui_frame({"", {kEnter}});
  h.ui_frame();
  EXPECT_TRUE(app.session().is_locked());
  EXPECT_EQ(app.status_tone, Tone::Error);
  EXPECT_TRUE(app.start().passphrase_input.empty());
}

TEST(Window, ClosingASheetWipesThePassphrasesItHeld) {
  testing::DesktopHarness h;
  DesktopApp& app = h.app();
  h.ui_frame();
  app.start().restore_passphrase.append(std::string_view("a backup secret"));
  const std::size_t capacity = app.start().restore_passphrase.capacity();
  app.ui_state().sheet = ui::sheets::Restore{};
  ui::close_sheet(app);
  EXPECT_FALSE(app.ui_state().sheet);
  EXPECT_TRUE(app.start().restore_passphrase.empty());
  EXPECT_EQ(app.start().restore_passphrase.capacity(), capacity);  // the buffer stays, wiped
  const auto* data = reinterpret_cast<const char*>(app.start().restore_passphrase.data());
  EXPECT_EQ(std::string_view(data, 15).find("secret"), std::string_view::npos);
  ui::close_sheet(app);  // nothing open: harmless
}

}  // namespace
}  // namespace tovrel::desktop
