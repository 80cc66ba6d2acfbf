// The paste sheet driven headless through the real app on a vault in a temporary HOME:
// what it finds, what it adds (all or none), and that no way out leaves the pasted text
// behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/new_credential/examples.hpp"
#include "desktop/ui/new_credential/paste_field.hpp"
#include "desktop/ui/new_credential/paste_sheet.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/screen_steps.hpp"

namespace tovrel::desktop {
namespace {

using testing::kPassphrase;
using testing::open_unlocked;
using testing::vault_items;

// Three dotenv secrets; each value carries the marker the memory scans look for.
constexpr std::string_view kPastedMarker = "PASTEDMARKERq7w3";
// The marker goes into each of the three values, so the last line reads
// DB_PASSWORD=PASTEDMARKERq7w3cc. A leftover of any of them can then be found by one search.
const std::string kDotenv = fmt::format(
    "OPENAI_API_KEY=sk-proj-{0}aaaa\nGITHUB_TOKEN=ghp_{0}bbbbbbbbbbbb\nDB_PASSWORD={0}cc\n", kPastedMarker);

using ui::kit::Key;
using ui::new_credential::Choices;

// A view into the field's own buffer, not a copy. It shows the text as it is now, so it must not
// be kept across an edit or a close of the sheet.
std::string_view pasted(DesktopApp& app) { return ui::kit::secret_field_text(app.ui_state_.item_forms.add_secrets.custom_value.bytes()); }

bool paste_sheet_open(DesktopApp& app) {
  return app.ui_state().sheet && std::holds_alternative<ui::sheets::NewCredential>(*app.ui_state().sheet);
}

// Opens the sheet and pastes `text` into its field as the clipboard would.
void open_and_paste(testing::DesktopHarness& h, std::string_view text) {
  // The ASSERT below ends this helper and not the calling test, which goes on and fails at its own
  // checks on the pasted text.
  ui::open_sheet(h.app(), ui::sheets::NewCredential{});
  h.ui_frames(4);  // the field takes the focus once the sheet is up
  if (!ui::kit::has_focus(ui::kit::secret_field_id("add-custom"))) {
    ASSERT_TRUE(h.press("Paste a credential"));  // in keyboard mode the sheet starts on its first button
    h.ui_frames(2);
  }
  h.events().push(ui::kit::InputEvent::paste(text));
  h.ui_frames(2);
}

// What every way out must leave: an all-zero buffer, no choices, no detection kept.
void expect_forgotten(DesktopApp& app) {
  const auto& bytes = app.ui_state_.item_forms.add_secrets.custom_value.bytes();
  // Walks the whole buffer and not just the text up to the first NUL, so characters left behind a
  // cleared first byte are found. ASSERT stops at the first one instead of reporting each byte.
  for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes.data()[i], 0) << "byte " << i;
  EXPECT_FALSE(Choices::load());
  EXPECT_TRUE(app.ui_state().paste.found("").empty());
}

TEST(PasteSheet, APasteIsMaskedFromItsFrameOnAndTheSummaryRevealsNoSecret) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  open_and_paste(h, kDotenv);
  // The text itself stays whole in the field's buffer; the masking below concerns what is drawn.
  EXPECT_EQ(pasted(app), kDotenv);
  // The field gave up the focus: the summary shows, named as the hidden text.
  EXPECT_FALSE(ui::kit::has_focus(ui::kit::secret_field_id("add-custom")));
  ASSERT_TRUE(h.find("The pasted text, hidden. Edit it"));
  const auto lines = ui::new_credential::masked_paste(app.ui_state().paste.found(pasted(app)));
  ASSERT_EQ(lines.size(), 3u);
  const std::string mask(ui::new_credential::kMask);
  // The key name and a known prefix stay readable, and the mask replaces the rest: "sk-proj-" and
  // "ghp_" are kept, while DB_PASSWORD has no such prefix and is masked right after the equals
  // sign.
  EXPECT_EQ(lines[0], "OPENAI_API_KEY=sk-proj-" + mask);
  EXPECT_EQ(lines[1], "GITHUB_TOKEN=ghp_" + mask);
  EXPECT_EQ(lines[2], "DB_PASSWORD=" + mask);
  for (const auto& line : lines) EXPECT_EQ(line.find(kPastedMarker), std::string::npos);
  EXPECT_TRUE(h.find("Add 3"));
  // Clicking the summary puts the text back in the field for editing.
  ASSERT_TRUE(h.press("The pasted text, hidden. Edit it"));
  h.ui_frames(2);
  EXPECT_TRUE(ui::kit::has_focus(ui::kit::secret_field_id("add-custom")));
  EXPECT_TRUE(h.find("Paste a credential"));
}

