/*
 * Runs a key store against a real file in a temporary directory and checks both what its calls
 * return and the text left on disk. GoogleTest builds a new fixture for each test, so no entry
 * carries over from one to the next. Entries normally go in through the store itself; files in
 * another state are planted directly, past the store, to see how the next call treats them. Error
 * and warning texts are compared in full, so rewording one in the store means changing it here
 * too.
 */
#include "relay/cli_team/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::keystore {
namespace {

namespace fs = std::filesystem;

// 43 characters of 6 bits give 258 bits: 32 whole bytes and 2 spare bits, hence no padding.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31

class ItemKeys : public ::testing::Test {
 protected:
  // Leaves item_id, risk, scope and reversibility at the defaults of KeyEntry; tests vary the uid,
  // which must be unique in the file, and the team.
  KeyEntry entry(std::string uid, std::optional<ids::TeamId> team) const {
    KeyEntry e;
    e.relay_url = "https://relay.example";
    e.team = "Platform";
    e.team_id = std::move(team);
    e.uid = std::move(uid);
    e.name = "Stripe";
    e.env_name = "STRIPE_KEY";
    e.environment = "staging";
    e.hosts = {"api.stripe.com"};
    e.key = tovrel::SecretText(kKey);
    e.created_at = 1700000000;
    return e;
  }
  // Reads the file past the store's parser, so tests can check layout and leftovers. A missing
  // file gives an empty string.
  std::string text() const {
    std::stringstream s;
    s << std::ifstream(store_.file()).rdbuf();
    return s.str();
  }
  // Creates the directory first, since the store may not have saved anything yet. Mode 0600 keeps
  // the warning about open permissions out of tests that are not about it.
  void write(std::string_view body) {
    fs::create_directories(dir_.path() / "cfg");
    std::ofstream(store_.file()) << body;
    ::chmod(store_.file().c_str(), 0600);
  }

  tovrel::testing::TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this path is built
  // from dir_.
  KeyStore store_{dir_.path() / "cfg"};
  ids::TeamId team_ = *ids::TeamId::generate();
};

TEST_F(ItemKeys, AnEntryIsAddedFinishedReadForItsTeamAndRemoved) {
  // No file exists yet, and that loads as an empty list, not as an error.
  auto none = store_.load();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(store_.add(entry(std::string(32, 'a'), team_)));
  ASSERT_TRUE(store_.add(entry(std::string(32, 'b'), std::nullopt)));
  struct stat st {};
  ASSERT_EQ(::stat(store_.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The search starts at the second entry's uid, because the first entry does have a team_id.
  EXPECT_EQ(text().find("\"team_id\"", text().find("bbbb")), std::string::npos) << "no team id, no field";

  // An empty host list keeps the hosts; a list replaces them.
  ASSERT_TRUE(store_.finish(std::string(32, 'a'), 41, {}));
  // The entry added without a team is not returned here, which is why the size is 1 although the
  // file holds two.
  auto mine = store_.load_for_team(team_);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].item_id, 41u);
  EXPECT_EQ((*mine)[0].hosts, std::vector<std::string>{"api.stripe.com"});
  // Finishing an entry that already has its item id is allowed and updates the hosts.
  ASSERT_TRUE(store_.finish(std::string(32, 'a'), 41, {"api.stripe.com", "files.stripe.com"}));
  EXPECT_EQ((*store_.load_for_team(team_))[0].hosts.size(), 2u);
  auto key = (*mine)[0].item_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), kItemKeyBytes);
  EXPECT_EQ(key->data()[31], 31);

  auto twice = store_.add(entry(std::string(32, 'a'), team_));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "The key file already has this uid.");
  EXPECT_EQ(store_.finish(std::string(32, 'c'), 1, {}).error().message, "The key file has no entry for this item.");

  ASSERT_TRUE(store_.remove(std::string(32, 'a')));
  EXPECT_TRUE(store_.load_for_team(team_)->empty());
  EXPECT_EQ(store_.load()->size(), 1u);
}

TEST_F(ItemKeys, AnOlderEntryTakesTheCautiousDefaultsAndUnknownFieldsGo) {
  // Lacks team_id, risk, scope and reversibility, has a null item_id, and carries two unknown
  // fields, "later" at the top and "x" in the entry.
  write(R"({"version":1,"later":true,"entries":[{"relay_url":"https://r","team":"T","uid":"u","item_id":null,
             "name":"n","env_name":"E","environment":"production","hosts":[],"key":"k","created_at":5,"x":1}]})");
  auto entries = store_.load();
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].risk, "high");
  EXPECT_EQ((*entries)[0].scope, "admin");
  EXPECT_EQ((*entries)[0].reversibility, "irreversible");
  // Removing a uid that is not there still succeeds and rewrites the file; that rewrite is what
  // drops the unknown fields.
  ASSERT_TRUE(store_.remove("none"));
  EXPECT_EQ(text().find("\"x\""), std::string::npos);
  EXPECT_EQ(text().find("later"), std::string::npos);
  EXPECT_TRUE(text().starts_with("{\n  \"version\": 1,\n  \"entries\": [\n")) << text();
  EXPECT_TRUE(text().ends_with("}\n"));
}

