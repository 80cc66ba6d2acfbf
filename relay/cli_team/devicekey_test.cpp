/*
 * Tests both key stores, the lock and the choice between the stores, with settings kept in
 * temporary directories. `KeyFiles` supplies a team, a key and a file store, and `KeychainKeys`
 * adds a private Secret Service session and environment settings that lead the default store to
 * the same directory. Sharing the directory lets a test write through one store and look through
 * the other. The case without a Secret Service runs in a separate process.
 */
#include "relay/cli_team/devicekey.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/secret_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::devicekey {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order declared: `settings_` needs `dir_`, and `store_` needs
// `settings_`, so they must not be reordered.
class KeyFiles : public ::testing::Test {
 protected:
  // The text a save writes, without the file's final line feed.
  std::string key_text() const { return device::encode_b64(key_.pkcs8().bytes()); }
  // The mode is set after writing because the umask affects the mode a new file gets.
  void write(const fs::path& path, std::string_view text, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }

  tovrel::testing::TempDir dir_;
  fs::path settings_ = dir_.path() / "config" / "tovrel-team";
  FileKeyStore store_{settings_};
  ids::TeamId team_ = *ids::TeamId::generate();
  device::DeviceKey key_ = *device::DeviceKey::generate();
};

TEST_F(KeyFiles, ASavedKeyLoadsAgainAndIsPrivate) {
  ASSERT_TRUE(store_.save("https://relay.example", team_, key_));
  // `stat` also returns the file type bits, so the mask 0777 keeps just the permissions for the
  // comparison. The directory must be 0700, which the save has to bring about as the directory did
  // not exist before.
  struct stat st {};
  ASSERT_EQ(::stat(store_.key_path(team_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(settings_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto loaded = store_.load("https://relay.example", team_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->public_key(), key_.public_key());
}

TEST_F(KeyFiles, SavingNeverReplacesAKey) {
  // The URL may be empty here because the file store does not use it.
  ASSERT_TRUE(store_.save("", team_, key_));
  auto other = *device::DeviceKey::generate();
  auto again = store_.save("", team_, other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "This machine already has a device key for this team. Use another XDG_CONFIG_HOME.");
  // The error alone would not prove that the file was left as it was, so the first key is loaded
  // again.
  EXPECT_EQ((*store_.load("", team_))->public_key(), key_.public_key());
}

TEST_F(KeyFiles, ASaveWhileAnotherHoldsTheLockIsRefusedAtOnce) {
  // No second process is needed: `flock` locks belong to the open file description, and each
  // acquire opens the file anew.
  auto held = KeyLock::acquire(settings_, team_);
  ASSERT_TRUE(held);
  auto saved = store_.save("", team_, key_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "The device key store is locked. Try again after the other command stops.");
  EXPECT_EQ(saved.error().exit_code, kExitUsage);
}

// Saves that succeed, that fail and that find the store locked leave no lock file: a
// failed command left "device-<team>.lock" files in the settings folder before.
TEST_F(KeyFiles, NoSaveLeavesItsLockFileBehind) {
  const fs::path lock_file = settings_ / ("device-" + team_.str() + ".lock");
  // Looks for any file ending in ".lock", so one left under an unexpected name is found too.
  const auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(settings_)) {
      if (entry.path().extension() == ".lock") names.push_back(entry.path().filename().string());
    }
    return names;
  };
  ASSERT_TRUE(store_.save("", team_, key_));
  EXPECT_TRUE(leftovers().empty()) << "after a save";
  auto other = *device::DeviceKey::generate();
  ASSERT_FALSE(store_.save("", team_, other));
  EXPECT_TRUE(leftovers().empty()) << "after a refused save";
  {
    auto held = KeyLock::acquire(settings_, team_);
    ASSERT_TRUE(held);
    EXPECT_TRUE(fs::exists(lock_file));
    // The refused attempt closes its own descriptor but never becomes a `KeyLock`, so it must not
    // unlink the holder's file.
    EXPECT_FALSE(KeyLock::acquire(settings_, team_)) << "a second lock while the first is held";
    // `held` still exists after the move. `moved` is destroyed first and removes the file; `held`
    // then has no descriptor and does nothing.
    auto moved = std::move(*held);
    EXPECT_FALSE(KeyLock::acquire(settings_, team_)) << "the moved lock still holds";
  }
  EXPECT_TRUE(leftovers().empty()) << "after the lock was dropped";
  EXPECT_TRUE(KeyLock::acquire(settings_, team_)) << "the lock is free again";
}

TEST_F(KeyFiles, OnlyAPrivateRegularFileIsRead) {
  // Bits for group or others decide the result, so a file its owner can only read (0400) is
  // accepted.
  const struct {
    mode_t mode;
    bool accepted;
  } modes[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}};
  for (const auto& m : modes) {
    write(store_.key_path(team_), key_text() + "\n", m.mode);
    auto loaded = store_.load("", team_);
    EXPECT_EQ(loaded.has_value(), m.accepted) << std::oct << m.mode;
    if (!m.accepted) {
      EXPECT_EQ(loaded.error().message,
                "The device key file " + store_.key_path(team_).string() + " is not private. Set mode 600.");
    }
  }
  // The path must be free before a link can be created there. The link's target is a private file
  // with a valid key, so the link itself is the only reason for refusal.
  fs::remove(store_.key_path(team_));
  write(dir_.path() / "elsewhere.key", key_text(), 0600);
  fs::create_symlink(dir_.path() / "elsewhere.key", store_.key_path(team_));
  EXPECT_FALSE(store_.load("", team_));
}

TEST_F(KeyFiles, RemovingAMissingKeyIsNoErrorAndAMissingKeyIsNone) {
  EXPECT_TRUE(store_.remove("", team_));
  auto loaded = store_.load("", team_);
  // Two levels are checked: the outer value says the load worked, the inner one that there is no
  // key.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(KeyFiles, KeyTextsThatDecode) {
  // Surrounding blanks are dropped, but base64 padding is refused. Losing the first character
  // shifts all the bits after it, so the rest is no key. The run of 'A' is one character over the
  // limit and is refused before it is decoded.
  const std::pair<std::string, bool> texts[] = {
      {key_text(), true},
      {"  " + key_text() + "\n", true},
      {key_text() + "=", false},
      {key_text().substr(1), false},
      {std::string(kMaxKeyText + 1, 'A'), false},
      {"", false},
  };
  for (const auto& [text, valid] : texts) {
    auto key = decode_key(text);
    EXPECT_EQ(key.has_value(), valid) << text;
    if (!valid) {
      EXPECT_EQ(key.error().message, "The device key is not valid.");
    }
  }
}

// The default store in the Secret Service of a private session.
class KeychainKeys : public KeyFiles {
 protected:
  // Missing programs skip the test, while a session that could have started but did not is a
  // failure.
  void SetUp() override {
    if (!tovrel::testing::SecretSession::available()) GTEST_SKIP() << "dbus-daemon or gnome-keyring is missing";
    ASSERT_NE(tovrel::testing::SecretSession::shared(), nullptr) << "the private session did not start";
  }
  // Goes through `store` so that the choice made from the environment is tested too. It returns
  // null after a failure, so callers assert the pointer before using it.
  std::unique_ptr<KeyStore> keychain() const {
    auto chosen = devicekey::store();
    EXPECT_TRUE(chosen) << chosen.error().message;
    return chosen ? std::move(*chosen) : nullptr;
  }

  // Points the settings directory at `settings_`, so the inherited `store_` looks at the same key
  // file path as the default store.
  tovrel::testing::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  // Unset, whatever the surrounding environment says, so that the default store is chosen.
  tovrel::testing::ScopedEnv default_{"TOVREL_TEAM_KEY_STORE", std::nullopt};
  const std::string relay_ = "https://relay.example:8443";
};

TEST_F(KeychainKeys, AKeyIsSavedOnceLoadedAndRemovedWithoutAFile) {
  auto store = keychain();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->save(relay_, team_, key_));
  // The key must be in the service alone; a file here would take precedence in later loads.
  EXPECT_FALSE(fs::exists(store_.key_path(team_)));
  auto loaded = store->load(relay_, team_);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "no key" : loaded.error().message);
  EXPECT_EQ((*loaded)->public_key(), key_.public_key());

  auto again = store->save(relay_, team_, *device::DeviceKey::generate());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "This machine already has a device key for this team. Use another XDG_CONFIG_HOME.");
  EXPECT_EQ((*store->load(relay_, team_))->public_key(), key_.public_key());

  // Another settings directory is another member: it has no key of this team.
  {
    // The directory is part of the account and is read again on each call, so the same store
    // object now looks for a different item. When the scope ends, the first key is found again.
    tovrel::testing::ScopedEnv other("XDG_CONFIG_HOME", (dir_.path() / "other").string());
    EXPECT_FALSE(*store->load(relay_, team_));
  }
  ASSERT_TRUE(store->remove(relay_, team_));
  EXPECT_FALSE(*store->load(relay_, team_));
  // A second removal finds nothing and must still succeed.
  EXPECT_TRUE(store->remove(relay_, team_));
}

