/*
 * Checks the cloud probe against a scripted helper and a temporary home. The scripted answer is
 * changed between steps, and the number of requests the helper received shows whether a result
 * came from the cache or from a new question.
 */
#include "sync/cloud.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "native/native_test_support.hpp"
#include "platform/download_starter.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::sync::cloud {
namespace {

using native::testing::FakeHelpers;

constexpr std::string_view kCurrent =
    R"({"ok":true,"ubiquitous":true,"status":"current","downloading":false,"download_error":false,)"
    R"("download_requested":false})" "\n";
constexpr std::string_view kRequested =
    R"({"ok":true,"ubiquitous":true,"status":"not_downloaded","downloading":true,"download_error":false,)"
    R"("download_requested":true})" "\n";

// `probe` is built from `answers` and so must be declared after it. The constructor sets the
// helper later, which still reaches the probe because both share the same object.
struct Cloud {
  testing::TempHome home;
  FakeHelpers fake;
  std::shared_ptr<CloudAnswers> answers = std::make_shared<CloudAnswers>();
  SystemCloud probe{answers};
  std::filesystem::path file = home.path() / "Library/Mobile Documents/com~apple~CloudDocs/Tovrel/a.tovrel";
  Cloud() { answers->helper = usable_helper(fake.helpers()); }
  std::size_t asked() const { return FakeHelpers::requests(fake.helpers().helper).size(); }
};

TEST(CloudStatus, OnlyFilesOfTheUbiquitousAreaAreAskedAbout) {
  Cloud c;
  FakeHelpers::answer(c.fake.helpers().helper, std::string(kCurrent));
  EXPECT_FALSE(c.probe.status(c.home.path() / "Dropbox/Tovrel/a.tovrel"));
  EXPECT_EQ(c.asked(), 0u);
  EXPECT_TRUE(in_icloud_drive(c.home.path() / "Library/Mobile Documents/iCloud~other/x"));
  // A leading part of the area's path is not inside it.
  EXPECT_FALSE(in_icloud_drive(c.home.path() / "Library/Mobile"));
  EXPECT_EQ(c.probe.name(), "SystemCloud");
  EXPECT_EQ(c.answers->helper->quick_timeout, kHelperTimeout);
}

TEST(CloudStatus, AnswersAreCachedForUnderASecondAndDroppedByADownloadRequest) {
  Cloud c;
  FakeHelpers::answer(c.fake.helpers().helper, std::string(kCurrent));
  auto first = c.probe.status(c.file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "current");
  EXPECT_TRUE(c.probe.status(c.file));
  EXPECT_EQ(c.asked(), 1u);

  FakeHelpers::answer(c.fake.helpers().helper, std::string(kRequested));
  EXPECT_TRUE(c.probe.request_download(c.file));  // the helper asked for it, no brctl here
  EXPECT_EQ(c.asked(), 2u);
  // The third request proves that the download request dropped the cached "current", which is
  // still young enough to be served otherwise.
  auto again = c.probe.status(c.file);
  EXPECT_EQ(c.asked(), 3u);
  EXPECT_EQ(again->status, "not_downloaded");
  EXPECT_TRUE(again->downloading);

  // An answer exactly one second old already counts as expired, so sleeping for the full lifetime
  // is enough.
  std::this_thread::sleep_for(kAnswerLife);
  (void)c.probe.status(c.file);
  EXPECT_EQ(c.asked(), 4u);
}

TEST(CloudStatus, AnythingButAKnownUbiquitousAnswerIsNoStatusAndIsCachedToo) {
  Cloud c;
  FakeHelpers::answer(c.fake.helpers().helper, R"({"ok":true,"ubiquitous":false})" "\n");
  EXPECT_FALSE(c.probe.status(c.file));
  // The empty result is served from the cache, so the helper is not asked again about a file it
  // does not know as ubiquitous.
  EXPECT_FALSE(c.probe.status(c.file));
  EXPECT_EQ(c.asked(), 1u);
}

TEST(CloudStatus, WithoutAHelperDownloadsAreWhatTheStarterSays) {
  testing::TempHome home;
  // Fresh answers hold no helper, so `status` is empty even inside the area and `request_download`
  // depends on the starter alone.
  SystemCloud probe(std::make_shared<CloudAnswers>());
  const auto file = home.path() / "Library/Mobile Documents/com~apple~CloudDocs/Tovrel/b.tovrel";
  EXPECT_FALSE(probe.status(file));
  platform::install_download_starter(platform::system_download_starter());
  EXPECT_FALSE(probe.request_download(file));
  EXPECT_FALSE(usable_helper(native::NativeHelper::for_executable(home.path() / "nothing/tovrel")));
}

}  // namespace
}  // namespace tovrel::sync::cloud
