/*
 * Runs FolderTransport against real files in a temporary directory. Each test builds a Drive, lays
 * out the files that a drive would hold, calls the transport and then looks at both the result and
 * what is left on disk. `put_with` takes the flush as an argument, which lets tests skip it or
 * make it fail. HungRead occupies the reading slot to show what happens to calls made while a
 * drive does not answer.
 */
#include "sync/folder_transport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <sstream>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "sync/directory.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::sync {
namespace {

using testing::TempDir;
using Kind = transport::RemoteState::Kind;

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

SyncStatus no_flush(const std::filesystem::path&) { return {}; }

// The members are initialised in this order, and each uses the one before it, so reordering them
// would break the paths. The folder itself is not created; a test that needs it does so first.
struct Drive {
  TempDir root;
  std::filesystem::path folder = root / "Tovrel";
  FolderTransport transport{folder, "Family.tovrel"};
};

TEST(FolderTransport, HeadReportsTheFileDigestAndNothingElse) {
  Drive d;
  std::filesystem::create_directories(d.folder);
  EXPECT_EQ(d.transport.head()->kind, Kind::Empty);
  put_file(d.folder / "Family.tovrel", "copy");
  auto head = d.transport.head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->kind, Kind::Present);
  EXPECT_EQ(head->head.sha256, crypto::sha256(crypto::view("copy")));
  // The folder transport fills in only the digest; the other head fields keep their defaults.
  EXPECT_EQ(head->head.version, 0u);
  EXPECT_EQ(head->head.size, 0u);
  EXPECT_FALSE(head->head.signed_head);
}

TEST(FolderTransport, AMissingAppFolderIsMadeAgainAndAMissingDriveIsUnavailable) {
  Drive d;
  // One call to head both reports Empty and creates the folder, which the next line checks on
  // disk.
  EXPECT_EQ(d.transport.head()->kind, Kind::Empty);
  EXPECT_TRUE(std::filesystem::is_directory(d.folder));
  // Two levels are missing here, the parent and the app's folder. Only the last one may be
  // created, so the transport reports the drive as unavailable.
  FolderTransport gone(d.root / "no-drive" / "Tovrel", "Family.tovrel");
  EXPECT_EQ(gone.head()->kind, Kind::Unavailable);
  EXPECT_EQ(gone.ensure_folder().error(), SyncError(SyncErrorKind::FolderUnavailable));
  // A plain file stands where the folder should be, which is not a missing folder either.
  put_file(d.root / "plain", "x");
  FolderTransport file(d.root / "plain", "Family.tovrel");
  EXPECT_EQ(file.ensure_folder().error(), SyncError(SyncErrorKind::FolderUnavailable));
}

TEST(FolderTransport, APlaceholderReportsDownloading) {
  Drive d;
  std::filesystem::create_directories(d.folder);
  // iCloud Drive's placeholder for a file that is not on this Mac: a leading dot, the name, then
  // ".icloud".
  put_file(d.folder / ".Family.tovrel.icloud", "");
  EXPECT_EQ(d.transport.head()->kind, Kind::Downloading);
}

