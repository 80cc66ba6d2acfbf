/*
 * Runs the preferences against real files in temporary folders, because size limit, permissions
 * and leftovers show only on disk. The last test goes through `UiState`, which copies the values
 * in and out and remembers the path.
 */
#include "desktop/ui/ui_prefs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/ui/ui_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::ui_prefs {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary and closes at the end of the statement, so the text is in the file
// before the next load. Opening it also empties an earlier file.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The mask drops the file type and keeps the permission bits; 0 means the path could not be read.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(UiPrefs, ReadsObjectsAndArraysAndFallsBackToDefaultsOnAnyProblem) {
  struct Case {
    std::string text;
    UiPrefs expected;
  } cases[] = {
      {R"({"sidebar_hidden": true, "extra": 5})", UiPrefs{true, {}, false, false}},
      {R"({"open_folders": ["b", "a", "a"], "wifi_notice_seen": true})", UiPrefs{false, {"a", "b"}, false, true}},
      {R"([false, ["x"], true, false])", UiPrefs{false, {"x"}, true, false}},
      {R"({"feed_off": true, "feed_off": false})", UiPrefs{}},  // a repeated key refuses the file
      {R"({"sidebar_hidden": 1})", UiPrefs{}},
      {R"({"sidebar_hidden": true)", UiPrefs{}},
      {R"([true])", UiPrefs{}},
      {"", UiPrefs{}},
  };
  tovrel::testing::TempDir dir;
  for (const auto& c : cases) {
    write(dir / "ui.json", c.text);
    EXPECT_EQ(UiPrefs::load(dir / "ui.json"), c.expected) << c.text;
  }
  EXPECT_EQ(UiPrefs::load(dir / "none.json"), UiPrefs{});
}

TEST(UiPrefs, AFileOfExactly64KiBIsReadAndOneByteMoreIsIgnored) {
  tovrel::testing::TempDir dir;
  const std::string head = R"({"sidebar_hidden": true})";
  // Spaces after the closing brace are valid JSON, so the padding changes the size and nothing
  // else: 24 characters of text plus 65512 spaces make 65536.
  std::string text = head + std::string(kMaxFileBytes - head.size(), ' ');
  write(dir / "ui.json", text);
  EXPECT_TRUE(UiPrefs::load(dir / "ui.json").sidebar_hidden);
  write(dir / "ui.json", text + " ");
  EXPECT_FALSE(UiPrefs::load(dir / "ui.json").sidebar_hidden);
}

TEST(UiPrefs, SavesPrettyPrivateFileInANewPrivateFolderWithoutTemporaryLeftovers) {
  tovrel::testing::TempDir dir;
  // Two levels are missing here, and the mode of both is checked below.
  const fs::path folder = dir / "a" / "Tovrel";
  const UiPrefs prefs{true, {"f2", "f1"}, false, true};
  ASSERT_TRUE(prefs.save(folder / "ui.json"));
  std::ifstream in(folder / "ui.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "f2" was given first, but the set writes its names in sorted order.
  EXPECT_EQ(text,
            "{\n  \"sidebar_hidden\": true,\n  \"open_folders\": [\n    \"f1\",\n    \"f2\"\n  ],\n"
            "  \"feed_off\": false,\n  \"wifi_notice_seen\": true\n}\n");
  // The offset pins the layout of the empty list: 2 characters for the brace line, 27 for the
  // sidebar line with its newline, and 2 of indentation make 31.
  EXPECT_EQ(UiPrefs{}.to_text().find("\"open_folders\": []"), 31u);
  EXPECT_EQ(mode_of(folder / "ui.json"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  // A single entry means the temporary file is gone.
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(UiPrefs::load(folder / "ui.json"), prefs);
}

TEST(UiStatePrefs, LoadsSavesAndKeepsExpandedKeys) {
  tovrel::testing::TempDir dir;
  ui::UiState state;
  state.sidebar_hidden = true;
  state.save_prefs();  // no path yet: nothing written
  EXPECT_FALSE(fs::exists(dir / "ui.json"));
  state.load_prefs(dir.path());
  // With no file yet, loading replaces the true set above with the default, yet still remembers
  // the path for the save that follows.
  EXPECT_FALSE(state.sidebar_hidden);
  state.open_folders = {"u1"};
  state.feed_off = true;
  state.save_prefs();
  ui::UiState again;
  again.load_prefs(dir.path());
  EXPECT_EQ(again.open_folders, std::set<std::string>{"u1"});
  EXPECT_TRUE(again.feed_off);

  // Closing a key that was never opened is harmless.
  state.set_expanded("start-location", false);
  EXPECT_TRUE(state.expanded.empty());
  state.set_expanded("start-location", true);
  EXPECT_TRUE(state.is_expanded("start-location"));
  state.set_expanded("start-location", false);
  EXPECT_FALSE(state.is_expanded("start-location"));
}

}  // namespace
}  // namespace tovrel::desktop::ui_prefs
