/*
 * Runs the link installer on a temporary folder tree, passing the folders explicitly so that HOME
 * and the running program play no part. Each test builds its own Tree, installs or upsets one part
 * of it, then compares the result, the exact message or what is left on disk. The make_link
 * parameter lets a test fail the linking at a chosen call.
 */
#include "desktop/ui/settings/cli_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::ui::cli_tools {
namespace {
namespace fs = std::filesystem;

// An installed tree with the four programs, and an empty home.
struct Tree {
  tovrel::testing::TempDir dir;
  Folders folders;
  Tree() {
    const fs::path macos = dir.path() / "Tovrel.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    for (auto tool : kTools) {
      std::ofstream(macos / tool) << "#!/bin/sh\n";
      // A file made through a stream has no execute bit, and install refuses a tool without one.
      fs::permissions(macos / tool, fs::perms::owner_all);
    }
    fs::create_directories(dir.path() / "home");
    // The program must exist by now, because folders_for resolves it on disk. Tests build expected
    // paths from folders.tools and not from macos, as the two differ when the temporary folder
    // lies behind a link.
    folders = *folders_for(macos / "tovrel", dir.path() / "home");
  }
  fs::path link(std::string_view tool) const { return folders.links / tool; }
};

TEST(CliTools, InstallMakesTheMissingFolderAndAllFourLinksAndASecondRunChangesNothing) {
  Tree t;
  EXPECT_EQ(place(t.folders), Place::NotInstalled);
  ASSERT_TRUE(install(t.folders));
  for (auto tool : kTools) EXPECT_EQ(fs::read_symlink(t.link(tool)), t.folders.tools / tool);
  EXPECT_EQ(place(t.folders), Place::Installed);
  // All links are right by now, so install must skip each one before it reaches the maker; a
  // single call would turn the result into an error.
  ASSERT_TRUE(install(t.folders, [](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::io_error);  // any attempt to link would fail
  }));
}

TEST(CliTools, AForeignFileOrALinkElsewhereBlocksBeforeAnyLinkIsMade) {
  for (const bool as_link : {false, true}) {
    Tree t;
    fs::create_directories(t.folders.links);
    // Only the path stored in the link is compared, so the test does not depend on this target
    // being there.
    if (as_link) fs::create_symlink("/usr/bin/true", t.link("tovrel-hook"));
    else std::ofstream(t.link("tovrel-hook")) << "mine";
    auto r = install(t.folders);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("{} already exists. No commands were replaced. Move that file or choose another "
                                     "installation folder.",
                                     t.link("tovrel-hook").string()));
    // "tovrel" comes before "tovrel-hook" in kTools, so a link made while the checks still run
    // would show up here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.link("tovrel"))));
    EXPECT_EQ(place(t.folders), Place::NotInstalled);
  }
}

TEST(CliTools, AFailureAtTheThirdLinkRemovesTheTwoMadeInThisRun) {
  Tree t;
  int n = 0;
  auto r = install(t.folders, [&](const fs::path& target, const fs::path& link, std::error_code& ec) {
    // Calls one and two make real links for "tovrel" and "tovrel-mcp"; call three, for
    // "tovrel-hook", fails and leaves two to undo.
    if (++n == 3) {
      ec = std::make_error_code(std::errc::permission_denied);
      return;
    }
    fs::create_symlink(target, link, ec);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("Cannot install {}: {}. No existing commands were replaced.",
                                   t.link("tovrel-hook").string(),
                                   std::make_error_code(std::errc::permission_denied).message()));
  // Two links were removed, the third was not made and the fourth was not reached. symlink_status
  // would also find a dangling link.
  for (auto tool : kTools) EXPECT_FALSE(fs::exists(fs::symlink_status(t.link(tool)))) << tool;
}

TEST(CliTools, AToolWithoutExecuteBitsReadsAsNotInstalledAndIsRefused) {
  Tree t;
  ASSERT_TRUE(install(t.folders));
  // The links stay right and only the bits of one target change, so the result comes from the
  // permission test.
  fs::permissions(t.folders.tools / "tovrel-mcp", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(place(t.folders), Place::NotInstalled);
  auto r = install(t.folders);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("The app tool {} is not executable. Reinstall the complete Tovrel.app package.",
                                   (t.folders.tools / "tovrel-mcp").string()));
}

TEST(CliTools, AMissingToolOrHomeIsRefusedWithItsSentence) {
  Tree t;
  // The last name in kTools is the one removed, so the checks pass the other three first.
  fs::remove(t.folders.tools / "tovrel-sandbox");
  auto r = install(t.folders);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("The app package is missing {}. Reinstall the complete Tovrel.app package.",
                                   (t.folders.tools / "tovrel-sandbox").string()));
  // The program is still present, so the absent home is the only reason left to fail.
  auto no_home = folders_for(t.folders.tools / "tovrel", std::nullopt);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "Cannot locate your home folder.");
}

}  // namespace
}  // namespace tovrel::desktop::ui::cli_tools