TEST_F(KeychainKeys, AKeyFileOfAnEarlierVersionStaysTheTeamsKey) {
  // Saved through the file store, to put a key file where the default store looks first.
  ASSERT_TRUE(store_.save(relay_, team_, key_));
  auto store = keychain();
  ASSERT_TRUE(store);
  auto loaded = store->load(relay_, team_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->public_key(), key_.public_key());
  auto second = store->save(relay_, team_, *device::DeviceKey::generate());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "This machine already has a device key for this team. Use another XDG_CONFIG_HOME.");
  ASSERT_TRUE(store->remove(relay_, team_));
  EXPECT_FALSE(fs::exists(store_.key_path(team_)));
  // With the file gone the service is asked, which shows that the refused save put no key there.
  EXPECT_FALSE(*store->load(relay_, team_));
}

TEST_F(KeychainKeys, TheAccountNamesHostTeamAndSettingsDirectory) {
  const std::string dir = (dir_.path() / "config" / "tovrel-team").string();
  // A trailing slash is dropped and an explicit port is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"https://relay.example:8443/", "relay.example:8443 " + team_.str() + " " + dir},
      {"https://relay.example", "relay.example " + team_.str() + " " + dir},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(KeychainStore::account(url, team_).value(), expected);
  // Without a scheme the URL is refused during normalising, and that error reaches the caller
  // unchanged.
  EXPECT_EQ(KeychainStore::account("relay.example", team_).error().message,
            "The relay URL must start with https:// (or http://127.0.0.1).");
}