TEST(PasteSheet, APasteRightAfterCtrlNLandsInTheFieldThoughTheSheetStartsOnItsFirstButton) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  h.events().tap(Key::N, ui::kit::ctrl_mod);
  h.ui_frames(4);
  ASSERT_TRUE(paste_sheet_open(app));
  // These two conditions make the case: the sheet came up by keyboard and its focus is on a
  // button. With the field focused, the paste would go in the ordinary way and the test would show
  // nothing new.
  ASSERT_TRUE(ui::kit::keyboard_mode());
  ASSERT_FALSE(ui::kit::text_field_focused());
  h.events().push(ui::kit::InputEvent::paste(kDotenv));
  h.ui_frames(2);
  EXPECT_EQ(pasted(app), kDotenv);
  ASSERT_TRUE(h.find("The pasted text, hidden. Edit it"));
  EXPECT_TRUE(h.find("Add 3"));
  // Ctrl+S adds what was found, without the focus having to reach the Add button.
  h.events().tap(Key::S, ui::kit::ctrl_mod);
  h.ui_frames(2);
  EXPECT_FALSE(paste_sheet_open(app));
  EXPECT_EQ(vault_items(app), 3u);
  expect_forgotten(app);
}

// After a paste, Return adds what it found, whether the paste went into the field or reached
// the sheet while its first button had the focus: it does not open the Login form.
TEST(PasteSheet, ReturnAfterAPasteAddsWhatItFound) {
  for (const bool into_field : {true, false}) {
    SCOPED_TRACE(into_field ? "pasted into the field" : "pasted right after Ctrl+N");
    // A new harness in each round starts with an empty vault, so the count of 3 at the end belongs
    // to that round alone.
    testing::DesktopHarness h;
    open_unlocked(h);
    DesktopApp& app = h.app();
    if (into_field) {
      h.events().tap(Key::N, ui::kit::ctrl_mod);  // the keyboard's way, as a person would
      h.ui_frames(4);
      ASSERT_TRUE(h.press("Paste a credential"));
      h.ui_frames(2);
      h.events().push(ui::kit::InputEvent::paste(kDotenv));
    } else {
      h.events().tap(Key::N, ui::kit::ctrl_mod);
      h.ui_frames(4);
      h.events().push(ui::kit::InputEvent::paste(kDotenv));
    }
    h.ui_frames(3);
    ASSERT_TRUE(h.find("Add 3"));
    // The focus differs between the two rounds before the paste. Return must mean "add" in both,
    // not a press of the sheet's first button.
    h.events().tap(Key::Enter);
    h.ui_frames(3);
    EXPECT_FALSE(paste_sheet_open(app)) << "Return did not add";
    EXPECT_EQ(vault_items(app), 3u);
  }
}

TEST(PasteSheet, ItsButtonsStayUnderThePointerWhileThePastedTextIsRead) {
  testing::DesktopHarness h;
  open_unlocked(h);
  ui::open_sheet(h.app(), ui::sheets::NewCredential{});
  h.ui_frames(6);
  const auto* cancel = h.find("Cancel");
  ASSERT_TRUE(cancel);
  // Kept as numbers because the node is looked up again after the frames that follow.
  const ImVec2 before = cancel->rect.GetCenter();
  // The pointer arrives over the button, then the text is pasted and read.
  h.events().push(ui::kit::InputEvent::pointer_move(before.x, before.y));
  h.ui_frames(2);
  if (!ui::kit::has_focus(ui::kit::secret_field_id("add-custom"))) {
    ASSERT_TRUE(h.press("Paste a credential"));
    h.ui_frames(2);
  }
  // More lines than the room above the buttons holds: the list scrolls instead.
  const std::string many = kDotenv + fmt::format("STRIPE_KEY=sk_test_{0}dd\nSENTRY_TOKEN={0}ee\nAWS_SECRET={0}ff\n", kPastedMarker);
  h.events().push(ui::kit::InputEvent::paste(many));
  h.ui_frames(8);
  ASSERT_TRUE(h.find("Add 6"));
  cancel = h.find("Cancel");
  ASSERT_TRUE(cancel);
  // Half a pixel allows for rounding. Only the height is compared, and Add is held to the same
  // height as Cancel because the two share a row.
  EXPECT_NEAR(cancel->rect.GetCenter().y, before.y, 0.5f);
  EXPECT_NEAR(h.find("Add 6")->rect.GetCenter().y, before.y, 0.5f);
}

TEST(PasteSheet, DetectionRunsOnlyWhenTheTextChanges) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  open_and_paste(h, kDotenv);
  // Counts the detection runs so far. Five frames without a change must leave it as it is, and the
  // example, which replaces the whole text, must raise it by exactly one.
  const std::size_t runs = app.ui_state().paste.runs();
  h.ui_frames(5);
  EXPECT_EQ(app.ui_state().paste.runs(), runs);
  ASSERT_TRUE(h.press("Paste the Database URL example"));
  h.ui_frames(2);
  EXPECT_EQ(app.ui_state().paste.runs(), runs + 1);
  EXPECT_EQ(pasted(app), ui::new_credential::kExamples[2].text);
}

