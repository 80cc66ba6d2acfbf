/*
 * Loads keys from real files in temporary directories and checks the key, its source or the exact
 * refusal. The tests go from making a key, through malformed and exposed files and the order of
 * the three sources, to the shortening of a tool's error output. Where a bad file is refused,
 * `load` is still called with creation allowed, so the tests also show that such a file counts as
 * an error and not as a missing key.
 */
#include "node/commands/keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::node::keys {
namespace {

namespace fs = std::filesystem;

// Exactly `kKeyChars` lower-case hex digits, so a case that adds nothing else must load.
const std::string kKey(64, 'c');

// The stream is a temporary that closes at the end of its statement, so the bytes are written
// before the mode changes. `chmod` sets the exact mode whatever the umask is, and can also take
// the owner's write permission away.
void write(const fs::path& path, std::string_view text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

TEST(NodeKey, MakesAPrivateKeyOnceAndReadsTheSameOneBack) {
  tovrel::testing::TempDir dir;
  auto none = load(dir.path(), std::nullopt, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, fmt::format("The node has no key yet ({}).", (dir / "master.key").string()));
  EXPECT_FALSE(fs::exists(dir / "master.key"));

  auto made = load(dir.path(), std::nullopt, true);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->source, Source::file);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "master.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The 64 key characters and one byte more, which reading the key back has to tolerate.
  EXPECT_EQ(st.st_size, 65);
  auto again = load(dir.path(), std::nullopt, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->key.equals(made->key.view()));
  EXPECT_EQ(ensure(dir.path()).value(), Source::file);
  EXPECT_TRUE(load(dir.path(), std::nullopt, false)->key.equals(made->key.view())) << "ensure replaced the key";
}

TEST(NodeKey, ReadsOnlyWellFormedPrivateKeyFiles) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string_view message_part;  // empty: the key loads
  };
  // The read limit is 256 bytes. 64 + 192 puts "zz" just past it, so it is not seen; 64 + 191
  // leaves only the first byte of a two-byte character inside it, and that cut-off rest is
  // accepted. The same lone byte at offset 64 of a 65-byte file is a real error.
  const Case cases[] = {
      {"blanks around", "\n  " + kKey + " \n\n", 0600, ""},
      {"owner read only", kKey + "\n", 0400, ""},
      {"anything after 256 bytes", kKey + std::string(192, ' ') + "zz", 0600, ""},
      {"a character across byte 256", kKey + std::string(191, ' ') + "\xc3\xa9", 0600, ""},
      {"broken UTF-8 within 256 bytes", kKey + "\xc3", 0600, "cannot be read"},
      {"upper case", std::string(64, 'C'), 0600, "is not 64 hex characters"},
      {"63 characters", std::string(63, 'c'), 0600, "is not 64 hex characters"},
      {"65 characters", std::string(65, 'c'), 0600, "is not 64 hex characters"},
      {"a g", std::string(63, 'c') + "g", 0600, "is not 64 hex characters"},
      {"group can read", kKey, 0640, "other users can read it; run `chmod 600` on it"},
  };
  for (const auto& c : cases) {
    tovrel::testing::TempDir dir;
    write(dir / "master.key", c.text, c.mode);
    auto loaded = load(dir.path(), std::nullopt, true);
    if (c.message_part.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
      EXPECT_EQ(loaded->key.view(), kKey) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_NE(loaded.error().message.find(c.message_part), std::string::npos) << loaded.error().message;
      EXPECT_EQ(loaded.error().exit_code, 1);
    }
  }
}

TEST(NodeKey, RefusesALinkOrADirectoryAndLeavesItAlone) {
  tovrel::testing::TempDir dir;
  write(dir / "real.key", kKey);
  // The target is a well-formed 0600 key, so only the link itself can cause the refusal.
  fs::create_symlink(dir / "real.key", dir / "master.key");
  EXPECT_EQ(load(dir.path(), std::nullopt, true).error().message,
            (dir / "master.key").string() + ": a link, not the key file.");
  EXPECT_TRUE(fs::is_symlink(dir / "master.key"));
  tovrel::testing::TempDir other;
  fs::create_directory(other / "master.key");
  EXPECT_EQ(load(other.path(), std::nullopt, true).error().message,
            (other / "master.key").string() + ": not a plain file.");
}

TEST(NodeKey, ChoosesTheCredentialThenTheEncryptedFileThenThePlainOne) {
  tovrel::testing::TempDir dir;
  tovrel::testing::TempDir creds;
  write(dir / "master.key", kKey);
  EXPECT_EQ(source_for(dir.path(), creds.path()).source, Source::file) << "an empty credentials folder counts";
  // This text is no usable credential: the choice depends on the file being there, not on its
  // content.
  write(dir / "master.key.cred", "sealed");
  const auto encrypted = source_for(dir.path(), creds.path());
  EXPECT_EQ(encrypted.source, Source::encrypted);
  EXPECT_EQ(encrypted.path, dir / "master.key.cred");
  // `ensure` never runs the credential tool: only the service can open the key.
  EXPECT_EQ(ensure(dir.path()).value(), Source::encrypted);
  // The service's credential is read without the mode check.
  write(creds / "tovrel-node-key", kKey + "\n", 0644);
  // All three sources exist at this point, so the result shows which one wins.
  auto loaded = load(dir.path(), creds.path(), false);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->source, Source::credential);
  EXPECT_EQ(loaded->key.view(), kKey);
}

TEST(NodeKey, ShowsTheFirstLineOfAToolsErrors) {
  EXPECT_EQ(first_line(""), "no message");
  EXPECT_EQ(first_line(" \r\n\n  Failed to decrypt.\r\nmore\n"), "Failed to decrypt.");
  EXPECT_EQ(first_line(std::string(200, 'e') + "\n"), std::string(80, 'e'));
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one. The
  // control character becomes "?", the invalid byte U+FFFD in its three UTF-8 bytes.
  EXPECT_EQ(first_line("a\x01"
                       "b\xff"),
            "a?b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tovrel_relay::node::keys
