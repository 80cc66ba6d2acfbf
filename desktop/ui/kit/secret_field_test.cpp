/*
 * Drives a small form through a headless UI with queued input events, then checks the field's
 * buffer, the clipboard and ImGui's memory. Focus comes first, then events, then a few frames so
 * that the widgets can take them in. The memory checks search both the toolkit's live heap and
 * freed blocks held in quarantine, in UTF-8 and in UTF-16.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"
#include "desktop/ui/kit/testing/heap_probe.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

using testing::HeadlessUi;

// Typing a passphrase into the secret field and a note into a plain field, on one page.
struct Form {
  SecretBytes secret;
  std::string note;
  // Cleared to stop drawing both fields while frames still run, as when a sheet closes.
  bool shown = true;
  void draw() {
    if (!shown) return;
    secure_input(secret, "passphrase", "Passphrase");
    text_input(note, "note", "Note");
  }
};

// Puts a zero byte after each character, which is little-endian UTF-16 for ASCII: "ab" becomes the
// bytes 61 00 62 00. Other text would not be converted correctly.
std::string utf16(std::string_view ascii) {
  std::string wide;
  for (char c : ascii) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return wide;
}

// ImGui's edit buffer holds UTF-16 code units; its other buffers hold UTF-8.
bool in_toolkit(std::string_view ascii) { return toolkit_heap_contains(ascii) || toolkit_heap_contains(utf16(ascii)); }

// The press needs frames to take effect, so the helper runs three and then checks that ImGui
// really edits this field; typed events would otherwise go elsewhere. It returns void because
// ASSERT_EQ leaves the function with a plain return.
void focus_field(HeadlessUi& ui, WidgetId id, const std::function<void()>& draw) {
  press(id);
  ui.frames(3, draw);
  ASSERT_EQ(ImGui::GetActiveID(), id);
}

TEST(SecretField, KeepsItsFixedBufferAndTakesAtMostAQuarterOfItsCapacity) {
  HeadlessUi ui;
  Form f;
  // Sixteen bytes hold four characters of up to four UTF-8 bytes, so "abcdefgh" stops at "abcd"
  // although ASCII would need far less room.
  presize(f.secret, 16);
  const std::uint8_t* before = f.secret.data();
  auto draw = [&] { f.draw(); };
  ui.frame(draw);
  focus_field(ui, secret_field_id("passphrase"), draw);
  ui.events.type("abcdefgh");
  ui.frames(2, draw);
  EXPECT_EQ(secret_field_text(f.secret), "abcd");
  // The same address and size show that typing did not reallocate, which could have left an old
  // copy of the text behind.
  EXPECT_EQ(f.secret.data(), before);
  EXPECT_EQ(f.secret.size(), 16u);
  presize(f.secret, 16);  // an existing buffer of the size is kept as it is
  EXPECT_EQ(secret_field_text(f.secret), "abcd");
  const AccessNode& n = ui.get("Passphrase");
  EXPECT_EQ(n.role, Role::TextField);
  // The accessibility node gives the role but no value, so the secret does not leave the field
  // that way.
  EXPECT_TRUE(n.value.empty());
}

TEST(SecretField, CutAndCopyLeaveTheClipboardUnchangedWhileAPlainFieldCopies) {
  HeadlessUi ui;
  Form f;
  std::vector<std::string> clipboard;
  set_clipboard_writer([&](std::string_view t) { clipboard.emplace_back(t); });
  auto draw = [&] { f.draw(); };
  ui.frame(draw);
  focus_field(ui, secret_field_id("passphrase"), draw);
  ui.events.type("hunter22");
  ui.frames(2, draw);
  // With nothing selected, copy and cut would have nothing to take and the empty clipboard would
  // prove nothing.
  ui.events.push(InputEvent::edit_command(EditCommand::SelectAll));
  ui.frames(2, draw);
  for (auto c : {EditCommand::Copy, EditCommand::Cut}) {
    ui.events.push(InputEvent::edit_command(c));
    ui.frames(2, draw);
  }
  // The same two commands again as key presses, which reach the field by another route than the
  // edit commands.
  ui.events.tap(Key::C, ctrl_mod);
  ui.events.tap(Key::X, ctrl_mod);
  ui.frames(3, draw);
  EXPECT_TRUE(clipboard.empty());
  EXPECT_EQ(secret_field_text(f.secret), "hunter22");  // a cut did not take the text either

  // The control: the plain field's copy does arrive, so the clipboard was empty above because of
  // the secret field and not because the writer was never called.
  focus_field(ui, text_field_id("note"), draw);
  ui.events.type("plain");
  ui.frames(2, draw);
  ui.events.push(InputEvent::edit_command(EditCommand::SelectAll));
  ui.frames(2, draw);
  ui.events.push(InputEvent::edit_command(EditCommand::Copy));
  ui.frames(2, draw);
  ASSERT_EQ(clipboard.size(), 1u);
  EXPECT_EQ(clipboard[0], "plain");
}

TEST(SecretField, PastedTextReachesTheFieldAndLeavesNoCopyBehind) {
  HeadlessUi ui;
  Form f;
  auto draw = [&] { f.draw(); };
  ui.frame(draw);
  focus_field(ui, secret_field_id("passphrase"), draw);
  ui.events.push(InputEvent::paste("pasted-Secret-77"));
  ui.frames(2, draw);
  EXPECT_EQ(secret_field_text(f.secret), "pasted-Secret-77");
  forget_secret_field("passphrase");
  // The field is forgotten first and then no longer drawn, so the frames that follow cannot load
  // its text into ImGui again before the scan.
  f.shown = false;
  ui.frames(2, draw);
  EXPECT_FALSE(in_toolkit("pasted-Secret-77"));
}

TEST(SecretField, NoTypedByteIsLeftInImGuiOrItsFreedHeapAfterTheForgetRoutines) {
  // Switched on before the UI exists, so that blocks freed during its whole life are kept for the
  // search. The inner scope ends the UI before that search.
  set_allocator_quarantine(true);
  {
    HeadlessUi ui;
    Form f;
    auto draw = [&] { f.draw(); };
    ui.frame(draw);
    focus_field(ui, secret_field_id("passphrase"), draw);
    ui.events.type("Zq7-secret-typed");
    ui.frames(2, draw);
    ASSERT_EQ(secret_field_text(f.secret), "Zq7-secret-typed");
    ASSERT_TRUE(in_toolkit("Zq7-secret-typed"));  // the scan sees what ImGui holds while editing
    // The plain field takes over ImGui's shared edit state; it must not inherit the secret.
    focus_field(ui, text_field_id("note"), draw);
    ui.events.type("Nt4-note-typed");
    ui.frames(2, draw);
    // Checked before any forget routine runs: moving to another field must wipe the secret by
    // itself.
    EXPECT_FALSE(in_toolkit("Zq7-secret-typed"));
    forget_text_field("note");
    forget_secret_field("passphrase");
    f.shown = false;
    ui.frames(2, draw);
    EXPECT_FALSE(in_toolkit("Zq7-secret-typed"));
    EXPECT_FALSE(in_toolkit("Nt4-note-typed"));
    f.secret.clear();
  }
  // Shows that the allocator did wipe blocks, so the searches below do not pass merely because
  // nothing was freed.
  EXPECT_GT(allocator_stats().wiped_blocks, 0u);
  // Shorter beginnings of the typed texts, so that a partly overwritten or half-typed copy is
  // found as well.
  for (const char* typed : {"Zq7-secret", "Nt4-note"}) {
    EXPECT_FALSE(quarantine_contains(typed));
    EXPECT_FALSE(quarantine_contains(utf16(typed)));
  }
  // The quarantine is shared by the tests of this process, so it is switched off and emptied for
  // the next one.
  set_allocator_quarantine(false);
  release_quarantine();
}

TEST(SecretField, TextFieldsAreKeyedByTheirIdStringAlone) {
  HeadlessUi ui;
  std::string a = "one", b = "one";
  auto draw = [&] {
    ImGui::PushID("left");
    text_input(a, "shared", "Left");
    ImGui::PopID();
    ImGui::PushID("right");
    ImGui::BeginChild("other", ImVec2(300, 100));
    ImGui::EndChild();
    ImGui::PopID();
  };
  ui.frame(draw);
  // The field was drawn inside PushID("left"), yet its id equals the one computed outside any id
  // scope, which lets the forget routines find it from elsewhere.
  EXPECT_EQ(ui.get("Left").id, text_field_id("shared"));
  (void)b;
}

}  // namespace
}  // namespace tovrel::desktop::ui::kit
