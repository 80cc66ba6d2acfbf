// The import sheet driven headless through the real app on a vault in a temporary HOME,
// with export files the tests make: a 1PUX archive, CSV files (not UTF-8, without Title,
// over 32 MB), the report's deletion through a symbolic link, and the duplicates detour.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "desktop/ui/import_screens/import_sheet.hpp"
#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/screen_steps.hpp"
#include "vault/testing/zip_fixture.hpp"

namespace tovrel::desktop {
namespace {

using testing::kPassphrase;
using testing::open_unlocked;
using testing::vault_items;

// Makes export files in the temporary home, reads them through the import sheet and checks what
// reaches the screen, the vault and the disk. The shared state is ui_state().imports: path_text
// names the file, reading lasts until preview or read_error is filled, chosen marks the items to
// import, and the import ends in a report. Reading and importing finish some frames after the
// press, so tests draw until the state changes. start_import_of carries the first half; the drop
// test presses Read itself.
constexpr std::string_view kImportedMarker = "IMPORTEDq9z7marker";

// An API credential, an archived API credential, a login and a database, as 1Password
// writes them into export.data.
std::string export_data(std::string_view api_title = "Stripe") {
  // Both API items carry the same secret, tok- plus the marker, so a scan for the marker can find
  // either. The doubled braces are fmt escapes for single ones in the JSON.
  auto api = [&](std::string_view title, bool archived) {
    return fmt::format(
        R"({{"categoryUuid":"112","state":"{}","overview":{{"title":"{}"}},"details":{{"sections":[{{"fields":[{{"id":"credential","value":{{"concealed":"tok-{}"}}}}]}}]}}}})",
        archived ? "archived" : "active", title, kImportedMarker);
  };
  const std::string login =
      R"({"categoryUuid":"001","overview":{"title":"Mail","url":"https://mail.example.com"},"details":{"loginFields":[{"designation":"username","value":"me"},{"designation":"password","value":"pw"}]}})";
  // The order is active credential, archived one, login, and the chosen vectors in the tests rely
  // on it. The login goes in as an argument, so fmt does not parse its single braces.
  return fmt::format(R"({{"accounts":[{{"vaults":[{{"attrs":{{"name":"Work"}},"items":[{},{},{}]}}]}}]}})",
                     api(api_title, false), api("Old key", true), login);
}

std::filesystem::path write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Binary mode keeps the bytes as given, which the zip archive needs. The stream closes on
  // return, so the file is complete when the caller uses the path.
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return path;
}

// Returns once the reading is over, whether it gave a preview or an error, so callers check which.
// EXPECT is used because ASSERT does not compile in a function that returns a value.
DesktopApp& start_import_of(testing::DesktopHarness& h, const std::string& path) {
  DesktopApp& app = h.app();
  app.ui_state().imports.path_text = path;
  ui::open_sheet(app, ui::sheets::Import{});
  h.ui_frames(2);
  EXPECT_TRUE(h.press("Read"));
  EXPECT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return !app.ui_state().imports.reading;
  }));
  h.ui_frames(1);
  return app;
}

