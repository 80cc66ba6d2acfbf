/*
 * Checks the browser table, the app-tree lookup, the manifest and the owner's sentences against a
 * temporary home folder. The manifest test is one sequence: each step starts from the files the
 * one before it left, so its order matters.
 */
#include "browser/install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tovrel::browser::install {
namespace {

// Makes the parent folders first and replaces any file already there.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(BrowserInstall, BrowsersAndBundlesAreFoundExactly) {
  EXPECT_EQ(find("Chrome"), nullptr);
  ASSERT_NE(find("chrome"), nullptr);
  EXPECT_EQ(find("chrome")->name, "Google Chrome");
  EXPECT_EQ(browsers().size(), 7u);
  EXPECT_EQ(bundle_contents("/opt/Tovrel.app/Contents/MacOS"), fs::path("/opt/Tovrel.app/Contents"));
  EXPECT_EQ(bundle_contents("/opt/Tovrel.app/Contents/MacOS/"), fs::path("/opt/Tovrel.app/Contents"));
  // The extension's case counts, and the next line shows that a folder without ".app" is refused
  // as well.
  EXPECT_EQ(bundle_contents("/opt/Tovrel.APP/Contents/MacOS"), std::nullopt);
  EXPECT_EQ(bundle_contents("/opt/Tovrel/Contents/MacOS"), std::nullopt);
  const Install install{"/opt/Tovrel.app/Contents"};
  EXPECT_EQ(install.host(), "/opt/Tovrel.app/Contents/MacOS/tovrel-browser-host");
  EXPECT_EQ(install.extension_dir(), "/opt/Tovrel.app/Contents/Resources/browser-extension");
  // Holds as long as the build's install prefix is not /opt.
  EXPECT_FALSE(install.is_installed_app());
  EXPECT_TRUE(Install{installed_contents().string() + "/"}.is_installed_app());
}

TEST(BrowserInstall, ManifestIsConnectedCheckedAndRemoved) {
  tovrel::testing::TempDir home;
  const Browser& chrome = *find("chrome");
  const fs::path host = "/opt/Tovrel.app/Contents/MacOS/tovrel-browser-host";
  // The home folder is still empty: no manifest, no data folder and no sandbox folder.
  EXPECT_TRUE(std::holds_alternative<NoBrowser>(state(home.path(), chrome, host)));

  auto written = connect(home.path(), chrome, host);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, home.path() / ".config/google-chrome/NativeMessagingHosts/com.ostrun.tovrel.json");
  std::ifstream in(*written);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, manifest(host));
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
  // The quotes around the shorter names make the search match the keys, not the same letters
  // inside a value. The positions must rise for the keys to be in alphabetical order.
  const auto order = {text.find("allowed_origins"), text.find("description"), text.find("\"name\""),
                      text.find("\"path\""), text.find("\"type\"")};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // A trailing "/" on the host's path must not turn a connected browser into OtherHost.
  EXPECT_TRUE(std::holds_alternative<Connected>(state(home.path(), chrome, host.string() + "/")));

  // The file is there and readable but is not JSON, so it counts as another host's, with an empty
  // path.
  write(*written, "not json");
  const auto garbled = state(home.path(), chrome, host);
  ASSERT_TRUE(std::holds_alternative<OtherHost>(garbled));
  EXPECT_EQ(std::get<OtherHost>(garbled).path, "");
  write(*written, R"({"path":"/usr/bin/other-host"})");
  EXPECT_EQ(std::get<OtherHost>(state(home.path(), chrome, host)).path, "/usr/bin/other-host");
  // Root reads a file whatever its mode, so the unreadable case can be tested only as another
  // user.
  if (::geteuid() != 0) {
    ::chmod(written->c_str(), 0);
    // The manifest cannot be opened, but the data folder that connect made is there, hence
    // NotConnected.
    EXPECT_TRUE(std::holds_alternative<NotConnected>(state(home.path(), chrome, host)));
    ::chmod(written->c_str(), 0600);
  }

  EXPECT_EQ(disconnect(home.path(), chrome), true);
  // A second removal is no error; it only reports that nothing was there.
  EXPECT_EQ(disconnect(home.path(), chrome), false);
  // disconnect leaves the data folder behind, so the answer does not go back to NoBrowser.
  EXPECT_TRUE(std::holds_alternative<NotConnected>(state(home.path(), chrome, host)));

  // A stale temporary file of a failed connect does not stop the next one.
  write(home.path() / ".config/google-chrome/NativeMessagingHosts/com.ostrun.tovrel.json.tmp", "half");
  // The temporary file is opened with O_EXCL, so this passes only because connect removes the old
  // one first.
  EXPECT_TRUE(connect(home.path(), chrome, host));
}

TEST(BrowserInstall, SandboxedPackagesAreExplained) {
  tovrel::testing::TempDir home;
  const Browser& chromium = *find("chromium");
  // No ".config/chromium" is made: with it, state would answer NotConnected before looking for a
  // snap.
  fs::create_directories(home.path() / "snap/chromium");
  const auto confined = state(home.path(), chromium, "/x");
  ASSERT_TRUE(std::holds_alternative<Unsupported>(confined));
  EXPECT_EQ(Unsupported::explain(std::get<Unsupported>(confined).kind, chromium),
            "The Chromium snap cannot start Tovrel's browser host: its confinement hides /usr/lib/tovrel. Tovrel works "
            "only with a browser that runs outside any sandbox and sees the files of this computer as Tovrel sees "
            "them. Use Google Chrome, or Chromium from a .deb.");
  // state never gives NoPackage, so its sentence is checked directly.
  EXPECT_EQ(Unsupported::explain(UnsupportedKind::NoPackage, *find("edge")),
            "Tovrel finds no packaged Microsoft Edge that its browser check can verify. Use Google Chrome, or "
            "Chromium from a .deb.");
}

}  // namespace
}  // namespace tovrel::browser::install