TEST(FolderTransport, PutPlacesTheCheckedCopyAndClearsAnOldTemporary) {
  Drive d;
  std::filesystem::create_directories(d.folder);
  put_file(d.folder / "Family.tovrel", "old");
  put_file(d.folder / "Family.tovrel.push.nosync", "half written");
  put_file(d.root / "copy", "new copy");
  const auto digest = crypto::sha256(crypto::view("new copy"));
  // The expected version of 42 has no effect, since put ignores that argument.
  auto head = d.transport.put(d.root / "copy", digest, 42);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->sha256, digest);
  EXPECT_EQ(slurp(d.folder / "Family.tovrel"), "new copy");
  EXPECT_FALSE(std::filesystem::exists(d.folder / "Family.tovrel.push.nosync"));
  // The old file was made with default permissions; the result has mode 0600 because the rename
  // swaps in the new file rather than rewriting the old one.
  EXPECT_EQ(std::filesystem::status(d.folder / "Family.tovrel").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(FolderTransport, APutWhoseContentDoesNotMatchLeavesTheOldFile) {
  Drive d;
  std::filesystem::create_directories(d.folder);
  put_file(d.folder / "Family.tovrel", "old");
  put_file(d.root / "copy", "new copy");
  // The copy itself succeeds, but its digest is that of "new copy" and not of "other", so the work
  // stops before the rename.
  auto wrong = d.transport.put_with(d.root / "copy", crypto::sha256(crypto::view("other")), no_flush);
  EXPECT_EQ(wrong.error(), SyncError(SyncErrorKind::Io));
  EXPECT_EQ(slurp(d.folder / "Family.tovrel"), "old");
  EXPECT_FALSE(std::filesystem::exists(d.folder / "Family.tovrel.push.nosync"));
}

TEST(FolderTransport, AFlushThatTimesOutReportsItWithTheFileInPlace) {
  Drive d;
  std::filesystem::create_directories(d.folder);
  put_file(d.root / "copy", "new copy");
  auto late = d.transport.put_with(d.root / "copy", crypto::sha256(crypto::view("new copy")),
                                   [](const std::filesystem::path&) -> SyncStatus {
                                     return fail(SyncErrorKind::TimedOut);
                                   });
  // The flush runs after the rename, which is why the error and the new content are seen together.
  EXPECT_EQ(late.error(), SyncError(SyncErrorKind::TimedOut));
  EXPECT_EQ(slurp(d.folder / "Family.tovrel"), "new copy");
}

// Holds the reading slot for a while, as a drive that hangs in a read does.
class HungRead {
 public:
  HungRead() {
    // The shared future is copied into the work, so the slot's thread can go on waiting on it
    // after directory::read has returned to its caller at the deadline.
    done_ = std::async(std::launch::async, [gate = release_.get_future().share()] {
      return directory::read([gate] {
        gate.wait();
        return SyncResult<int>(0);
      });
    });
    // Gives the async thread time to take the slot before the test makes its own calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~HungRead() {
    // The gate has to open before the wait for idle below, or the slot's thread would never end.
    release_.set_value();
    (void)done_.get();
    // The caller gave up at its deadline; the slot's thread ends only now, and until it has,
    // the next read is refused at once as the slot's rules say.
    EXPECT_TRUE(directory::wait_idle(directory::Clock::now() + std::chrono::seconds(30)));
  }

 private:
  std::promise<void> release_;
  std::future<SyncResult<int>> done_;
};

TEST(FolderTransport, APutAndTheFolderCreationWaitForTheDeadlineNotForTheDrive) {
  Drive d;
  put_file(d.root / "copy", "new copy");
  {
    HungRead hung;
    const auto start = std::chrono::steady_clock::now();
    auto put = d.transport.put_with(d.root / "copy", crypto::sha256(crypto::view("new copy")), no_flush);
    EXPECT_EQ(put.error(), SyncError(SyncErrorKind::TimedOut));
    EXPECT_EQ(d.transport.ensure_folder().error(), SyncError(SyncErrorKind::TimedOut));
    // The bound covers both calls together.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  }
  // Checked after HungRead has released the slot and waited for idle, so a folder creation that
  // ran late would show up here.
  EXPECT_FALSE(std::filesystem::exists(d.folder));
}

TEST(FolderTransport, FetchCopiesTheFolderFileOut) {
  Drive d;
  std::filesystem::create_directories(d.folder);
  put_file(d.folder / "Family.tovrel", "remote");
  auto fetched = d.transport.fetch({}, d.root / "merge");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->sha256, codec::hex_encode(crypto::sha256(crypto::view("remote"))));
  EXPECT_EQ(slurp(d.root / "merge"), "remote");
}

}  // namespace
}  // namespace tovrel::sync
