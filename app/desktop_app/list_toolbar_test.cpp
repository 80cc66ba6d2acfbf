// The credentials list's toolbar, inset and bars driven headless through the real app on a
// vault in a temporary HOME, pressing widgets through the accessibility list.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/ui/folders/folder_tree.hpp"
#include "desktop/ui/folders/moves.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/screen_steps.hpp"

namespace tovrel::desktop {
namespace {

using testing::kPassphrase;
using testing::open_unlocked;

constexpr std::string_view kNew = "New credential  Ctrl+N";
using ui::items::ListFilter;

std::string make_top_folder(DesktopApp& app, std::string_view name) {
  auto made = app.session().with_vault([&](vault::Vault& v) { return v.create_folder(std::nullopt, name); });
  EXPECT_TRUE(made && *made);
  return made && *made ? (*made)->uuid : std::string();
}

std::int64_t add_key_in(DesktopApp& app, std::string_view tail, std::optional<std::string_view> folder = std::nullopt) {
  auto added = app.session().add_detected(fmt::format("sk-ant-api03-{}examplesexamplesexamples", tail), folder);
  EXPECT_TRUE(added && added->size() == 1);
  return added && !added->empty() ? added->front().id : 0;
}

TEST(ListToolbar, WithoutAFolderTheNewButtonOpensThePasteSheetAndNoFolderControlsShow) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  add_key_in(app, "first");
  h.ui_frames(2);
  EXPECT_FALSE(h.find("More"));
  EXPECT_FALSE(h.find("This Folder"));
  EXPECT_FALSE(h.find("All Credentials"));
  ASSERT_TRUE(h.find("Search credentials"));

  ASSERT_TRUE(h.press(kNew));
  h.ui_frames(1);
  ASSERT_TRUE(app.ui_state().sheet);
  EXPECT_TRUE(std::holds_alternative<ui::sheets::NewCredential>(*app.ui_state().sheet));
}

TEST(ListToolbar, AnEmptyVaultStillOffersNewCredentialButNoSearch) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  app.ui_state().focus_search = true;
  h.ui_frames(2);
  EXPECT_FALSE(h.find("Search credentials"));
  EXPECT_FALSE(app.ui_state().focus_search) << "the request is dropped when no field takes it";
  ASSERT_TRUE(h.press(kNew));
  h.ui_frames(1);
  EXPECT_TRUE(app.ui_state().sheet && std::holds_alternative<ui::sheets::NewCredential>(*app.ui_state().sheet));
}

TEST(ListToolbar, TheFocusRequestGivesTheSearchFieldFocus) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  add_key_in(app, "first");
  h.ui_frames(2);
  EXPECT_FALSE(app.ui_state().list.search_focused);
  app.ui_state().focus_search = true;
  h.ui_frames(3);
  EXPECT_FALSE(app.ui_state().focus_search);
  EXPECT_TRUE(app.ui_state().list.search_focused);
  EXPECT_TRUE(ui::kit::has_focus(ui::kit::text_field_id("credential-search")));
}

TEST(ListToolbar, AChosenFolderHasItsMenuAndTheScopeSwitch) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string work = make_top_folder(app, "Work");
  add_key_in(app, "inwork", work);
  add_key_in(app, "outside");
  app.place() = CredentialList{work};
  h.ui_frames(2);
  ASSERT_TRUE(h.find("This Folder"));
  EXPECT_EQ(h.find("This Folder")->selected, std::optional<bool>(true));
  ASSERT_TRUE(h.press("All Credentials"));
  h.ui_frames(2);
  EXPECT_TRUE(app.ui_state().list.whole_vault);
  EXPECT_EQ(h.find("All Credentials")->selected, std::optional<bool>(true));
  ASSERT_TRUE(h.press("This Folder"));
  h.ui_frames(1);
  EXPECT_FALSE(app.ui_state().list.whole_vault);

  struct Case {
    std::string entry;
    ui::Sheet sheet;
  };
  for (const Case& c : {Case{"New Subfolder\u2026", ui::sheets::NewFolder{work}},
                        Case{"Rename Folder\u2026", ui::sheets::RenameFolder{work}},
                        Case{"Move Folder\u2026", ui::sheets::MoveFolder{work}},
                        Case{"Delete Folder\u2026", ui::sheets::DeleteFolder{work}}}) {
    app.ui_state().sheet.reset();
    app.ui_state().folder_name = "left over";
    h.ui_frames(1);
    ASSERT_TRUE(h.press("More")) << c.entry;
    h.ui_frames(2);
    ASSERT_TRUE(h.press(c.entry)) << c.entry;
    h.ui_frames(2);
    ASSERT_TRUE(app.ui_state().sheet) << c.entry;
    EXPECT_EQ(*app.ui_state().sheet, c.sheet) << c.entry;
    if (c.entry == "New Subfolder\u2026") {
      EXPECT_EQ(app.ui_state().folder_name, "");
    }
    if (c.entry == "Rename Folder\u2026") {
      EXPECT_EQ(app.ui_state().folder_name, "Work");
    }
  }
}

