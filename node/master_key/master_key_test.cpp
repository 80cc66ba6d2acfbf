/*
 * Runs open_key on a temporary directory, with a fake Secret Service or with no key store at all.
 * Each test gets its own fixture, then checks the returned key and source and what a start left
 * behind: modes, key file, stored secret and retired directory. relay.db is a plain text file
 * here, because retire looks only at whether it exists.
 */
#include "node/master_key/master_key.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/fake_secret_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::node::master_key {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The chmod sets the exact mode after the write, whatever the umask of the test run is.
void write_file(const fs::path& path, std::size_t bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'k');
  ::chmod(path.c_str(), mode);
}

bool is_key_text(const SecretText& key) {
  return key.size() == 64 && key.view().find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class MasterKey : public ::testing::Test {
 protected:
  // Not created here, so a test can also cover the first start, where open_key makes the
  // directory.
  fs::path dir() const { return tmp_.path() / "node"; }
  std::string stored() const {
    // Looks at the first item only, which is enough while a test stores a single secret.
    auto it = service_->items.begin();
    return it == service_->items.end() ? std::string() : it->second;
  }

  tovrel::testing::TempDir tmp_;
  // Must stay above keychain_: members are initialised in the order of their declaration, and
  // keychain_ takes this pointer.
  std::shared_ptr<tovrel::testing::FakeSecretService> service_ = std::make_shared<tovrel::testing::FakeSecretService>();
  SecretServiceStore keychain_{service_};
  NoKeychain no_keychain_;
};

TEST_F(MasterKey, WithoutAKeychainTheKeyIsAPrivateFileReusedOnTheNextStart) {
  auto first = open_key(no_keychain_, dir());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(is_key_text(first->key));
  EXPECT_EQ(first->source, KeySource::File);
  EXPECT_FALSE(first->retired);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / "master.key"), 0600u);
  EXPECT_EQ(fs::file_size(dir() / "master.key"), kKeyBytes);

  auto again = open_key(no_keychain_, dir());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->key.equals(first->key.view()));
}

TEST_F(MasterKey, KeyFilesThatCannotBeTrustedAreRefusedAndLeftInPlace) {
  struct Case {
    const char* what;
    std::size_t bytes;
    mode_t mode;
    bool link;
    const char* message;
  };
  // 31 and 33 bytes lie on both sides of the right length. The link points to a file with a good
  // length and mode, so only the link itself can cause the refusal.
  const Case cases[] = {
      {"short", 31, 0600, false, "The node key file has the wrong length. Remove it; Tovrel makes a new node."},
      {"long", 33, 0600, false, "The node key file has the wrong length. Remove it; Tovrel makes a new node."},
      {"readable by the group", 32, 0640, false,
       "Other users can read the node key file. Remove it; Tovrel makes a new node."},
      {"a link", 32, 0600, true, "The node key file is not a plain file."},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    const auto file = dir() / "master.key";
    if (c.link) {
      write_file(tmp_.path() / "elsewhere", c.bytes, c.mode);
      fs::create_symlink(tmp_.path() / "elsewhere", file);
    } else {
      write_file(file, c.bytes, c.mode);
    }
    auto opened = open_key(no_keychain_, dir());
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().code, "key_failed") << c.what;
    EXPECT_EQ(opened.error().message, c.message) << c.what;
    // symlink_status does not follow the link, so this checks that the link itself was left in
    // place.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << c.what;
  }
}

TEST_F(MasterKey, ANodeDirectoryOpenToOthersIsMadePrivateButALinkIsRefused) {
  fs::create_directories(dir());
  ::chmod(dir().c_str(), 0755);
  ASSERT_TRUE(open_key(no_keychain_, dir()));
  EXPECT_EQ(mode_of(dir()), 0700u);

  const auto linked = tmp_.path() / "linked";
  // The target is a private node directory that just opened, so the refusal comes from the link
  // alone.
  fs::create_directory_symlink(dir(), linked);
  auto refused = open_key(no_keychain_, linked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The node directory is not a directory.");
}

TEST_F(MasterKey, AKeyFileMovesIntoTheKeychainAndTheNodeKeepsItsData) {
  ASSERT_TRUE(open_key(no_keychain_, dir()));
  // The second open reads the key back from the file, so the comparison below uses the key on
  // disk.
  auto from_file = open_key(no_keychain_, dir());
  std::ofstream(dir() / "relay.db") << "data";

  auto moved = open_key(keychain_, dir());
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->source, KeySource::Keychain);
  EXPECT_TRUE(moved->key.equals(from_file->key.view()));
  EXPECT_FALSE(moved->retired);
  EXPECT_FALSE(fs::exists(dir() / "master.key"));
  EXPECT_TRUE(fs::exists(dir() / "relay.db"));
  EXPECT_EQ(stored().size(), kKeyBytes);
}

TEST_F(MasterKey, ANewKeyMovesAnOlderNodeAsideAndStartsEmpty) {
  // A database with neither a key file nor a stored secret stands for a node whose key is lost.
  fs::create_directories(dir());
  std::ofstream(dir() / "relay.db") << "sealed with a lost key";

  auto opened = open_key(keychain_, dir());
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(opened->retired);
  EXPECT_TRUE(opened->retired->filename().string().starts_with("node-lost-"));
  EXPECT_TRUE(fs::exists(*opened->retired / "relay.db"));
  // The new key went into the store, so the fresh directory has no master.key either.
  EXPECT_TRUE(fs::is_empty(dir()));
  EXPECT_EQ(mode_of(dir()), 0700u);

  // Without a node database nothing moves.
  fs::remove_all(dir());
  // With the first key still stored, the next start would reuse it and never reach the code that
  // makes a new one.
  service_->items.clear();
  auto fresh = open_key(keychain_, dir());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->retired);
}

TEST_F(MasterKey, AKeychainSecretOfAnotherLengthIsReplaced) {
  // Five bytes instead of 32, and no key file to take over, so a new key must replace them.
  service_->items[tovrel::testing::FakeSecretService::key(platform::kKeychainService, kKeyAccount)] = "short";
  auto opened = open_key(keychain_, dir());
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->source, KeySource::Keychain);
  EXPECT_TRUE(is_key_text(opened->key));
  EXPECT_EQ(stored().size(), kKeyBytes);
}

TEST_F(MasterKey, AKeychainThatFailsItsWritesStopsTheStart) {
  service_->fail_status = -25293;
  auto opened = open_key(keychain_, dir());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "key_failed");
  // This is the message for OtherFailure, which must not lead to the key file; the last check
  // shows that none was written.
  EXPECT_EQ(opened.error().message, "The node key is not available: the store said no");
  EXPECT_FALSE(fs::exists(dir() / "master.key"));
}

}  // namespace
}  // namespace tovrel::node::master_key
