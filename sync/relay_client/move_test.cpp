// The move file and the decisions a move makes before it reaches the network: what the
// record on disk says, when a move refuses to start, how an undo treats each stopped step,
// and that a resumed move keeps its record when it cannot finish. The move through a real
// team relay and account service is driven through the window in the desktop app's tests.
#include "sync/relay_client/move.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/files.hpp"
#include "sync/relay_sync.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::sync::relay::connect {
namespace {

namespace fs = std::filesystem;

// The first test spells these three values out in the file text it expects, so a change here must
// be made there too.
constexpr std::string_view kVaultId = "0b6c2f0e-7a51-4c3e-9d7a-2f1c9a6b8e41";
constexpr std::string_view kTeam = "t_abcdefghij";
constexpr std::string_view kOrigin = "https://connect.example";

// An account whose store deletion answers as the test says; nothing else is reached here.
class DeletingAccount final : public StoreAccount {
 public:
  std::string origin() const override { return std::string(kOrigin); }
  std::string account_id() const override { return "acc_self"; }
  std::string device_id() const override { return "dev_self"; }
  bool removed() const override { return false; }
  std::shared_ptr<const AccountSigner> signer() const override { return nullptr; }
  // The tests compare these sentences word for word with the errors an undo returns. Every fault
  // other than Conflict and NotKnown reads as signed out.
  StoreError fault(AccountFault f) const override {
    switch (f) {
      case AccountFault::Conflict: return StoreError::connect("Tovrel Connect has a different state for this. Reload and try again.");
      case AccountFault::NotKnown: return StoreError::connect("Tovrel Connect does not know it, or this relay has no Connect accounts.");
      default: return StoreError::connect("Tovrel Connect is signed out on this computer. Unlock Tovrel and try again.");
    }
  }
  // Counts the call and then refuses, so a move that got as far as making a store would show both
  // in `calls` and in its error.
  StoreResult<StoreView> create_vault_store(std::string_view, std::string_view) override {
    ++calls;
    return std::unexpected(fault(AccountFault::SignedOut));
  }
  // The listing calls below answer with empty values and are not counted, so `calls == 0` speaks
  // of making and deleting stores only.
  StoreResult<std::vector<StoreView>> vault_stores() override { return std::vector<StoreView>{}; }
  StoreResult<SignerPolicy> signer_policy() override { return SignerPolicy{}; }
  StoreResult<std::vector<AccountDevice>> devices() override { return std::vector<AccountDevice>{}; }
  StoreResult<void> register_store_device(std::string_view, std::string_view) override { return {}; }
  std::optional<std::string> share_owner(std::string_view) override { return std::nullopt; }
  // The team id is noted before the answer is looked at, so a refused deletion still shows which
  // store was asked for.
  StoreResult<void> delete_vault_store(std::string_view team_id) override {
    ++calls;
    deleted = std::string(team_id);
    if (answer) return std::unexpected(*answer);
    return {};
  }

  // Unset lets the deletion succeed; a value is the error it fails with.
  std::optional<StoreError> answer;
  std::optional<std::string> deleted;
  int calls = 0;
};

class MoveFile : public ::testing::Test {
 protected:
  // The name decides the state file and with it the move file: "vault-1" gives sync/vault-1.json
  // and sync/vault-1.move.json. The vault path and the state directory are the same for every
  // name, so two configs describe two relay syncs of one vault.
  RelayConfig config_for(std::string_view name, std::string url) const {
    RelayConfig c;
    c.vault_path = dir.path() / "v.db";
    c.relay_url = std::move(url);
    c.state_dir = dir.path() / "sync";
    c.state_path = c.state_dir / (std::string(name) + ".json");
    return c;
  }
  // The values follow the member order of `MoveRecord`, so a member added or moved there must be
  // matched here. The old address and team are the ones `relay_state` uses.
  MoveRecord record(MoveStep step) const {
    return {step, std::string(kVaultId), std::string(kOrigin), std::string(kTeam), "https://relay.example",
            "t_oldteamabc"};
  }
  // A failed ASSERT returns from this helper alone: the test is marked as failed, but its body
  // goes on.
  void write_state(const RelaySync& relay, SyncState s) const {
    ASSERT_TRUE(state::ensure_private_dir(relay.config().state_dir));
    ASSERT_TRUE(state::write(relay.config().state_path, s));
  }
  SyncState relay_state() const {
    return SyncState::make_relay("https://relay.example", "t_oldteamabc", 3, std::string(kVaultId));
  }
  fs::path move_file() const { return move_path(source.config().state_path); }
  // The vault slot is newly made and no vault is put into it, so the tests see the answers a move
  // gives before it has a vault to work on.
  MoveResult<ConnectEnableReport> move(DeletingAccount& account) const {
    SharedSlot access(std::make_shared<vault::VaultSlot>(), [](const vault::Vault&) { return true; });
    return source.move_to_connect_in(target, access, account, "Personal");
  }

