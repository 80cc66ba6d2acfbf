/*
 * Drives the state behind the path fields through a fake panel backend, with no window and no real
 * file dialog. A test calls `start` with a key and the field's text, polls until the directory
 * worker has answered and the fake has recorded a request, then sets the fake's answer and polls
 * again. The waker callbacks do nothing, so the polling loop stands in for the repaints that would
 * drive a real frame.
 */
#include "desktop/ui/files/file_picker.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::ui::files {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// `asked` holds the number of requests seen by the last `opened`, so the same picker can open
// several panels in turn and tell a new request from an old one.
struct Picker {
  std::shared_ptr<platform::FakeFilePanels> panels = std::make_shared<platform::FakeFilePanels>();
  FilePickerState state{panels};
  Waker waker{[] {}, [](std::chrono::nanoseconds) {}};
  std::size_t asked = 0;
  auto& shared() { return *panels->shared(); }

  // Polls until the panel has been asked for (the directory worker has answered).
  const platform::PanelRequest& opened(std::string_view key, std::string& text) {
    const std::size_t before = asked;
    // 400 rounds of 5 ms give the worker about 2 seconds, in line with `kDirectoryWait`. The fake
    // must hold no answer yet, because `poll` has to return false here.
    for (int i = 0; i < 400 && shared().requests.size() == before; ++i) {
      EXPECT_FALSE(state.poll(waker, key, text));
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(shared().requests.size(), before);
    asked = shared().requests.size();
    return shared().requests.back();
  }
};

TEST(ExpandHome, ReplacesOnlyALeadingTildeSlash) {
  tovrel::testing::ScopedEnv home("HOME", "/home/owner");
  EXPECT_EQ(expand_home("~/Documents/a.db"), fs::path("/home/owner/Documents/a.db"));
  EXPECT_EQ(expand_home("~"), fs::path("~"));
  EXPECT_EQ(expand_home("~bob/a"), fs::path("~bob/a"));
  EXPECT_EQ(expand_home("/x/~/a"), fs::path("/x/~/a"));
  EXPECT_EQ(expand_home(""), fs::path());
  tovrel::testing::ScopedEnv none("HOME", std::nullopt);
  EXPECT_EQ(expand_home("~/a"), fs::path("~/a"));
}

TEST(FilePicker, ASavePanelStartsInTheTypedFolderWithTheTypedName) {
  tovrel::testing::TempHome home;
  fs::create_directories(home.path() / "Documents");
  Picker p;
  // The surrounding spaces must be trimmed before the "~/" is expanded, or the folder would not
  // match.
  std::string text = "  ~/Documents/work.db ";
  p.state.start(p.waker, "vault-create-path", text, PanelKind::SaveNewVault);
  const auto& request = p.opened("vault-create-path", text);
  EXPECT_TRUE(request.save);
  EXPECT_EQ(request.title, "Select the new vault file");
  EXPECT_EQ(request.directory, home.path() / "Documents");
  EXPECT_EQ(request.file_name, "work.db");

  p.shared().answer = std::optional<fs::path>("/chosen/new.db");
  EXPECT_FALSE(p.state.poll(p.waker, "another-field", text));  // another field leaves it alone
  EXPECT_TRUE(p.state.poll(p.waker, "vault-create-path", text));
  EXPECT_EQ(text, "/chosen/new.db");
  EXPECT_FALSE(p.state.pending());
}

TEST(FilePicker, AnExistingFolderKeepsTheDefaultNameAndOnePanelAtATime) {
  tovrel::testing::TempDir dir;
  Picker p;
  std::string text = dir.path().string();
  p.state.start(p.waker, "backup", text, PanelKind::SaveBackup);
  p.state.start(p.waker, "other", "elsewhere", PanelKind::PickVault);  // ignored while pending
  const auto& request = p.opened("backup", text);
  EXPECT_EQ(request.directory, dir.path());
  EXPECT_EQ(request.file_name, "tovrel.backup");
  EXPECT_EQ(p.shared().requests.size(), 1u);
}

TEST(FilePicker, EditedTextOrACancelKeepsTheFieldAndClosingDropsThePanel) {
  Picker p;
  std::string text = "/nowhere/at/all.db";
  p.state.start(p.waker, "vault-open-path", text, PanelKind::PickVault);
  p.opened("vault-open-path", text);
  text = "/typed/meanwhile.db";
  // The chosen path is discarded because the text differs from what `start` saw, yet this poll
  // still ends the panel, so the next `start` is accepted.
  p.shared().answer = std::optional<fs::path>("/chosen.db");
  EXPECT_FALSE(p.state.poll(p.waker, "vault-open-path", text));
  EXPECT_EQ(text, "/typed/meanwhile.db");

  // Clears the old answer first; left in place, it could end the next panel at once.
  p.shared().answer.reset();
  p.state.start(p.waker, "vault-open-path", text, PanelKind::PickVault);
  p.opened("vault-open-path", text);
  // An empty path inside a set answer is a cancel, unlike `reset()`, which leaves the panel open.
  p.shared().answer = std::optional<fs::path>();
  EXPECT_FALSE(p.state.poll(p.waker, "vault-open-path", text));
  EXPECT_EQ(text, "/typed/meanwhile.db");

  p.shared().answer.reset();
  p.state.start(p.waker, "vault-open-path", text, PanelKind::PickVault);
  p.opened("vault-open-path", text);
  const int closed = p.shared().closed;
  p.state.drop();
  EXPECT_EQ(p.shared().closed, closed + 1);
  EXPECT_FALSE(p.state.pending());
}

}  // namespace
}  // namespace tovrel::desktop::ui::files