TEST(PasteSheet, AddsOnlyTheTickedCredentialsInTextOrderAndEveryWayOutForgetsTheText) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  // Set up before the paste, so that blocks freed from the first pasted character on are covered.
  testing::FreedMarkerScan scan(kPastedMarker);
  open_and_paste(h, kDotenv);
  const auto found = app.ui_state().paste.found(pasted(app));
  ASSERT_EQ(found.size(), 3u);
  // The titles are copied out now, because adding closes the sheet and forgets what was found.
  const std::vector<std::string> titles{found[0].title, found[1].title, found[2].title};
  const std::string second = titles[1];
  // What was found starts ticked, so this press unticks the second credential and the button goes
  // from "Add 3" to "Add 2".
  ASSERT_TRUE(h.press(fmt::format("Add {}", second)));
  h.ui_frames(2);
  ASSERT_TRUE(h.find("Add 2"));
  ASSERT_TRUE(h.press("Add 2"));
  h.ui_frames(2);
  EXPECT_FALSE(paste_sheet_open(app));
  EXPECT_EQ(app.status_text, "Added 2 credentials.");
  auto all = app.session().search("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, titles[0]);
  // The second item in the vault is the third in the text: the unticked one is left out and the
  // order of the rest is kept.
  EXPECT_EQ((*all)[1].name, titles[2]);
  ASSERT_TRUE(app.selected_item());
  // The first of the added items becomes the selected one. The selection holds the id as text,
  // hence the conversion.
  EXPECT_EQ(*app.selected_item(), std::to_string((*all)[0].id));
  expect_forgotten(app);
  EXPECT_EQ(scan.hits(), 0u) << "a freed block still held pasted text";
}

TEST(PasteSheet, CancelEscapeLoginAndFillInByHandEachForgetThePastedText) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  testing::FreedMarkerScan scan(kPastedMarker);
  // The first two ways just close the sheet; the others leave it for another form. The ellipsis is
  // one character, U+2026, and part of the button's label.
  for (std::string_view way : {"Cancel", "Escape", "Login", "Fill in by hand\u2026", "Other\u2026"}) {
    SCOPED_TRACE(way);
    open_and_paste(h, kDotenv);
    ASSERT_EQ(pasted(app), kDotenv);
    if (way == "Escape") {
      h.events().tap(Key::Escape);
      h.ui_frames(2);
    } else {
      ASSERT_TRUE(h.press(way));
      h.ui_frames(2);
    }
    EXPECT_FALSE(paste_sheet_open(app));
    // Checked before close_sheet below runs, so the way out itself must have cleared the text.
    expect_forgotten(app);
    if (way == "Login") {
      ASSERT_TRUE(app.ui_state().sheet);
      EXPECT_TRUE(std::holds_alternative<ui::sheets::AddItem>(*app.ui_state().sheet));
      EXPECT_EQ(app.new_item.category, vault::CredentialKind::Login);
    }
    // Some ways open another sheet, which has to go before the next round opens its own.
    ui::close_sheet(app);
  }
  EXPECT_EQ(vault_items(app), 0u);
  EXPECT_EQ(scan.hits(), 0u) << "a freed block still held pasted text";
}

TEST(PasteSheet, AFolderDeletedMeanwhileShowsMissingAndTheAddFailsKeepingEverything) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  auto made = app.session().with_vault([](vault::Vault& v) { return v.create_folder(std::nullopt, "Keys"); });
  // Two results are nested: the outer one tells whether the vault could be used, the inner one
  // whether the folder was made.
  ASSERT_TRUE(made && *made);
  const std::string uuid = (*made)->uuid;
  app.place() = CredentialList{uuid};
  open_and_paste(h, ui::new_credential::kExamples[0].text);
  EXPECT_TRUE(h.find("Folder, Keys"));
  // The sheet takes its folder from the place that was open, here the list of "Keys".
  EXPECT_EQ(app.ui_state_.item_forms.add_folder, uuid);
  // The folder goes while the sheet still refers to it by uuid. value_or(false) turns an unusable
  // vault into a failure here too.
  ASSERT_TRUE(app.session().with_vault([&](vault::Vault& v) { return v.delete_folder(uuid).has_value(); }).value_or(false));
  h.ui_frames(2);
  EXPECT_TRUE(h.find("Folder, Missing Folder"));
  EXPECT_TRUE(h.find("The selected folder is gone. Choose another folder before adding."));
  h.events().tap(Key::S, ui::kit::ctrl_mod);
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, "The folder is gone. Select another folder.");
  EXPECT_TRUE(paste_sheet_open(app));
  // The refused add leaves sheet and text as they were, so the owner can choose another folder and
  // add again without a second paste.
  EXPECT_EQ(pasted(app), ui::new_credential::kExamples[0].text);
  EXPECT_EQ(vault_items(app), 0u);
}

