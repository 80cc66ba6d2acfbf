// The delete alert and the archive and share sheets driven headless through the real app,
// with changes made through the session between frames.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "owner/model/item_draft.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/screen_steps.hpp"

namespace tovrel::desktop {
namespace {

using testing::kPassphrase;
using testing::vault_items;

using ui::kit::Key;

std::int64_t open_with_one(testing::DesktopHarness& h) {
  DesktopApp& app = h.app();
  EXPECT_TRUE(app.session().create_file((h.home() / "v.db").string(), kPassphrase));
  app.list_open_vault("Personal");
  EXPECT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
  auto added = app.session().add_detected("sk-ant-api03-examplesexamplesexamplesexamples", std::nullopt);
  EXPECT_TRUE(added && added->size() == 1);
  h.ui_frames(2);
  const std::int64_t id = added && !added->empty() ? added->front().id : 0;
  app.selected_item() = std::to_string(id);
  return id;
}

// A quick typist's Tab in the Custom form: what follows the Tab goes to the secret field, to
// its first letter, and nothing of it to the field name before it.
TEST(ItemSheets, TypingRightAfterTabInTheCustomFormFillsTheSecretFieldWhole) {
  testing::DesktopHarness h;
  (void)open_with_one(h);
  DesktopApp& app = h.app();
  app.add_draft().category = vault::CredentialKind::Custom;
  app.ui_state().sheet = ui::sheets::AddItem{true};
  h.ui_frames(4);
  ASSERT_TRUE(h.click("Field name"));
  h.ui_frames(2);
  h.events().type("webhook");
  h.events().tap(Key::Tab);
  h.events().type("s3cret");
  h.ui_frames(4);
  EXPECT_EQ(owner::model::extra_field(app.add_draft(), owner::model::ExtraField::FieldName), "webhook");
  EXPECT_EQ(ui::kit::secret_field_text(app.ui_state().item_forms.add_secrets.custom_value.bytes()), "s3cret");
}

TEST(ItemSheets, TheDeleteAlertCancelsOnReturnRefusesAStaleRevisionAndDeletes) {
  testing::DesktopHarness h;
  const std::int64_t id = open_with_one(h);
  DesktopApp& app = h.app();
  app.place() = Agents{};
  app.delete_requested() = true;
  h.ui_frames(3);
  h.events().tap(Key::Enter);
  h.ui_frames(2);
  EXPECT_FALSE(app.delete_requested());
  EXPECT_EQ(vault_items(app), 1u);

  // Changed elsewhere while the alert is open: the delete is refused.
  app.delete_requested() = true;
  h.ui_frames(2);
  auto details = app.session().details(id);
  ASSERT_TRUE(details);
  auto draft = details->to_draft();
  draft.notes = "changed";
  ASSERT_TRUE(app.session().update(id, static_cast<std::uint64_t>(details->revision), draft, {}));
  ASSERT_TRUE(h.press("Delete"));
  h.ui_frames(2);
  EXPECT_EQ(app.status_tone, Tone::Error) << app.status_text;
  EXPECT_EQ(vault_items(app), 1u);

  app.delete_requested() = true;
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Delete"));
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, "The credential is deleted.");
  EXPECT_EQ(vault_items(app), 0u);
  EXPECT_FALSE(app.selected_item());
  EXPECT_EQ(app.place(), Place{CredentialList{}});
}

TEST(ItemSheets, CtrlSArchivesAndTheShareSheetCloses) {
  testing::DesktopHarness h;
  const std::int64_t id = open_with_one(h);
  DesktopApp& app = h.app();
  const std::string title = app.session().details(id)->name;
  ui::open_sheet(app, ui::sheets::ArchiveItem{});
  h.ui_frames(2);
  h.events().tap(Key::S, ui::kit::ctrl_mod);
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, fmt::format("{} is archived. Agents cannot use it.", title));
  EXPECT_FALSE(app.ui_state().sheet);
  auto archived = app.session().archived();
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->contains(id));

  ui::open_sheet(app, ui::sheets::ShareItem{static_cast<std::uint64_t>(id)});
  h.ui_frames(2);
  ASSERT_TRUE(h.find("A shared vault gets the same credential, not a copy. This computer has no shared vault yet."));
  ASSERT_TRUE(h.press("Done"));
  h.ui_frames(2);
  EXPECT_FALSE(app.ui_state().sheet);
}

}  // namespace
}  // namespace tovrel::desktop