TEST(ImportSheet, ReadsA1PuxExportPreselectsAgentCredentialsAndDeletesTheFileALinkNamed) {
  testing::DesktopHarness h;
  open_unlocked(h);
  const auto real = write_file(h.home() / "export.1pux", vault::testing::make_zip({{.data = export_data()}}));
  // The import is given this link under ~, so both the home shorthand and the link must be
  // resolved; the deletion check later looks at the target.
  std::filesystem::create_symlink(real, h.home() / "latest.1pux");
  testing::FreedMarkerScan scan(kImportedMarker);  // armed once the test's own copies are gone
  DesktopApp& app = start_import_of(h, "~/latest.1pux");
  auto& s = app.ui_state().imports;
  ASSERT_TRUE(s.preview) << s.read_error.value_or("");
  ASSERT_EQ(s.preview->items.size(), 3u);
  // The active API credential only: the archived one and the login wait for the owner.
  EXPECT_EQ(s.chosen, (std::vector<bool>{true, false, false}));
  ASSERT_TRUE(h.find("Import 1 credential"));
  ASSERT_TRUE(h.press("Old key"));  // its switch: archived in 1Password, importable
  h.ui_frames(2);
  const auto* login = h.find("Mail");
  ASSERT_TRUE(login);
  ASSERT_TRUE(h.press("Import 2 credentials"));
  EXPECT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return s.report.has_value();
  }));
  EXPECT_EQ(app.status_text, "Imported 2 credentials.");
  EXPECT_EQ(s.report->imported, 2u);
  EXPECT_TRUE(s.report->problems.empty());
  EXPECT_EQ(vault_items(app), 2u);
  auto archived = app.session().archived();
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->size(), 1u);

  h.ui_frames(1);
  ASSERT_TRUE(h.press("Delete the export file"));
  h.ui_frames(2);
  EXPECT_FALSE(std::filesystem::exists(real));  // the file that was read, not just the link
  EXPECT_TRUE(h.find("The export file is deleted."));
  EXPECT_FALSE(h.find("Delete the export file"));
  ASSERT_TRUE(h.press("Done"));
  h.ui_frames(2);
  EXPECT_FALSE(app.ui_state().sheet);
  EXPECT_FALSE(s.report);
  // Taken after Done has dropped the report, so memory freed by closing the sheet is covered as
  // well.
  EXPECT_EQ(scan.hits(), 0u) << "a freed block still held an imported secret";
}

TEST(ImportSheet, ReaderErrorsShowUnderThePathAndBackKeepsThePathText) {
  testing::DesktopHarness h;
  open_unlocked(h);
  const auto big = h.home() / "big.csv";
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The size is one byte over 32 MB, counted as 32 times 1024 times 1024 = 33,554,432.
    ASSERT_EQ(::ftruncate(fd, 33'554'433), 0);  // sparse: costs no disk
    ::close(fd);
  }
  struct Case {
    std::filesystem::path path;
    std::string_view error;
  };
  // The files are written while the array is filled. In the first, byte E9 opens a multi-byte
  // UTF-8 sequence, but a comma follows where a continuation byte must stand. The last path is
  // never created.
  const Case cases[] = {
      {write_file(h.home() / "latin1.csv", "Title,Password\nCaf\xE9,x\n"), "The CSV file is not UTF-8 text."},
      {write_file(h.home() / "untitled.csv", "Label,Password\nMail,x\n"),
       "The CSV file has no Title column. Export from 1Password again, as CSV."},
      {big, "The CSV file is larger than 32 MB."},
      {h.home() / "missing.1pux", "Tovrel cannot read the file. Check the path."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    DesktopApp& app = start_import_of(h, c.path.string());
    EXPECT_EQ(app.ui_state().imports.read_error.value_or(""), c.error);
    EXPECT_TRUE(h.find(c.error));
    ui::close_sheet(app);
  }
  // A blank path cannot be read.
  DesktopApp& app = h.app();
  // Three spaces are not an empty string, so this shows that the button looks past whitespace.
  app.ui_state().imports.path_text = "   ";
  ui::open_sheet(app, ui::sheets::Import{});
  h.ui_frames(2);
  ASSERT_TRUE(h.find("Read"));
  EXPECT_FALSE(h.find("Read")->enabled);
  ui::close_sheet(app);

  const auto csv = write_file(h.home() / "logins.csv", "Title,Username,Password\nMail,me,pw\n");
  start_import_of(h, csv.string());
  ASSERT_TRUE(app.ui_state().imports.preview);
  EXPECT_FALSE(h.find("Import 0 credentials")->enabled);
  ASSERT_TRUE(h.press("Back"));
  h.ui_frames(2);
  EXPECT_FALSE(app.ui_state().imports.preview);
  EXPECT_EQ(app.ui_state().imports.path_text, csv.string());
}

