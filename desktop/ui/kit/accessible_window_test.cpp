/*
 * Checks the published form of a frame by drawing real widgets in a headless UI and looking nodes
 * up by their accessible name. The first test types into a secret and a plain field and sends the
 * window through a fake bridge, to prove that only the plain text comes out. The second switches
 * the recording of plain texts on and off around frames, since the setting acts on frames drawn
 * afterwards.
 */
#include "desktop/ui/kit/accessible_window.hpp"

#include <gtest/gtest.h>

#include <string>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"
#include "platform/testing/fake_accessibility_bridge.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

using platform::AccessibleNode;
using platform::AccessibleRole;
using testing::HeadlessUi;

// Returns the first match, as a pointer into w, so w must outlive it; null when no node has that
// name.
const AccessibleNode* named(const platform::AccessibleWindow& w, std::string_view name) {
  for (const auto& n : w.nodes)
    if (n.name == name) return &n;
  return nullptr;
}

TEST(AccessibleWindow, CarriesTheFramesWidgetsAndNeverTheTextOfASecretField) {
  HeadlessUi ui;
  SecretBytes secret;
  std::string note;
  bool sync = true;
  auto draw = [&] {
    secure_input(secret, "passphrase", "Passphrase");
    text_input(note, "note", "Note");
    toggle(sync, "Sync this vault");
  };
  ui.frame(draw);
  // Each field is pressed and given frames to take the focus before the typing, then more frames
  // to take in the text. The plain field is the control: it shows that typed text does reach a
  // node.
  for (auto [id, typed] : {std::pair{secret_field_id("passphrase"), "Zq7-secret-typed"}, {text_field_id("note"), "Nt4-note"}}) {
    press(id);
    ui.frames(3, draw);
    ui.events.type(typed);
    ui.frames(2, draw);
  }
  press(secret_field_id("passphrase"));  // the secret field has the focus when the list goes out
  ui.frames(3, draw);
  // Proves that the secret really was typed; without this the empty value below could pass for the
  // wrong reason.
  ASSERT_EQ(secret_field_text(secret), "Zq7-secret-typed");

  platform::testing::FakeAccessibilityBridge bridge;
  bridge.publish(accessible_window("Tovrel", WindowPlace{10, 20, 1180, 800, true}));
  ASSERT_EQ(bridge.published.size(), 1u);
  const platform::AccessibleWindow& w = bridge.published[0];
  EXPECT_EQ(w.title, "Tovrel");
  EXPECT_EQ(std::tie(w.x, w.y, w.width, w.height, w.active), std::tuple(10, 20, 1180, 800, true));

  const AccessibleNode* pass = named(w, "Passphrase");
  ASSERT_NE(pass, nullptr);
  EXPECT_EQ(pass->role, AccessibleRole::PasswordEntry);
  EXPECT_TRUE(pass->focused);
  EXPECT_EQ(pass->value, "");
  const AccessibleNode* plain = named(w, "Note");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->role, AccessibleRole::Entry);
  EXPECT_EQ(plain->value, "Nt4-note");
  EXPECT_GT(plain->width, 0);
  const AccessibleNode* toggled = named(w, "Sync this vault");
  ASSERT_NE(toggled, nullptr);
  EXPECT_EQ(toggled->role, AccessibleRole::ToggleButton);
  EXPECT_EQ(toggled->checked, std::optional(true));
  // Searches the name, description and value of every node, so a leak through another widget fails
  // as well.
  for (const auto& n : w.nodes) {
    for (const std::string* text : {&n.name, &n.description, &n.value}) EXPECT_EQ(text->find("Zq7"), std::string::npos) << *text;
  }
  // Clears the text kept for both fields, so that it does not carry over into later tests.
  forget_secret_field("passphrase");
  forget_text_field("note");
  secret.clear();
}

TEST(AccessibleWindow, CarriesThePlainTextsWhileKeptAndAWidgetsOwnNameInPlaceOfTheTextItDrew) {
  HeadlessUi ui;
  auto draw = [&] {
    label(text("Save Your Recovery Code", Type::Heading));
    // A widget that shows one thing and names itself another, as a token block does.
    describe(label_wrapped(text("tvl_token_Kq81", Type::Plain)), Role::Label, "Manual MCP configuration");
    // At 40 points the text is drawn cut, yet its whole string must be reported.
    label_cut(text("Shown once. Save it in another password manager.", Type::Body), 40, true);
  };
  ui.frame(draw);
  // The window is a temporary, so the pointer may only be compared with null here, not kept.
  EXPECT_EQ(named(accessible_window("Tovrel", {}), "Save Your Recovery Code"), nullptr) << "texts are off by default";

  {
    // Texts stay off for the tests after this one, whatever happens in it.
    struct Kept {
      Kept() { keep_texts(true); }
      ~Kept() { keep_texts(false); }
    } kept;
    ui.frame(draw);
    const platform::AccessibleWindow w = accessible_window("Tovrel", {});
    std::vector<std::string> names;
    for (const auto& n : w.nodes) names.push_back(n.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Save Your Recovery Code", "Manual MCP configuration",
                                               "Shown once. Save it in another password manager."}))
        << "in drawing order, the cut text whole";
    EXPECT_EQ(ui.find("Save Your Recovery Code"), nullptr) << "the in-process list keeps to widgets";
  }
  ui.frame(draw);
  // Only the label that was given a description remains, as it counts as a widget; the two plain
  // texts are gone again.
  EXPECT_EQ(accessible_window("Tovrel", {}).nodes.size(), 1u);
}

}  // namespace
}  // namespace tovrel::desktop::ui::kit