TEST(PasteSheet, OneCredentialIntoANestedFolderNamesItsLineAndFolder) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  auto keys = app.session().with_vault([](vault::Vault& v) -> vault::Result<vault::Folder> {
    auto work = v.create_folder(std::nullopt, "Work");
    // Without the outer folder there is no uuid to create the inner one under, so its error is
    // passed on as the result.
    if (!work) return work;
    return v.create_folder(work->uuid, "Keys");
  });
  ASSERT_TRUE(keys && *keys);
  app.place() = CredentialList{(*keys)->uuid};
  open_and_paste(h, ui::new_credential::kExamples[0].text);
  // With a single credential the button carries no number.
  ASSERT_TRUE(h.find("Add"));
  EXPECT_TRUE(h.find("Folder, Work \u203A Keys"));
  h.events().tap(Key::S, ui::kit::ctrl_mod);
  h.ui_frames(2);
  EXPECT_FALSE(paste_sheet_open(app));
  EXPECT_TRUE(app.status_text.starts_with("Added ")) << app.status_text;
  // The message names the full path, outer folder first, with U+203A between the names, as the
  // folder button does.
  EXPECT_TRUE(app.status_text.ends_with(" in Work \u203A Keys.")) << app.status_text;
  EXPECT_EQ(vault_items(app), 1u);
}

TEST(PasteSheet, EmptyBlankAndUnrecognisedTextsAddNothing) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string_view none =
      "Tovrel found no credential in the text. Paste a secret, a KEY=value line, a .env file, a URL with a password, "
      "or an otpauth:// link.";
  struct Case {
    std::string_view text;
    // Whether the sheet should say that it found nothing. Blank text gets no such note; text with
    // content does.
    bool note;
  };
  // The last text is an otpauth link, but of the counter-based hotp kind, which the detection does
  // not take, so it counts as text without a credential.
  for (const Case& c : {Case{"", false}, Case{"   \n  ", false}, Case{"otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV&counter=3", true}}) {
    SCOPED_TRACE(c.text);
    if (c.text.empty()) {
      ui::open_sheet(app, ui::sheets::NewCredential{});
      h.ui_frames(4);
    } else {
      open_and_paste(h, c.text);
    }
    EXPECT_EQ(pasted(app), c.text);
    EXPECT_TRUE(app.ui_state().paste.found(pasted(app)).empty());
    const auto* add = h.find("Add");
    ASSERT_TRUE(add);
    EXPECT_FALSE(add->enabled);
    EXPECT_EQ(h.find(none) != nullptr, c.note);
    // Add is disabled, and the shortcut must respect that as well: the sheet stays open and the
    // vault stays empty.
    h.events().tap(Key::S, ui::kit::ctrl_mod);
    h.ui_frames(2);
    EXPECT_TRUE(paste_sheet_open(app));
    ui::close_sheet(app);
  }
  EXPECT_EQ(vault_items(app), 0u);
}


TEST(PasteSheet, LoginOpensTheAddSheetWithTheFolderChosenHereAndOtherPlacesStartWithNoFolder) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  auto made = app.session().with_vault([](vault::Vault& v) { return v.create_folder(std::nullopt, "Keys"); });
  ASSERT_TRUE(made && *made);
  // A place that is not a credential list has no folder to offer, so the sheet starts with "No
  // folder".
  app.place() = Agents{};
  ui::open_sheet(app, ui::sheets::NewCredential{});
  h.ui_frames(3);
  EXPECT_TRUE(h.find("Folder, No folder"));
  ui::close_sheet(app);
  app.place() = CredentialList{(*made)->uuid};
  ui::open_sheet(app, ui::sheets::NewCredential{});
  h.ui_frames(3);
  EXPECT_TRUE(h.find("Folder, Keys"));
  ASSERT_TRUE(h.press("Login"));
  h.ui_frames(2);
  ASSERT_TRUE(app.ui_state().sheet);
  EXPECT_TRUE(std::holds_alternative<ui::sheets::AddItem>(*app.ui_state().sheet));
  // Both sheets use the same add_folder, so the folder survives the change to the Login form
  // although the pasted text is forgotten.
  EXPECT_EQ(app.ui_state_.item_forms.add_folder, (*made)->uuid);
  EXPECT_EQ(app.new_item.category, vault::CredentialKind::Login);
}

}  // namespace
}  // namespace tovrel::desktop