TEST(ListToolbar, TheDuplicatesButtonFiltersAndTheHeaderMergesOrShowsAll) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  add_key_in(app, "twin");
  add_key_in(app, "twin");
  add_key_in(app, "single");
  h.ui_frames(2);
  app.search_text() = "anthropic";
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Possible duplicates (2)"));
  h.ui_frames(2);
  EXPECT_EQ(app.ui_state().list.filter, ListFilter::Duplicates);
  EXPECT_EQ(app.search_text(), "");
  EXPECT_TRUE(h.find("Possible duplicates (2)"));
  ASSERT_TRUE(h.press("Merge\u2026"));
  h.ui_frames(1);
  ASSERT_TRUE(app.ui_state().sheet);
  EXPECT_EQ(*app.ui_state().sheet, ui::Sheet{ui::sheets::Duplicates{}});
  EXPECT_FALSE(app.ui_state().duplicates.groups.empty()) << "refreshed before the sheet opens";
  close_sheet(app);
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Show All"));
  h.ui_frames(2);
  EXPECT_EQ(app.ui_state().list.filter, ListFilter::All);
}

TEST(ListToolbar, FilterHeadersNameTheFilterAndZeroDuplicatesOfferOnlyShowAll) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  add_key_in(app, "single");
  h.ui_frames(2);
  EXPECT_FALSE(h.find("Possible duplicates (0)"));
  struct Case {
    ListFilter filter;
    std::string label;
  };
  for (const Case& c : {Case{ListFilter::Conflicts, "Conflicting changes"}, Case{ListFilter::Archived, "Archived"},
                        Case{ListFilter::Duplicates, "Possible duplicates (0)"}}) {
    app.ui_state().list.filter = c.filter;
    h.ui_frames(2);
    EXPECT_TRUE(h.find(c.label)) << c.label;
    EXPECT_FALSE(h.find("Merge\u2026")) << c.label;
    ASSERT_TRUE(h.press("Show All")) << c.label;
    h.ui_frames(1);
    EXPECT_EQ(app.ui_state().list.filter, ListFilter::All) << c.label;
  }
}

TEST(ListToolbar, TheSelectionBarShowsForTwoOrMoreAndTheUndoBarTakesAMoveBack) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  const std::string work = make_top_folder(app, "Work");
  const auto a = add_key_in(app, "first");
  const auto b = add_key_in(app, "second");
  h.ui_frames(2);
  app.ui_state().multi_selection = {a};
  h.ui_frames(2);
  EXPECT_FALSE(h.find("Clear Selection"));
  app.ui_state().multi_selection = {a, b};
  h.ui_frames(2);
  EXPECT_TRUE(h.find("2 selected"));
  ASSERT_TRUE(h.press("Move\u2026"));
  h.ui_frames(1);
  ASSERT_TRUE(app.ui_state().sheet);
  EXPECT_TRUE(std::holds_alternative<ui::sheets::MoveItems>(*app.ui_state().sheet));
  close_sheet(app);
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Clear Selection"));
  h.ui_frames(1);
  EXPECT_TRUE(app.ui_state().multi_selection.empty());

  EXPECT_FALSE(h.find("Undo Move"));
  const std::int64_t one[] = {a};
  ASSERT_TRUE(ui::folders::move_items(app, one, work));
  h.ui_frames(2);
  EXPECT_TRUE(h.find("1 credential moved"));
  ASSERT_TRUE(h.press("Undo Move"));
  h.ui_frames(2);
  EXPECT_EQ(ui::folders::FolderTree::load_or_empty(app.session()).folder_of(static_cast<std::uint64_t>(a)), std::nullopt);
  EXPECT_FALSE(h.find("Undo Move"));
}

}  // namespace
}  // namespace tovrel::desktop
