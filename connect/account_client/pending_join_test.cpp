/*
 * Checks the records of a waiting join and of a pending recovery in a temporary folder, and the
 * holding of a recovery code until it is taken. The fixture fills one well-made join; the tests
 * save it, or change one part of its JSON and write the raw text, and then look at both what load
 * returns and whether the file is still there. Both halves matter, since a refused record must
 * also be gone from the disk.
 */
#include "connect/account_client/pending_join.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "connect/account_client/creation.hpp"
#include "connect/account_client/recovery.hpp"
#include "connect/words.hpp"
#include "relay/device/keys.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::connect::account {
namespace {

namespace fs = std::filesystem;
namespace dev = tovrel_relay::device;

std::string new_key_text() { return dev::DeviceKey::generate()->public_key_b64(); }

// The folder of a Mac's account file, and a well-made record of each pending file.
class PendingFilesTest : public ::testing::Test {
 protected:
  // Fills the fields with values that pass the load checks, so a test that changes one thing knows
  // that this one thing caused the refusal. The keys are freshly generated, so public_key matches
  // no key made later in a test.
  void SetUp() override {
    join.origin = "http://127.0.0.1:9";
    join.account_id = "acc_abcdefgh27";
    join.link_hash = words::link_hash("a link code");
    join.device_name = "Home Mac";
    join.public_key = new_key_text();
    join.join_id = 7;
    join.confirmer_name = "Work Mac";
    join.confirmer = new_key_text();
    join.root = join.confirmer;
    join.list_version = 1;
    join.list_head = words::link_hash("the root entry");
    join.words = "one two three four five six";
    join.expires_at = 1'700'000'600;
  }

  fs::path join_file() const { return pending_join_path(account_file); }

  // Writes `text` as the pending join file with `mode`.
  void write_join(const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    // Creates the folder first, because an ofstream makes no folders and would fail without a
    // word. The mode is set after writing, which lets a case produce a file that save would not.
    fs::create_directories(account_file.parent_path());
    std::ofstream(join_file()) << text;
    fs::permissions(join_file(), mode);
  }

  // Goes through the text form, so the tests edit what save would serialize and not a separately
  // kept copy of the format.
  json::Json join_json() const { return json::Json::parse(json::fields::to_text<std::string, false, true>(join)); }