  // Must stay above `source` and `target`: members are initialized in this order, and `config_for`
  // reads the directory's path for both.
  testing::TempDir dir;
  RelaySync source{config_for("vault-1", "https://relay.example")};
  // Its state file is vault-1.relay-new.json beside the source's vault-1.json, so a test can turn
  // sync on for one side without the other.
  RelaySync target{config_for("vault-1.relay-new", std::string(kOrigin))};
};

// Compares the file byte for byte: the members in the order of `MoveRecord`, two spaces before
// each, and no newline after the closing brace.
TEST_F(MoveFile, TheFirstWriteGivesTheStepFirstAndOneIndentedMemberPerLineInAPrivateFile) {
  ASSERT_TRUE(source.write_move(record(MoveStep::Pushed)));
  EXPECT_EQ(move_file().filename(), "vault-1.move.json");
  auto text = files::read_text_file(move_file(), 4096);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"step\": \"pushed\",\n  \"vault_id\": \"0b6c2f0e-7a51-4c3e-9d7a-2f1c9a6b8e41\",\n  \"connect_url\": "
            "\"https://connect.example\",\n  \"team_id\": \"t_abcdefghij\",\n  \"old_url\": \"https://relay.example\",\n"
            "  \"old_team_id\": \"t_oldteamabc\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(move_file().c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries; 0600 lets the owner read and
  // write and gives nobody else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading the record back shows that the writer and the parser agree on the format, not just
  // that the text looks right.
  EXPECT_EQ(source.pending_move(), record(MoveStep::Pushed));
}

TEST_F(MoveFile, ALeftoverTemporaryFileFromACrashIsReplacedByTheNextWrite) {
  // Nothing has made the directory yet in this test, and an `ofstream` does not create one.
  fs::create_directories(source.config().state_dir);
  std::ofstream(move_file().string() + ".tmp") << "half a record";
  ASSERT_TRUE(source.write_move(record(MoveStep::OldDeleted)));
  EXPECT_FALSE(fs::exists(move_file().string() + ".tmp"));
  EXPECT_EQ(source.pending_move(), record(MoveStep::OldDeleted));
}

// Each bad text is tried twice: straight through `parse_move`, then from disk, where both
// `pending_move` and `undo_move` must act as if there were no move file. The undo must answer
// without asking the account for anything.
TEST_F(MoveFile, ARecordThatIsNotExactlySixTextsCountsAsNoMove) {
  // The first case cuts the last two characters, the newline and the closing brace, and then adds
  // a seventh member. A change to how the text ends would make that case test something else.
  const std::string good = move_text(record(MoveStep::Pushed));
  const struct {
    std::string_view what;
    std::string text;
  } cases[] = {
      {"an extra field", good.substr(0, good.size() - 2) + ",\n  \"extra\": \"x\"\n}"},
      {"no old_team_id", "{\"step\":\"pushed\",\"vault_id\":\"v\",\"connect_url\":\"c\",\"team_id\":\"t\",\"old_url\":\"o\"}"},
      {"an unknown step", "{\"step\":\"done\",\"vault_id\":\"v\",\"connect_url\":\"c\",\"team_id\":\"t\",\"old_url\":\"o\","
                          "\"old_team_id\":\"p\"}"},
      {"a number", "{\"step\":\"pushed\",\"vault_id\":1,\"connect_url\":\"c\",\"team_id\":\"t\",\"old_url\":\"o\","
                   "\"old_team_id\":\"p\"}"},
      {"a repeated field", "{\"step\":\"pushed\",\"step\":\"pushed\",\"vault_id\":\"v\",\"connect_url\":\"c\","
                           "\"team_id\":\"t\",\"old_url\":\"o\",\"old_team_id\":\"p\"}"},
      {"not JSON", "pushed"},
  };
  // Without this check the case built from `good` could be refused for a reason other than its
  // extra field.
  ASSERT_TRUE(parse_move(good));
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_move(c.text)) << c.what;
    fs::create_directories(source.config().state_dir);
    // Opening the stream empties the file, so the text of the case before is gone. The stream is a
    // temporary that closes at the end of this statement, before `pending_move` reads the file.
    std::ofstream(move_file()) << c.text;
    EXPECT_FALSE(source.pending_move()) << c.what;
    DeletingAccount account;
    auto undone = source.undo_move(account);
    ASSERT_FALSE(undone) << c.what;
    EXPECT_EQ(undone.error().text(), "This vault has no relay copy to move.") << c.what;
    EXPECT_EQ(account.calls, 0) << c.what;
  }
}

