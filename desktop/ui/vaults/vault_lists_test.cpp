/*
 * Checks the two pure helpers of the vault lists, the short folder label and the colour index,
 * with fixed inputs and no files on disk.
 */
#include "desktop/ui/vaults/vault_lists.hpp"

#include <gtest/gtest.h>


namespace tovrel::desktop::ui::vaults {
namespace {

TEST(ShortLocation, NamesTheFolderOfAVaultFileAsTheOwnerKnowsIt) {
  const std::filesystem::path home = "/home/owner";
  // Lies below `home`, so its case passes only while the data folder is tested before the home
  // folder.
  const std::filesystem::path data = "/home/owner/Library/Application Support/Tovrel";
  struct Case {
    const char* path;
    bool with_home;
    const char* shown;
  } cases[] = {
      {"/home/owner/Library/Mobile Documents/com~apple~CloudDocs/Vaults/a.db", true, "iCloud Drive \u203A Vaults"},
      {"/home/owner/Library/Mobile Documents/com~apple~CloudDocs/a.db", true, "iCloud Drive"},
      {"/home/owner/Library/CloudStorage/GoogleDrive-me@x.com/My Drive/Team/Secrets/a.db", true,
       "Google Drive \u203A \u2026 \u203A Team \u203A Secrets"},
      {"/home/owner/Library/CloudStorage/Dropbox/Keys/a.db", true, "Dropbox \u203A Keys"},
      {"/home/owner/Library/CloudStorage/OneDrive-Corp/a.db", true, "OneDrive"},
      {"/home/owner/Library/CloudStorage/a.db", true, "Home \u203A Library \u203A CloudStorage"},
      {"/home/owner/a.db", true, "Home"},
      {"/Volumes/Backup/Vaults/2024/a.db", true, "Backup \u203A Vaults \u203A 2024"},
      {"/Volumes/Backup/Vaults/2024/a.db", false, "Backup \u203A Vaults \u203A 2024"},
      {"/home/owner/a.db", false, "/home/owner"},
      {"/home/owner/Library/Application Support/Tovrel/a.db", true, "On this computer"},
      {"/a.db", true, "/"},
      {"", true, ""},
  };
  // Without `with_home` no home folder is passed: /home/owner/a.db then shows its full folder
  // instead of Home, while the path under /Volumes reads the same either way. A failure prints the
  // path of its case.
  for (const auto& c : cases) {
    EXPECT_EQ(short_location(c.path, c.with_home ? std::optional(home) : std::nullopt, data), c.shown) << c.path;
  }
}

TEST(VaultColour, HashesTheNameOverItsBytes) {
  EXPECT_EQ(color_index(""), 0u);
  EXPECT_EQ(color_index("a"), 97u % 6);
  // 97 * 31 + 98 is 3105, so the index is 3; "a" alone gives 1.
  EXPECT_EQ(color_index("ab"), (97u * 31 + 98) % 6);
  EXPECT_EQ(color_index("Work"), color_index("Work"));
}

}  // namespace
}  // namespace tovrel::desktop::ui::vaults
