/*
 * Exercises the account state file in a temporary home. The fixture builds one valid root state,
 * and the tests save it, or write an edited copy of its JSON past save, and then load the result.
 * Checks cover the returned state or error kind and, where it matters, the bytes and modes left on
 * disk, since a refused file or state must leave the old contents alone.
 */
#include "connect/account_client/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "relay/device/keys.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::connect::account {
namespace {

namespace fs = std::filesystem;

// A real generated key, because for_root gets a list head only from a key that decodes to a point.
std::string new_key() { return tovrel_relay::device::DeviceKey::generate()->public_key_b64(); }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes without save and its checks, so that a test can set up contents and modes that save would
// not produce.
void write_raw(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before its mode is set.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  // Keeps the permission bits and drops the file type that st_mode also holds.
  return st.st_mode & 0777;
}

class AccountStateTest : public ::testing::Test {
 protected:
  // The order of these members matters: each initialiser uses members declared above it, from home
  // to folder to file, and from key to state.
  testing::TempDir home;
  fs::path folder = home / ".local/share/tovrel/connect";
  fs::path file = folder / "account.json";
  std::string key = new_key();
  AccountState state = AccountState::for_root("https://connect.example", "acc_abcdefgh27", "dev_abcdefgh27",
                                              "Work Mac", key, 1'700'000'000);

  // The saved state's JSON with `edit` applied, written as the file.
  void write_edited(const std::function<void(json::Json&)>& edit, mode_t mode = 0600) {
    // Starts from the valid state's own text, so that a case differs from a good file only by its
    // edit.
    auto document = json::parse_strict(json::fields::to_text<std::string, false, true>(state));
    ASSERT_TRUE(document);
    edit(*document);
    write_raw(file, document->dump(2), mode);
  }
  ConnectResult<std::optional<AccountState>> load(AccountState::Repair repair = AccountState::Repair::write_back) {
    return AccountState::load(file, repair);
  }
};

TEST_F(AccountStateTest, ARootStateIsSavedPrivatelyAndReadBackEqual) {
  ASSERT_TRUE(state.is_valid());
  EXPECT_EQ(state.known, std::vector<std::string>{key});
  // 43 characters are what 32 bytes take in base64 without padding: 256 bits in groups of 6 make
  // 42.7, rounded up.
  EXPECT_EQ(state.list_head.size(), 43u);
  auto nothing = load();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);  // no file yet

  ASSERT_TRUE(state.save(file));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"account.json"});  // no temporary file stays

  const std::string text = read_all(file);
  // Fixes the order of the keys, which follows fields(), and the indent of two spaces.
  EXPECT_TRUE(text.starts_with("{\n  \"v\": 4,\n  \"origin\": \"https://connect.example\""));
  EXPECT_NE(text.back(), '\n');
  // An absent name is written as null, while the absent recovery fields are left out.
  // PendingRotation has a "recovery_key" too, so the next search would also find a pending
  // rotation.
  EXPECT_NE(text.find("\"name\": null"), std::string::npos);
  EXPECT_EQ(text.find("recovery_key"), std::string::npos);
  EXPECT_EQ(text.find("recovered_at"), std::string::npos);

  const auto b64 = [](std::size_t size, std::uint8_t fill) {
    return tovrel_relay::device::encode_b64(std::vector<std::uint8_t>(size, fill));
  };
  // Fills in fields that the first save left out or empty, so that the comparison below covers
  // them too. The sizes keep to valid_pending: 32 bytes for each key, and 70 for a signature of at
  // most 128.
  state.recovery_key = b64(32, 1);
  state.recovery_pending = PendingRotation{b64(32, 1), b64(32, 2), b64(70, 3), true};
  state.peers.push_back({"acc_peerpeer22", new_key(), std::nullopt, "Sam", 0, "", {}, {}, false});
  state.stores.push_back({"t_abcdefgh27", "self", {"acc_peerpeer22"}, {}});
  ASSERT_TRUE(state.save(file));
  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().text());
  EXPECT_EQ(**loaded, state);
}