TEST(ImportSheet, AFileDroppedOnTheWindowBecomesThePathAndIsReadOnlyWhenAsked) {
  testing::DesktopHarness h;
  open_unlocked(h);
  DesktopApp& app = h.app();
  const auto csv = write_file(h.home() / "dropped export.csv", "Title,Username,Password\nMail,me,pw\n");
  const std::string csv_path = csv.string();
  // The items are raw C strings, so csv_path is a named string that outlives every drop, and the
  // vector lives until both frames are drawn.
  auto drop = [&](std::vector<const char*> items) {
    h.events().push(ui::kit::InputEvent::drop(items));
    h.ui_frames(2);
  };
  // No sheet takes it: nothing changes.
  drop({csv_path.c_str()});
  EXPECT_TRUE(app.ui_state().imports.path_text.empty());

  ui::open_sheet(app, ui::sheets::Import{});
  h.ui_frames(2);
  ASSERT_TRUE(h.press("~/Downloads/1PasswordExport.1pux"));
  h.ui_frames(2);
  h.events().type("~/typed.1pux");
  h.ui_frames(2);
  ASSERT_EQ(app.ui_state().imports.path_text, "~/typed.1pux");

  // Items that are no files leave the path as typed.
  drop({"https://example.org/export.1pux"});
  EXPECT_EQ(app.ui_state().imports.path_text, "~/typed.1pux");
  // The first file among them wins, over the text being edited; nothing is read yet.
  drop({"https://example.org/export.1pux", csv_path.c_str(), "/elsewhere/second.csv"});
  const auto& s = app.ui_state().imports;
  EXPECT_EQ(s.path_text, csv_path);
  EXPECT_FALSE(s.reading);
  EXPECT_FALSE(s.preview);
  EXPECT_FALSE(s.read_error);
  const ui::kit::AccessNode* field = h.find("~/Downloads/1PasswordExport.1pux");
  ASSERT_TRUE(field);
  // The field was being edited, so its drawn value is checked besides the state: both must have
  // taken the dropped path.
  EXPECT_EQ(field->value, csv_path);

  ASSERT_TRUE(h.press("Read"));
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return !app.ui_state().imports.reading;
  }));
  ASSERT_TRUE(s.preview);
  EXPECT_EQ(s.preview->items.size(), 1u);
}

TEST(ImportSheet, DuplicatesFoundAfterAnImportOpenTheirSheetAndDoneComesBackToTheReport) {
  testing::DesktopHarness h;
  open_unlocked(h);
  const auto file = write_file(h.home() / "export.1pux", vault::testing::make_zip({{.data = export_data("Twin")}}));
  // Two rounds import the same file, so the vault ends with two Twin items. Round 0 has Twin
  // preselected; in round 1 nothing is, and the press on Twin selects it, so the import button
  // reads the same in both.
  for (int round = 0; round < 2; ++round) {
    DesktopApp& app = start_import_of(h, file.string());
    auto& s = app.ui_state().imports;
    ASSERT_TRUE(s.preview);
    if (round == 1) {
      // Already in the vault: shown, and not chosen at first.
      EXPECT_TRUE(h.find("Already in the vault"));
      EXPECT_EQ(s.chosen, (std::vector<bool>{false, false, false}));
      ASSERT_TRUE(h.press("Twin"));
      h.ui_frames(2);
    }
    ASSERT_TRUE(h.press("Import 1 credential"));
    EXPECT_TRUE(h.frames_until([&] {
      h.ui_frame();
      return s.report.has_value();
    }));
    if (round == 0) ui::close_sheet(app);
  }
  DesktopApp& app = h.app();
  ASSERT_TRUE(app.ui_state().imports.report);
  EXPECT_TRUE(app.ui_state().imports.report->duplicates_found);
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Find Duplicates\u2026"));
  h.ui_frames(2);
  ASSERT_TRUE(app.ui_state().sheet);
  EXPECT_TRUE(std::holds_alternative<ui::sheets::Duplicates>(*app.ui_state().sheet));
  // The two Twin items form the one group; Old key and Mail were never imported.
  EXPECT_EQ(app.ui_state().duplicates.groups.size(), 1u);
  ASSERT_TRUE(h.press("Merge All Identical"));
  h.ui_frames(2);
  EXPECT_EQ(app.status_text, "Merged 1 group.");
  EXPECT_TRUE(h.find("No duplicates found."));
  ASSERT_TRUE(h.press("Done"));
  h.ui_frames(2);
  // Done goes back to the import sheet here, with the report still held, whereas Done on the
  // report itself closes the sheet and clears the report.
  ASSERT_TRUE(app.ui_state().sheet);
  EXPECT_TRUE(std::holds_alternative<ui::sheets::Import>(*app.ui_state().sheet));
  EXPECT_TRUE(app.ui_state().imports.report);
}

}  // namespace
}  // namespace tovrel::desktop