// While the step is Pushed, an undo may delete the account's store because the team relay still
// has its copy. A store that is already gone counts as undone, while a refusal keeps the file so
// that the undo can be tried again. After OldDeleted the store is the relay copy that is left, so
// the account must not be asked at all.
TEST_F(MoveFile, UndoDeletesTheStoreOnlyWhileTheTeamRelayKeepsItsCopy) {
  const struct {
    std::string_view what;
    MoveStep step;
    // What the deletion fails with; unset means that it succeeds, or in the last case that it is
    // never reached.
    std::optional<AccountFault> answer;
    // Whether the undo must get as far as asking the account to delete the store.
    bool asks;
    std::optional<std::string_view> error;
    // Whether the move file must still be there after the undo.
    bool file_stays;
  } cases[] = {
      {"pushed, deleted", MoveStep::Pushed, std::nullopt, true, std::nullopt, false},
      {"pushed, store already gone", MoveStep::Pushed, AccountFault::NotKnown, true, std::nullopt, false},
      {"pushed, service refuses", MoveStep::Pushed, AccountFault::SignedOut, true,
       "Tovrel Connect is signed out on this computer. Unlock Tovrel and try again.", true},
      {"old copy deleted", MoveStep::OldDeleted, std::nullopt, false,
       "Tovrel Connect has a different state for this. Reload and try again.", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(source.write_move(record(c.step)));
    DeletingAccount account;
    if (c.answer) account.answer = account.fault(*c.answer);
    auto undone = source.undo_move(account);
    // `deleted` is set even when the account refuses, so this tells asking apart from succeeding.
    EXPECT_EQ(account.deleted.has_value(), c.asks) << c.what;
    if (c.asks) {
      EXPECT_EQ(account.deleted, std::string(kTeam)) << c.what;
    }
    if (c.error) {
      ASSERT_FALSE(undone) << c.what;
      EXPECT_EQ(undone.error().text(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(undone) << c.what;
    }
    EXPECT_EQ(fs::exists(move_file()), c.file_stays) << c.what;
    // The last two cases leave their file behind; removing it lets each case start without a
    // record.
    source.clear_move();
  }
}

// A refusal must leave no trace: no step in the failure, no store made or deleted, and no move
// file that a later start would take for a stopped move. Folder sync counts as off here, since
// there is no relay copy to move.
TEST_F(MoveFile, AMoveRefusesBeforeAnyCallWhenTheVaultsSyncDoesNotAllowIt) {
  const struct {
    std::string_view what;
    std::optional<SyncState> source_state;
    bool target_on;
    bool stopped;
    std::string_view error;
  } cases[] = {
      {"sync is off", std::nullopt, false, false, "Sync is off for this vault"},
      {"folder sync", SyncState::make("Personal.tovrel", std::string(kVaultId)), false, false, "Sync is off for this vault"},
      {"the target syncs already", relay_state(), true, false, "Sync is already on for this vault"},
      {"relay sync was stopped", relay_state(), false, true, "The vault is locked"},
  };
  // The cases share one fixture, so both state files are removed first. Otherwise the target state
  // of the third case could make the fourth report that sync is already on instead of a locked
  // vault.
  for (const auto& c : cases) {
    (void)state::remove(source.config().state_path);
    (void)state::remove(target.config().state_path);
    if (c.source_state) write_state(source, *c.source_state);
    if (c.target_on) write_state(target, SyncState::make_relay(std::string(kOrigin), std::string(kTeam), 7, std::string(kVaultId)));
    // Set in every case, false included, so that a stop does not carry over to the next one.
    source.set_stopped(c.stopped);
    DeletingAccount account;
    auto moved = move(account);
    ASSERT_FALSE(moved) << c.what;
    EXPECT_EQ(moved.error().error.text(), c.error) << c.what;
    EXPECT_FALSE(moved.error().step) << c.what;
    EXPECT_EQ(account.calls, 0) << c.what;
    EXPECT_FALSE(fs::exists(move_file())) << c.what;
  }
}

// The record is on disk before the move starts, as after a crash. The failure must name the step
// from that record, and the record must stay unchanged so that the move can be started again.
TEST_F(MoveFile, AStoppedMoveReportsTheStepItHadReachedAndKeepsItsRecord) {
  write_state(source, relay_state());
  // This state is what stops both cases. They fail with the same text, so the reported step is
  // what tells them apart.
  write_state(target, SyncState::make_relay(std::string(kOrigin), std::string(kTeam), 7, std::string(kVaultId)));
  const struct {
    std::string_view what;
    MoveStep step;
    std::string_view error;
  } cases[] = {
      // After a crash while the team relay still had its copy, the move starts over.
      {"pushed", MoveStep::Pushed, "Sync is already on for this vault"},
      // After the team relay's copy went, only turning sync on is left, and it found the
      // target's state of the crashed attempt.
      {"old copy deleted", MoveStep::OldDeleted, "Sync is already on for this vault"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(source.write_move(record(c.step)));
    DeletingAccount account;
    auto moved = move(account);
    ASSERT_FALSE(moved) << c.what;
    EXPECT_EQ(moved.error().error.text(), c.error) << c.what;
    // An empty step would fail here too, since an empty optional is not equal to any step.
    EXPECT_EQ(moved.error().step, c.step) << c.what;
    EXPECT_EQ(source.pending_move(), record(c.step)) << c.what;
    EXPECT_EQ(account.calls, 0) << c.what;
  }
}

}  // namespace
}  // namespace tovrel::sync::relay::connect