TEST_F(ItemKeys, ADamagedOrNewerFileIsReportedAndNeverReplaced) {
  const std::string path = store_.file().string();
  // In order: a newer version, an entry without its required fields, text after the closing brace,
  // and a team_id that does not parse.
  const std::pair<std::string_view, std::string> files[] = {
      {R"({"version":2,"entries":[]})",
       "The key file " + path + " has version 2. This tovrel-team reads version 1."},
      {R"({"version":1,"entries":[{"team":"T"}]})",
       "The key file " + path + " is not valid. Do not delete it: it holds the keys of your items."},
      {R"({"version":1,"entries":[]} trailing)",
       "The key file " + path + " is not valid. Do not delete it: it holds the keys of your items."},
      {R"({"version":1,"entries":[{"relay_url":"r","team":"T","team_id":"nope","uid":"u","name":"n","env_name":"E",
          "environment":"e","hosts":[],"key":"k","created_at":5}]})",
       "The key file " + path + " is not valid. Do not delete it: it holds the keys of your items."},
  };
  for (const auto& [body, message] : files) {
    write(body);
    auto added = store_.add(entry(std::string(32, 'a'), team_));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, message);
    EXPECT_EQ(added.error().exit_code, kExitUsage);
    // The refused add must leave the file byte for byte as it was, since it may hold the only copy
    // of the keys.
    EXPECT_EQ(text(), body);
  }
}

TEST_F(ItemKeys, AKeyMustBeThirtyTwoBytesOfUnpaddedBase64url) {
  // Lengths 43, 42, 44 and 43 plus padding: 42 characters carry only 252 of the 256 bits needed,
  // and 44 decode to 33 bytes.
  const std::pair<std::string, bool> keys[] = {
      {std::string(kKey), true},
      {std::string(kKey.substr(0, 42)), false},
      {std::string(kKey) + "A", false},
      {std::string(kKey) + "=", false},
  };
  for (const auto& [text, valid] : keys) {
    KeyEntry e = entry("u", team_);
    // The line break must come out escaped in the error, so the message stays on one line.
    e.name = "Stripe\nlive";
    e.key = tovrel::SecretText(std::string_view(text));
    auto key = e.item_key();
    EXPECT_EQ(key.has_value(), valid) << text;
    if (!valid) {
      EXPECT_EQ(key.error().message, "The key of item Stripe\\nlive in keys.json is not a valid key.");
    }
  }
}

TEST_F(ItemKeys, AnOpenModeOnlyWarns) {
  ASSERT_TRUE(store_.add(entry(std::string(32, 'a'), team_)));
  ::chmod(store_.file().c_str(), 0644);
  ::testing::internal::CaptureStderr();
  auto entries = store_.load();
  // Ends the capture before the first assertion that can return early, so stderr is restored
  // either way.
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(entries);
  EXPECT_EQ(warned, "tovrel-team: warning: " + store_.file().string() +
                        " is readable by others. Run: chmod 600 " + store_.file().string() + "\n");
}

TEST_F(ItemKeys, AStaleTemporaryFileIsClearedByTheNextSave) {
  fs::create_directories(dir_.path() / "cfg");
  // Stands for a save that was interrupted before its temporary file took the place of keys.json.
  std::ofstream(dir_.path() / "cfg" / "keys.json.tmp") << "half";
  ASSERT_TRUE(store_.add(entry(std::string(32, 'a'), team_)));
  EXPECT_FALSE(fs::exists(dir_.path() / "cfg" / "keys.json.tmp"));
  EXPECT_EQ(store_.load()->size(), 1u);
}

TEST_F(ItemKeys, WritersInTwoProcessesLoseNoEntry) {
  constexpr int kEach = 12;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      bool all = true;
      // The uids run from "0-0" to "1-11", so no add fails as a duplicate; after a failure the &&
      // skips the remaining adds.
      for (int i = 0; i < kEach; ++i) all = all && store_.add(entry(std::to_string(c) + "-" + std::to_string(i), team_));
      ::_exit(all ? 0 : 1);
    }
  }
  // Both children must have ended before the load, or the count could be taken too early.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto entries = store_.load();
  ASSERT_TRUE(entries);
  // 2 * 12 = 24. If two processes read the same list and each saved its own version, the later
  // save would drop the other's entry and the count would fall short.
  EXPECT_EQ(entries->size(), 2u * kEach);
}

}  // namespace
}  // namespace tovrel_relay::cli::keystore