TEST_F(AccountStateTest, AFileThatFailsItsChecksIsRefusedAndLeftAsItIs) {
  // The two version 2 cases reach the same error in different ways: the one with another layout
  // fails the parse and is recognised by earlier_version, the other parses and is caught by the
  // version test at the end of load.
  struct Case {
    const char* what;
    std::function<void(json::Json&)> edit;
    ConnectErrorKind kind;
  } cases[] = {
      {"an unknown key", [](json::Json& j) { j["extra"] = 1; }, ConnectErrorKind::LocalFailure},
      {"65 known devices", [&](json::Json& j) { j["known"] = std::vector<std::string>(65, key); },
       ConnectErrorKind::LocalFailure},
      {"a version above 4", [](json::Json& j) { j["v"] = 5; }, ConnectErrorKind::LocalFailure},
      {"a version 3 file with peers",
       [&](json::Json& j) {
         // The store entry keeps load from raising the version to 4. The state then fails is_valid
         // as version 3, which is not below the first version read, so the error is LocalFailure
         // and not OldAccountFile.
         j["v"] = 3;
         j["stores"] = json::Json::parse(R"([{"team_id":"t_abcdefgh27","owner":"self","members":[],"ended":[]}])");
       },
       ConnectErrorKind::LocalFailure},
      {"version 2 with another layout", [](json::Json& j) { j = json::Json{{"v", 2}, {"account", "x"}}; },
       ConnectErrorKind::OldAccountFile},
      {"a parseable version 2", [](json::Json& j) { j["v"] = 2; }, ConnectErrorKind::OldAccountFile},
      {"the own account pinned",
       [&](json::Json& j) {
         // The pin carries the state's own account id, which is_valid passes to share::valid_state
         // along with the peers.
         j["peers"] = json::Json::array({json::fields::to_document(
             share::PeerPin{"acc_abcdefgh27", key, std::nullopt, "", 0, "", {}, {}, false})});
       },
       ConnectErrorKind::LocalFailure},
      {"a name with a control character", [](json::Json& j) { j["device_name"] = "Work\x01Mac"; },
       ConnectErrorKind::LocalFailure},
  };
  for (const auto& c : cases) {
    write_edited(c.edit);
    const std::string before = read_all(file);
    auto loaded = load();
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error(), ConnectError(c.kind)) << c.what;
    // The load ran with write_back, so equal bytes show that a refused file is not rewritten even
    // when writing is allowed.
    EXPECT_EQ(read_all(file), before) << c.what;
  }
}

TEST_F(AccountStateTest, OnlyAPrivateRegularFileOfAtMostFourMebibytesIsRead) {
  ASSERT_TRUE(state.save(file));
  ::chmod(file.c_str(), 0644);
  // 0644 & 077 leaves 044, so read rights for others are enough to refuse the file.
  EXPECT_EQ(load().error(), ConnectError(ConnectErrorKind::LocalFailure));
  ::chmod(file.c_str(), 0600);
  const fs::path elsewhere = home / "elsewhere.json";
  fs::rename(file, elsewhere);
  // The target is the valid file with mode 0600 again, so the link is the only reason for the
  // refusal.
  fs::create_symlink(elsewhere, file);
  EXPECT_EQ(load().error(), ConnectError(ConnectErrorKind::LocalFailure));
  // Removes the link and not its target; otherwise the next write would go through the link into
  // elsewhere.json.
  fs::remove(file);
  // One byte past the limit: 4 * 1024 * 1024 + 1 = 4194305.
  write_raw(file, std::string(kMaxFileBytes + 1, ' '));
  EXPECT_EQ(load().error(), ConnectError(ConnectErrorKind::LocalFailure));
}

TEST_F(AccountStateTest, AVersionThreeFileWithoutSharingReadsAsVersionFour) {
  // The three erased keys are marked Need::defaulted, so the strict parse accepts their absence
  // and fills in the defaults.
  write_edited([](json::Json& j) {
    j["v"] = 3;
    j.erase("peers");
    j.erase("stores");
    j.erase("recovery_unseen");
  });
  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().text());
  EXPECT_EQ((*loaded)->v, 4u);
  // Equal because the fixture holds the same defaults and load has raised the version in memory.
  EXPECT_EQ(**loaded, state);
  ASSERT_TRUE((*loaded)->save(file));
  EXPECT_TRUE(read_all(file).starts_with("{\n  \"v\": 4,"));
}

TEST_F(AccountStateTest, EndedEntriesThatAreNoAccountIdsAreDroppedAndWrittenBackOnlyWhenAsked) {
  state.stores.push_back({"t_abcdefgh27", "self", {"acc_peerpeer22"}, {"acc_gonegone22"}});
  // Puts one bad id behind a good one, so the repair must remove a single entry and keep the
  // store.
  write_edited([](json::Json& j) { j["stores"][0]["ended"].push_back("not an account"); });
  const std::string before = read_all(file);
  auto kept = load(AccountState::Repair::in_memory);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->stores[0].ended, std::vector<std::string>{"acc_gonegone22"});
  EXPECT_EQ(read_all(file), before);

  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded);
  // Both modes return the same state; they differ only in what happens to the file.
  EXPECT_EQ(**loaded, **kept);
  EXPECT_EQ(read_all(file).find("not an account"), std::string::npos);
}

TEST_F(AccountStateTest, AnInvalidStateIsNotSavedAndAnOpenFolderIsTightened) {
  ASSERT_TRUE(state.save(file));
  const std::string before = read_all(file);
  AccountState twice = state;
  const share::PeerPin pin{"acc_peerpeer22", key, std::nullopt, "", 0, "", {}, {}, false};
  // Two equal pins for one account make the state invalid, so save must stop before it touches the
  // file.
  twice.peers = {pin, pin};
  EXPECT_EQ(twice.save(file).error(), ConnectError(ConnectErrorKind::InvalidValue));
  EXPECT_EQ(read_all(file), before);

  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(state.save(file));
  EXPECT_EQ(mode_of(folder), 0700u);
  fs::remove_all(folder);
  // Only the parent is made again, which leaves the folder's name free for the link.
  fs::create_directories(folder.parent_path());
  fs::create_symlink(home.path(), folder);  // a linked folder is not written through
  EXPECT_EQ(state.save(file).error(), ConnectError(ConnectErrorKind::LocalFailure));
}

}  // namespace
}  // namespace tovrel::connect::account