// A fresh program: GDBus keeps the session connection of this one.
TEST(KeyStoreWithoutSecretService, TheDefaultSaysSoAndTheFileStoreStillWorks) {
  // The "threadsafe" style runs the test program afresh for the child, where a plain fork would
  // inherit the existing connection.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The bus address names a socket that does not exist, so both load and save must fail with the
  // advice to use the file store. Following that advice must then work in the same process. The
  // child reports through its exit code: 0 only when both parts held.
  EXPECT_EXIT(
      {
        tovrel::testing::TempDir dir;
        ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no.bus").string()).c_str(), 1);
        ::unsetenv("DISPLAY");
        const auto team = *ids::TeamId::generate();
        const auto key = *device::DeviceKey::generate();
        ::unsetenv("TOVREL_TEAM_KEY_STORE");
        auto keychain = devicekey::store();
        auto loaded = (*keychain)->load("https://relay.example", team);
        auto saved = (*keychain)->save("https://relay.example", team, key);
        const std::string said =
            "The Secret Service is not available for the device key. Set "
            "TOVREL_TEAM_KEY_STORE=file to keep it in a private file.";
        const bool refused = !loaded && loaded.error().message == said && loaded.error().exit_code == kExitUsage &&
                             !saved && saved.error().message == said;
        ::setenv("TOVREL_TEAM_KEY_STORE", "file", 1);
        auto file = devicekey::store();
        const bool filed = (*file)->save("https://relay.example", team, key).has_value() &&
                           (*file)->load("https://relay.example", team).value().has_value();
        std::_Exit(refused && filed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(KeyStoreChoice, TheSettingNamesTheFileStoreOrNothing) {
  tovrel::testing::TempDir dir;
  // Choosing "file" needs a settings directory, so one is provided.
  tovrel::testing::ScopedEnv home("XDG_CONFIG_HOME", dir.path().string());
  // Blanks alone count as unset, but blanks around a word are not forgiven. Naming the default
  // explicitly is refused as well.
  const std::pair<std::optional<std::string>, bool> values[] = {
      {std::nullopt, true}, {"file", true}, {"   ", true}, {" file", false}, {"keychain", false}};
  for (const auto& [value, chosen] : values) {
    tovrel::testing::ScopedEnv setting("TOVREL_TEAM_KEY_STORE", value);
    auto store = devicekey::store();
    EXPECT_EQ(store.has_value(), chosen) << value.value_or("(unset)");
    if (!chosen) {
      EXPECT_EQ(store.error().message, "TOVREL_TEAM_KEY_STORE must be file, or unset.");
    }
  }
}

}  // namespace
}  // namespace tovrel_relay::cli::devicekey