  testing::TempDir home;
  fs::path account_file = home / "connect" / "account.json";
  PendingJoinFile join;
};

TEST_F(PendingFilesTest, AWellMadeJoinFileIsKeptInEitherFormAndReadBack) {
  ASSERT_TRUE(join.save(account_file));
  struct stat st{};
  ASSERT_EQ(::stat(join_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(PendingJoinFile::load(account_file), join);

  // The array form carries no names, so a value is known by its position alone: the keys here must
  // stay in the order of PendingJoinFile::fields().
  json::Json array = json::Json::array();
  for (auto key : {"v", "origin", "account_id", "link_hash", "device_name", "public_key", "join_id", "confirmer_name",
                   "confirmer", "root", "list_version", "list_head", "words", "expires_at"})
    array.push_back(join_json()[key]);
  write_join(array.dump());
  EXPECT_EQ(PendingJoinFile::load(account_file), join);
}

TEST_F(PendingFilesTest, AnUnusableJoinFileIsDeletedAndReadsAsNone) {
  // Starts from a fresh copy of the valid record for each call, so changes of one case do not leak
  // into the next.
  const auto with = [&](const char* key, json::Json value) {
    json::Json j = join_json();
    j[key] = std::move(value);
    return j.dump();
  };
  json::Json without_words = join_json();
  without_words.erase("words");
  // The padded case adds kMaxFileBytes + 1 - size spaces, which makes the file exactly one byte
  // too long while its JSON stays valid; it is therefore refused for its length, not for its
  // content.
  struct Case {
    const char* what;
    std::string text;
    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
  } cases[] = {
      {"readable by the group", join_json().dump(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {"4 MiB and one byte", join_json().dump() + std::string(kMaxFileBytes + 1 - join_json().dump().size(), ' ')},
      {"version 3", with("v", 3)},
      {"an unknown field", with("extra", 1)},
      {"no words", without_words.dump()},
      {"list version 0", with("list_version", 0)},
      {"a confirmer that is no key", with("confirmer", "AAAA")},
      {"a name with a tab", with("device_name", "Home\tMac")},
  };
  for (const auto& c : cases) {
    write_join(c.text, c.mode);
    EXPECT_FALSE(PendingJoinFile::load(account_file)) << c.what;
    EXPECT_FALSE(fs::exists(join_file())) << c.what;
  }

  // A link in its place is not followed, and goes too.
  const fs::path elsewhere = home / "elsewhere.json";
  // The target is a complete, valid record saved elsewhere and moved. If load followed the link it
  // would succeed, so an empty result shows that the link itself was refused, and the last check
  // shows that deleting it left the target alone.
  ASSERT_TRUE(join.save(home / "x" / "account.json"));
  fs::rename(pending_join_path(home / "x" / "account.json"), elsewhere);
  fs::create_symlink(elsewhere, join_file());
  EXPECT_FALSE(PendingJoinFile::load(account_file));
  EXPECT_FALSE(fs::is_symlink(join_file()));
  EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(PendingFilesTest, AJoinFileOfAnotherKeyIsDeletedWithoutAskingTheService) {
  ASSERT_TRUE(join.save(account_file));  // made by another key; its origin serves nothing
  // A key of this computer, through the store interface the product uses.
  struct OneKey final : device_key::DeviceKeyStore {
    // Starts empty, so open_or_create finds no key and has to make and store one. That new key
    // differs from the join's public_key, which is the condition under test.
    std::optional<SecretBytes> key;
    device_key::KeyStoreResult<std::optional<SecretBytes>> read() override {
      return key ? std::optional<SecretBytes>(key->clone()) : std::nullopt;
    }
    device_key::KeyStoreResult<void> store(const SecretBytes& pkcs8) override {
      key = pkcs8.clone();
      return {};
    }
    // Empties the slot and reports whether a key had been there, in one step.
    device_key::KeyStoreResult<bool> remove() override { return std::exchange(key, std::nullopt).has_value(); }
    std::optional<std::string> keychain_account() const override { return std::nullopt; }
  } store;
  auto signer = device_key::AccountSigner::open_or_create(store);
  ASSERT_TRUE(signer);
  end_pending_join(account_file, **signer);
  EXPECT_FALSE(fs::exists(join_file()));
}

TEST_F(PendingFilesTest, AHeldCodeIsFoundByItsPathComponentsAndItsAccount) {
  auto code = words::RecoveryCode::generate();
  ASSERT_TRUE(code);
  // Copied before the code is moved into the holder, since it is needed later for the comparison.
  const std::string words_text(code->words().view());
  hold_pending_code(home / "connect" / "pending-recovery.json", "acc_abcdefgh27", std::move(*code));
  // A request for another account gets nothing and must leave the held code in place, or the next
  // take would fail.
  EXPECT_FALSE(take_pending_code(home / "connect" / "pending-recovery.json", "acc_bbbbbbbbbb"));
  // The doubled slash gives a different string but the same path components, so this finds the
  // code only if paths are compared as paths.
  auto taken = take_pending_code(fs::path(home.path().string() + "//connect/pending-recovery.json"), "acc_abcdefgh27");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->words().view(), words_text);
  // The code was handed out above, so a second take with the right path and account finds nothing.
  EXPECT_FALSE(take_pending_code(home / "connect" / "pending-recovery.json", "acc_abcdefgh27"));
}

TEST_F(PendingFilesTest, ARecoveryFileIsKeptOnlyForItsOriginAndKey) {
  PendingRecovery pending;
  pending.origin = "http://127.0.0.1:9";
  pending.account_id = "acc_abcdefgh27";
  pending.device_name = "New Mac";
  pending.public_key = new_key_text();
  pending.recovery_key = std::string(43, 'A');
  pending.signature = "c2ln";
  pending.recovery_signature = "c2ln";
  pending.statement = "c2ln";
  pending.sent_at = 1'700'000'000;
  const fs::path file = account_file.parent_path() / kPendingRecoveryFile;
  struct Case {
    const char* what;
    std::optional<std::string_view> origin;
    std::string key;
    bool kept;
  } cases[] = {
      {"its origin and key", pending.origin, pending.public_key, true},
      {"any origin", std::nullopt, pending.public_key, true},
      {"another origin", "http://127.0.0.1:10", pending.public_key, false},
      {"another key", pending.origin, new_key_text(), false},
  };
  for (const auto& c : cases) {
    // Saved anew for each case, because a refused load deletes the file and the next case would
    // otherwise start without one.
    ASSERT_TRUE(pending.save(account_file));
    EXPECT_EQ(PendingRecovery::load(account_file, c.origin, c.key).has_value(), c.kept) << c.what;
    EXPECT_EQ(fs::exists(file), c.kept) << c.what;
  }
  ASSERT_TRUE(pending.save(account_file));
  // Adds one group bit to an otherwise acceptable file, so the origin and the key still match and
  // only the permissions can cause the refusal.
  fs::permissions(file, fs::perms::group_read, fs::perm_options::add);
  EXPECT_FALSE(PendingRecovery::load(account_file, std::nullopt, pending.public_key));
  EXPECT_FALSE(fs::exists(file));
}

// Tries one byte below and one above the right length, so a check for a minimum or a maximum alone
// would not pass.
TEST(RecoveryKeyText, IsBase64urlOfExactly32Bytes) {
  EXPECT_TRUE(valid_recovery_key(dev::encode_b64(std::vector<std::uint8_t>(32, 1))));
  EXPECT_FALSE(valid_recovery_key(dev::encode_b64(std::vector<std::uint8_t>(31, 1))));
  EXPECT_FALSE(valid_recovery_key(dev::encode_b64(std::vector<std::uint8_t>(33, 1))));
}

}  // namespace
}  // namespace tovrel::connect::account
