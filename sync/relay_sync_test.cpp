/*
 * Runs relay sync passes against a relay and checks what each pass merges, pushes, remembers and
 * refuses. Most tests use one in-memory relay struct: a device's pass opens a fake session on it,
 * the session's transport reads and replaces the single stored copy, and tests steer the answers
 * through flags and hooks on that same struct. Device A is set up by the fixture, while a second
 * device can join only once the relay holds a copy to adopt. The last fixture swaps the fake for a
 * loopback relay, so that a damaged head can be refused and then replaced. A device needs an
 * unlocked vault and a relay state file before its first pass.
 */
#include "sync/relay_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/codec.hpp"
#include "common/paths.hpp"
#include "platform/computer_name.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/vault_sync.hpp"
#include "tests/support/damaged_sync_heads.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::sync {
namespace {

using transport::RemoteHead;
using transport::RemoteState;
using transport::SignedHead;
using vault::Vault;
using vault::VaultErrorKind;
using vault::testing::kTestPassphrase;
using vault::testing::TestVault;

// Only fills in configs and state here: the session factory in Device ignores its config, so no
// fake-relay test connects to this address.
constexpr std::string_view kRelayUrl = "https://relay.example";
constexpr std::string_view kTeam = "t_abcde23456";

// A relay in memory: one stored copy with a version and a signed head, the receipts it got,
// and hooks that let a test play another device or a misbehaving relay.
struct FakeRelay {
  fs::path dir;
  std::optional<fs::path> stored;
  // Version 0 stands for a relay that has taken no copy; the first store() makes it 1.
  RemoteHead head;
  RemoteState::Kind reachable = RemoteState::Kind::Present;
  std::vector<std::uint64_t> receipts;
  int fetches = 0;
  int puts = 0;
  bool sign_puts = true;
  bool corrupt_fetch = false;
  bool wants_push = false;
  bool cancelled = false;
  std::function<void()> on_call;    // before every head, fetch and put
  std::function<void()> before_put;
  // Atomic because passes may start from several threads. The highest count ever reached tells a
  // test whether two sessions were alive at once.
  std::atomic<int> sessions = 0;
  std::atomic<int> most_sessions = 0;

  // An empty relay again, with every hook and answer back to normal.
  void reset() {
    // The files of earlier versions stay in `dir`, and the session counters keep their values;
    // only what a pass can see or trigger goes back to its start.
    stored.reset();
    head = {};
    reachable = RemoteState::Kind::Present;
    receipts.clear();
    fetches = puts = 0;
    sign_puts = true;
    corrupt_fetch = wants_push = cancelled = false;
    on_call = nullptr;
    before_put = nullptr;
  }

  // Stores `file` as the next version, as a put from any device would.
  RemoteHead store(const fs::path& file) {
    // The name comes from the version about to be made, so version 0 writes "v1". Source and
    // target therefore differ even when a test stores the current copy again as the next version.
    const fs::path target = dir / ("v" + std::to_string(head.version + 1));
    // Overwriting is needed after reset(): the version restarts at 0, so the next store writes
    // "v1" over the one left from before.
    fs::copy_file(file, target, fs::copy_options::overwrite_existing);
    stored = target;
    head.version += 1;
    auto hex = hash_path(target);
    const auto bytes = *codec::hex_decode(*hex);
    std::copy(bytes.begin(), bytes.end(), head.sha256.begin());
    head.size = fs::file_size(target);
    // The version is part of the signed text, for example "<hex>@1" and then "<hex>@2", so storing
    // the same bytes twice still gives two different head hashes. It must be built after the
    // version was raised.
    const std::string statement = *hex + "@" + std::to_string(head.version);
    head.signed_head = SignedHead{codec::hex_encode(crypto::sha256(codec::as_bytes(statement))), statement};
    return head;
  }
};

class FakeTransport final : public transport::SyncTransport {
 public:
  explicit FakeTransport(FakeRelay& relay) : relay_(relay) {}
  // Reachability is checked before the stored copy, so a test can make the relay unavailable while
  // a copy is still on it.
  SyncResult<RemoteState> head() override {
    if (relay_.on_call) relay_.on_call();
    if (relay_.reachable != RemoteState::Kind::Present) return RemoteState{relay_.reachable, {}};
    if (!relay_.stored) return RemoteState{RemoteState::Kind::Empty, {}};
    return RemoteState{RemoteState::Kind::Present, relay_.head};
  }
  // The requested head is ignored and the current copy is what gets fetched. A copy must be
  // stored, which holds for a caller that fetches only after head() answered Present.
  SyncResult<CopyResult> fetch(const RemoteHead&, const fs::path& destination) override {
    if (relay_.on_call) relay_.on_call();
    ++relay_.fetches;
    auto copied = copy_to_new(*relay_.stored, destination);
    // Changes the first hex digit of the reported digest and leaves the copied file as it is: '0'
    // becomes '1' and any other digit becomes '0', so the result is sure to differ from the real
    // one.
    if (copied && relay_.corrupt_fetch) copied->sha256[0] = copied->sha256[0] == '0' ? '1' : '0';
    return copied;
  }
  SyncResult<RemoteHead> put(const fs::path& source, const crypto::Sha256Digest& sha256,
                             std::optional<std::uint64_t> expected) override {
    if (relay_.on_call) relay_.on_call();
    // Runs before the version check so that a test can slip another device's copy in between. With
    // `expected` 1 and a hook that stores version 2, the put below is refused.
    if (relay_.before_put) relay_.before_put();
    // Counted before the check, so refused puts are included.
    ++relay_.puts;
    // An absent `expected` is unequal to any version, so even the first put to an empty relay must
    // name version 0.
    if (expected != relay_.head.version) return fail(SyncErrorKind::PreconditionFailed);
    RemoteHead made = relay_.store(source);
    EXPECT_EQ(made.sha256, sha256);
    // Only the answer loses its signature; the head kept by the relay still has one.
    if (!relay_.sign_puts) made.signed_head.reset();
    return made;
  }

 private:
  FakeRelay& relay_;
};

class FakeSession final : public RelaySession {
 public:
  explicit FakeSession(FakeRelay& relay) : relay_(relay), transport_(relay) {
    const int now = ++relay_.sessions;
    int seen = relay_.most_sessions;
    // Raises the maximum without a lock. When the exchange fails, `seen` is reloaded with the
    // current value, so the loop ends once this thread has stored its count or another has stored
    // one at least as high.
    while (now > seen && !relay_.most_sessions.compare_exchange_weak(seen, now)) {
    }
  }
  ~FakeSession() override { --relay_.sessions; }
  transport::SyncTransport& transport() override { return transport_; }
  SyncStatus send_receipt(std::uint64_t version) override {
    relay_.receipts.push_back(version);
    return {};
  }
  void set_anchor(std::uint64_t, const std::string&) override {}
  void set_deadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  bool wants_push() const override { return relay_.wants_push; }
  bool cancelled() const override { return relay_.cancelled; }
  // Returns 0 for an empty relay, which is the version that put() accepts as expected in that
  // case.
  SyncResult<std::uint64_t> replacement_base(std::uint64_t) override {
    if (relay_.on_call) relay_.on_call();
    if (relay_.reachable != RemoteState::Kind::Present) return fail(SyncErrorKind::RelayUnreachable);
    return relay_.stored ? relay_.head.version : 0;
  }

 private:
  FakeRelay& relay_;
  FakeTransport transport_;
};

// One device: its vault in an open-vault slot, its state file and its relay link.
struct Device {
  vault::VaultSlot slot;
  RelaySync link;
  SameVault same;

  // The session factory keeps a reference to the relay, so the relay must outlive the device. The
  // path is copied out before the vault is moved into the slot, and `same` holds its own copy, so
  // it keeps working when a test empties the slot.
  Device(Vault vault, const fs::path& state_dir, const std::string& id, FakeRelay& relay)
      : link(RelayConfig{vault.path(), std::string(kRelayUrl), state_dir / (id + ".json"), state_dir, {}, {}},
             [&relay](const RelayConfig&, const SyncState&, VaultAccess&) -> SyncResult<std::unique_ptr<RelaySession>> {
               return std::make_unique<FakeSession>(relay);
             }) {
    const fs::path path = vault.path();
    same = [path](const Vault& v) { return same_path(v.path(), path); };
    slot.vault.emplace(std::move(vault));
  }
  Vault& vault() { return *slot.vault; }
  // Writes a relay state that records no head yet. The vault must be open and have a sync
  // identity, since its vault id goes into the state.
  SyncStatus turn_on(std::uint64_t device_id) {
    auto s = SyncState::make_relay(std::string(kRelayUrl), std::string(kTeam), device_id,
                                   vault().sync_identity()->vault_id);
    return state::write(link.config().state_path, s);
  }
  // Unwraps both the read result and the state inside it, so the state file must exist and be
  // readable.
  SyncState state() { return **state::read(link.config().state_path); }
  // Wraps the link anew for each pass. What the link remembers still carries over: the
  // refused-head test sees a refusal from one pass answer the next, and finds it on `link` itself.
  SyncResult<SyncOutcome> pass() { return VaultSync(link).sync_shared(slot, same); }
  // A failed search counts as not found, the same as an empty result.
  bool has(std::string_view title) {
    auto found = vault().search(title);
    return found && !found->empty();
  }
};

vault::ItemDraft item(std::string title) {
  vault::ItemDraft d;
  d.title = std::move(title);
  d.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("secret")), true});
  return d;
}

class RelaySyncTest : public ::testing::Test {
 public:
  RelaySyncTest() {
    platform::install_computer_name(platform::fixed_computer_name("Test Mac"));
    relay.dir = tv.home() / "relay-store";
    fs::create_directories(relay.dir);
    // The fixture's own handle is closed first, because the same vault file is opened again below
    // and handed to device A.
    tv.close();
    auto opened = Vault::open(tv.path());
    opened->unlock(kTestPassphrase).value();
    a.emplace(std::move(*opened), state_dir, "a", relay);
    EXPECT_TRUE(a->turn_on(1));
  }

  // A second device that adopted the relay's current copy.
  Device& second_device() {
    // Adopts straight from the stored file, past the transport, so it adds nothing to `fetches` or
    // `receipts`. B's state records no head, which is why its first pass still merges the copy it
    // was made from.
    const fs::path path = paths::data_dir() / "vaults" / "b.db";
    auto adopted = Vault::adopt_sync_copy(*relay.stored, path, kTestPassphrase);
    EXPECT_TRUE(adopted);
    Vault v = std::move(adopted->vault);
    EXPECT_TRUE(v.unlock(kTestPassphrase));
    b.emplace(std::move(v), state_dir, "b", relay);
    EXPECT_TRUE(b->turn_on(2));
    return *b;
  }

  TestVault tv;
  fs::path state_dir = paths::data_dir() / "sync";
  // Declared before the devices, so it is destroyed after them; their session factories refer to
  // it.
  FakeRelay relay;
  std::optional<Device> a;
  std::optional<Device> b;
};

TEST_F(RelaySyncTest, TwoDevicesExchangeTheirChangesThroughTheRelay) {
  auto first = a->pass();
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_TRUE(first->pushed);
  EXPECT_FALSE(first->merge);
  EXPECT_TRUE(first->file_name.empty());
  EXPECT_EQ(a->state().last_remote_version, 1u);
  EXPECT_EQ(a->state().last_head_sha256, relay.head.signed_head->hash);
  EXPECT_TRUE(a->state().last_sync_at);

  Device& dev_b = second_device();
  auto joined = dev_b.pass();
  ASSERT_TRUE(joined) << joined.error().debug();
  EXPECT_TRUE(joined->merge);
  EXPECT_FALSE(joined->pushed);
  // Only B's merge is acknowledged. A put version 1 itself and sent no receipt for it.
  EXPECT_EQ(relay.receipts, std::vector<std::uint64_t>{1});

  ASSERT_TRUE(dev_b.vault().add(item("From B")));
  auto pushed = dev_b.pass();
  ASSERT_TRUE(pushed) << pushed.error().debug();
  EXPECT_TRUE(pushed->pushed);
  EXPECT_EQ(relay.head.version, 2u);

  ASSERT_TRUE(a->vault().add(item("From A")));
  auto both = a->pass();
  ASSERT_TRUE(both) << both.error().debug();
  ASSERT_TRUE(both->merge);
  EXPECT_EQ(both->merge->added, 1u);
  EXPECT_TRUE(both->pushed);  // A's own item is not in the copy it merged
  EXPECT_TRUE(a->has("From B"));
  ASSERT_TRUE(dev_b.pass());
  EXPECT_TRUE(dev_b.has("From A"));

  // At rest neither device fetches or puts.
  const int fetches = relay.fetches;
  const int puts = relay.puts;
  for (Device* d : {&*a, &dev_b}) {
    auto idle = d->pass();
    ASSERT_TRUE(idle) << idle.error().debug();
    EXPECT_FALSE(idle->merge);
    EXPECT_FALSE(idle->pushed);
  }
  EXPECT_EQ(relay.fetches, fetches);
  EXPECT_EQ(relay.puts, puts);
  // Nothing has changed since the idle passes, so this push happens only because the session asks
  // for one.
  relay.wants_push = true;
  EXPECT_TRUE(a->pass()->pushed);
}

TEST_F(RelaySyncTest, TakingTheRelayCopyKeepsThisMacsPassphraseOnlyUntilAPassRecordsAHead) {
  EXPECT_TRUE(a->link.keeps_passphrase()) << "turned on, no pass yet";
  ASSERT_TRUE(a->pass());
  EXPECT_FALSE(a->link.keeps_passphrase()) << "the first pass gave the relay its head";
  fs::remove(a->link.config().state_path);
  EXPECT_FALSE(a->link.keeps_passphrase()) << "no state file";
}

TEST_F(RelaySyncTest, APutThatMeetsAnotherDevicesCopyMergesItAndTriesAgain) {
  ASSERT_TRUE(a->pass());
  Device& dev_b = second_device();
  ASSERT_TRUE(dev_b.pass());
  ASSERT_TRUE(dev_b.vault().add(item("Raced")));
  const fs::path b_copy = tv.home() / "b-copy.tovrel";
  // Written to a file and not passed to the relay, so A cannot know of this item until the hook
  // below stores it.
  ASSERT_TRUE(dev_b.vault().write_sync_copy(b_copy, "B"));

  ASSERT_TRUE(a->vault().add(item("Mine")));
  int races = 1;
  // Only the first put loses the race. It expects version 1, the hook makes version 2, and the put
  // is refused; A then merges version 2 and its second put goes through as version 3.
  relay.before_put = [&] {
    if (races-- > 0) relay.store(b_copy);
  };
  auto raced = a->pass();
  ASSERT_TRUE(raced) << raced.error().debug();
  EXPECT_TRUE(raced->pushed);
  ASSERT_TRUE(raced->merge);
  EXPECT_EQ(raced->merge->added, 1u);
  EXPECT_TRUE(a->has("Raced"));
  EXPECT_EQ(a->state().last_remote_version, relay.head.version);

  // A relay that another device beats every time: three attempts, then busy.
  ASSERT_TRUE(a->vault().add(item("Again")));
  // Each put now finds a version newer than it expects. Starting from 3, the attempts expect 3, 4
  // and 5 while the hook makes 4, 5 and 6, so the relay ends at 6 and A has recorded 5, the last
  // one it merged.
  relay.before_put = [&] { relay.store(*relay.stored); };
  const auto before = a->state();
  EXPECT_EQ(a->pass().error(), SyncError(SyncErrorKind::RelayBusy));
  EXPECT_EQ(a->state().last_remote_version, relay.head.version - 1);  // merged, never put
  EXPECT_NE(a->state(), before);
}

TEST_F(RelaySyncTest, APassRefusesWhatItMustNotTake) {
  // `arrange` runs after the common start has been restored, so each case differs from a pass that
  // could work only by what it changes.
  struct Case {
    const char* name;
    std::function<void(RelaySyncTest&)> arrange;
    SyncError expected;
  };
  const Case cases[] = {
      {"stopped", [](RelaySyncTest& t) { t.a->link.set_stopped(true); }, SyncError::vault(VaultErrorKind::Locked)},
      {"removed", [](RelaySyncTest& t) { t.a->link.set_removed(true); }, SyncErrorKind::StoreDeleted},
      {"no state", [](RelaySyncTest& t) { (void)state::remove(t.a->link.config().state_path); },
       SyncErrorKind::NotEnabled},
      {"folder state",
       [](RelaySyncTest& t) {
         (void)state::write(t.a->link.config().state_path,
                            SyncState::make("P.tovrel", t.a->vault().sync_identity()->vault_id));
       },
       SyncErrorKind::NotEnabled},
      {"unreachable", [](RelaySyncTest& t) { t.relay.reachable = RemoteState::Kind::Unavailable; },
       SyncErrorKind::RelayUnreachable},
      {"unsigned head", [](RelaySyncTest& t) { t.relay.head.signed_head.reset(); }, SyncErrorKind::Damaged},
      {"older head",
       [](RelaySyncTest& t) {
         auto s = t.a->state();
         // The seeded relay stands at version 1, so a state that has already seen 9 makes its head
         // look like a step back.
         s.last_remote_version = 9;
         s.last_head_sha256 = std::string(64, 'a');
         (void)state::write(t.a->link.config().state_path, s);
       },
       SyncErrorKind::StaleCopy},
      {"forked head",
       [](RelaySyncTest& t) {
         auto s = t.a->state();
         // Same version as the relay but another head hash: two different histories for one
         // version, as opposed to an older one.
         s.last_remote_version = t.relay.head.version;
         s.last_head_sha256 = std::string(64, 'b');
         (void)state::write(t.a->link.config().state_path, s);
       },
       SyncErrorKind::ForkedCopy},
      {"unsigned put",
       [](RelaySyncTest& t) {
         // The seed is taken away so that the pass has nothing to merge and goes on to a put,
         // whose answer then comes without a signature.
         t.relay.stored.reset();
         t.relay.head = {};
         t.relay.sign_puts = false;
       },
       SyncErrorKind::Damaged},
      {"cancelled session",
       [](RelaySyncTest& t) {
         // The relay answers as in the "unreachable" case. Only the cancelled flag differs, and it
         // must win over the relay's error.
         t.relay.reachable = RemoteState::Kind::Unavailable;
         t.relay.cancelled = true;
       },
       SyncError::vault(VaultErrorKind::Locked)},
  };
  // Another device's copy stands on the relay as version 1; A has never synced.
  const fs::path seed = tv.home() / "seed.tovrel";
  ASSERT_TRUE(a->vault().write_sync_copy(seed, "B"));
  const auto pristine = a->state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.reset();
    relay.store(seed);
    // Must come before `arrange`: it brings back the state file that one case removes and undoes
    // the edits that others make to it.
    ASSERT_TRUE(state::write(a->link.config().state_path, pristine));
    a->link.set_stopped(false);
    a->link.set_removed(false);
    c.arrange(*this);
    EXPECT_EQ(a->pass().error(), c.expected);
    EXPECT_TRUE(relay.receipts.empty());
  }
}

TEST_F(RelaySyncTest, ARefusedHeadIsRememberedUntilItsPassphraseIsTaken) {
  // Another vault's copy on the relay (its own key): refused once, and never fetched again.
  const fs::path other_path = paths::data_dir() / "vaults" / "other.db";
  auto other = Vault::create(other_path, kTestPassphrase);
  ASSERT_TRUE(other && other->unlock(kTestPassphrase));
  const fs::path foreign = tv.home() / "foreign.tovrel";
  ASSERT_TRUE(other->write_sync_copy(foreign, "C"));
  relay.store(foreign);
  EXPECT_EQ(a->pass().error(), SyncError(SyncErrorKind::NeedsPassphrase));
  EXPECT_EQ(a->pass().error(), SyncError(SyncErrorKind::NeedsPassphrase));
  // Two refusals but one fetch: the second came from memory, which is keyed by the hash of the
  // signed head.
  EXPECT_EQ(relay.fetches, 1);
  EXPECT_EQ(a->link.remembered_refusal(relay.head.signed_head->hash), SyncError(SyncErrorKind::NeedsPassphrase));

  // Bytes that differ from the signed digest are damage, remembered for that head.
  relay.reset();
  ASSERT_TRUE(a->pass());  // A's own first copy
  Device& dev_b = second_device();
  ASSERT_TRUE(dev_b.pass());
  ASSERT_TRUE(dev_b.vault().add(item("B item")));
  ASSERT_TRUE(dev_b.pass());
  relay.corrupt_fetch = true;
  EXPECT_EQ(a->pass().error(), SyncError(SyncErrorKind::Damaged));
  // The relay now serves good bytes, so the second Damaged can only be the remembered answer for
  // this head.
  relay.corrupt_fetch = false;
  EXPECT_EQ(a->pass().error(), SyncError(SyncErrorKind::Damaged));

  // B changes the passphrase: A needs it, and after taking it merges the same head.
  ASSERT_TRUE(dev_b.vault().change_passphrase(kTestPassphrase, "a new passphrase for B"));
  // B's push makes a new head, so the refusal remembered for the damaged one no longer applies and
  // A gets a different error.
  ASSERT_TRUE(dev_b.vault().add(item("After rekey")));
  auto b_push = dev_b.pass();
  ASSERT_TRUE(b_push) << b_push.error().debug();
  EXPECT_EQ(a->pass().error(), SyncError(SyncErrorKind::NeedsPassphrase));
  const int fetches = relay.fetches;
  EXPECT_EQ(a->pass().error(), SyncError(SyncErrorKind::NeedsPassphrase));
  EXPECT_EQ(relay.fetches, fetches);
  // The shared pointer has an empty owner and only points at A's slot, so it does not keep the
  // slot alive; `a` must outlive `access`.
  SharedSlot access(vault::SharedVaultSlot(std::shared_ptr<void>(), &a->slot), a->same);
  // A wrong passphrase must leave the vault usable, since the right one is tried on the same
  // access straight after.
  EXPECT_EQ(a->link.rekey_to_copy(access, *relay.stored, "wrong passphrase").error(),
            SyncError::vault(VaultErrorKind::WrongKeyOrCorrupt));
  auto rekeyed = a->link.rekey_to_copy(access, *relay.stored, "a new passphrase for B");
  ASSERT_TRUE(rekeyed) << rekeyed.error().debug();
  auto merged = a->pass();
  ASSERT_TRUE(merged) << merged.error().debug();
  EXPECT_TRUE(a->has("After rekey"));
  // This item was first sent in the head A refused as damaged. It arrives now because B's later
  // copy contains it too.
  EXPECT_TRUE(a->has("B item"));
}

TEST_F(RelaySyncTest, TheSlotIsFreeWhileTheRelayIsAskedAndTheLinksVaultIsRequired) {
  bool slot_free = true;
  relay.on_call = [&] {
    if (a->slot.mutex.try_lock()) {
      a->slot.mutex.unlock();
    } else {
      slot_free = false;
    }
  };
  ASSERT_TRUE(a->pass());
  ASSERT_TRUE(a->vault().add(item("New")));
  ASSERT_TRUE(a->pass());
  // One put for the first copy and one for the new item, so the hook was exercised on passes that
  // really sent something.
  EXPECT_EQ(relay.puts, 2);
  EXPECT_TRUE(slot_free);

  // Another vault open, the vault locked, no vault: refused at the first vault step.
  ASSERT_TRUE(a->vault().add(item("Waiting")));
  // The item just added gives a pass something to push, so the unchanged put count and state at
  // the end show that the refusals came before any sending.
  const auto state = a->state();
  // A matcher that rejects whatever is open stands for the user having another vault in the slot.
  const auto other = [](const Vault&) { return false; };
  EXPECT_EQ(VaultSync(a->link).sync_shared(a->slot, other).error(), SyncError::vault(VaultErrorKind::Locked));
  ASSERT_TRUE(a->vault().lock());
  EXPECT_EQ(a->pass().error(), SyncError::vault(VaultErrorKind::Locked));
  a->slot.vault.reset();
  EXPECT_EQ(a->pass().error(), SyncError::vault(VaultErrorKind::Locked));
  EXPECT_EQ(relay.puts, 2);
  EXPECT_EQ(a->state(), state);
}

TEST_F(RelaySyncTest, PassesOfCopiesOfOneLinkNeverOverlapAndLeaveNoWorkFiles) {
  for (WorkKind kind : {WorkKind::Merge, WorkKind::Push, WorkKind::Passphrase}) {
    fs::create_directories(state_dir);
    // Leaves one stale file of each work kind under device A's name. The passes must cope with
    // them and clear them, as the directory check at the end allows only ".json" files.
    const fs::path leftover = work_file(state_dir, "a.relay", kind);
    std::ofstream(leftover) << "left over";
  }
  // Slows each relay call so that passes which were not kept apart would very likely overlap and
  // show up in `most_sessions`.
  relay.on_call = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  const VaultSync first(a->link);
  const VaultSync second = first;
  std::vector<std::thread> passes;
  std::atomic<int> ok = 0;
  // Two threads share one object and the third uses a copy, so taking turns has to work across
  // copies as well as within one.
  for (const VaultSync* link : {&first, &second, &first}) {
    passes.emplace_back([&, link] {
      if (link->sync_shared(a->slot, a->same)) ++ok;
    });
  }
  for (auto& t : passes) t.join();
  // Every pass waits its turn and succeeds. The first puts the vault, and the later two find
  // nothing to send, hence a single put.
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(relay.most_sessions, 1);
  EXPECT_EQ(relay.puts, 1);
  for (const auto& entry : fs::directory_iterator(state_dir)) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
  }
}

TEST(RelayLinks, SameLinksCompareEverySetting) {
  const RelayConfig base{"/data/vaults/p.db", "https://relay.example", "/data/sync/r.json", "/data/sync",
                         {"https://b.example"}, std::nullopt};
  // The session factory is null because these links are only compared and never run a pass.
  const auto link = [](RelayConfig c) { return VaultSync(RelaySync(std::move(c), nullptr)); };
  const VaultSync a = link(base);
  RelayConfig spelled = base;
  // The same file spelled another way. Paths are compared by what they name, while the first
  // change below shows that one trailing slash is enough to make a relay URL differ.
  spelled.vault_path = "/data//vaults/./p.db";
  EXPECT_TRUE(a.same_as(link(spelled)));
  EXPECT_TRUE(a.same_as(VaultSync(a)));
  const std::vector<std::function<void(RelayConfig&)>> differences = {
      [](RelayConfig& c) { c.relay_url = "https://relay.example/"; },
      [](RelayConfig& c) { c.state_dir = "/data/other"; },
      [](RelayConfig& c) { c.alternative_urls.clear(); },
      [](RelayConfig& c) { c.certificate_pin = std::array<std::uint8_t, 32>{}; },
  };
  for (const auto& change : differences) {
    RelayConfig c = base;
    change(c);
    EXPECT_FALSE(a.same_as(link(c)));
  }
  const VaultSync folder(FolderSync(SyncConfig{"/data/vaults/p.db", "/drive", "/data/sync/r.json", "/data/sync"},
                                    nullptr));
  // Checked in both directions, since each kind of link has to reject the other even though vault
  // and state paths are equal.
  EXPECT_FALSE(a.same_as(folder));
  EXPECT_FALSE(folder.same_as(a));
}

TEST_F(RelaySyncTest, ASecondSyncOfTheVaultSaysAnotherRunsInsteadOfWaiting) {
  // `inside` tells the test that the first sync has reached the relay, and `release` lets it go
  // on. Between the two, that sync is certain to be still running.
  std::promise<void> inside;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::once_flag once;
  relay.on_call = [&] {
    // The hook runs before every relay call, but a promise can be set only once; a second
    // set_value would throw.
    std::call_once(once, [&] {
      inside.set_value();
      released.wait();
    });
  };
  // The launch policy matters: a deferred task would not start until get(), and the wait on
  // `inside` would never end.
  auto first = std::async(std::launch::async, [&] {
    DirectAccess access(a->vault());
    return a->link.sync_by(access);
  });
  inside.get_future().wait();
  DirectAccess second(a->vault());
  auto refused = RelaySync(a->link).sync_by(second);
  // Comes before the assertions. If one of them returned early with the hook still waiting, the
  // destructor of `first` would block for good.
  release.set_value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError(SyncErrorKind::Running));
  auto ran = first.get();
  EXPECT_TRUE(ran) << ran.error().debug();
}

// A relay on loopback whose store damaged its newest head, as damage at rest or a relay
// that misbehaves would: the vault's pass refuses that head, and replacing the relay copy
// with this computer's vault puts the next version over it, after which passes go on.
class ReplacingOnARelay : public ::testing::Test {
 protected:
  static constexpr std::string_view kOrigin = "http://127.0.0.1:8451";

  void SetUp() override {
    platform::install_computer_name(platform::fixed_computer_name("Test Mac"));
    // The callback registers a team for this device's public key and keeps its id, which the vault
    // identity and the state below both need.
    relay_.emplace(dir_.path() / "relay", kOrigin, [&](const tovrel_relay::config::RelayConfig& c) {
      const auto key = key_.public_key();
      auto team = tovrel_relay::server::testing::team_from_code(c, std::vector<std::uint8_t>(key.begin(), key.end()));
      ASSERT_TRUE(team) << team.error().message;
      team_ = team->id.str();
    });
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    tv_.close();
    auto opened = Vault::open(tv_.path());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->unlock(kTestPassphrase));
    slot_.vault.emplace(std::move(*opened));
    Vault& vault = *slot_.vault;
    const std::string vault_id = vault.sync_identity()->vault_id;
    // The identity in the vault and the state file must agree on origin, team, device number and
    // vault id, so both are written from the same values.
    ASSERT_TRUE(vault.store_sync_identity(kOrigin, team_, 1, key_.public_key(), key_.pkcs8()));
    const fs::path state_dir = dir_.path() / "sync";
    ASSERT_TRUE(state::ensure_private_dir(state_dir));
    ASSERT_TRUE(state::write(state_dir / "v.json", SyncState::make_relay(std::string(kOrigin), team_, 1, vault_id)));
    // No session factory is passed, unlike in Device, so the link makes its own sessions, and
    // these reach the loopback relay.
    link_.emplace(RelayConfig{vault.path(), std::string(kOrigin), state_dir / "v.json", state_dir, {}, {}});
    const fs::path path = vault.path();
    same_ = [path](const Vault& v) { return same_path(v.path(), path); };
  }

  // Works on the vault directly, while the replacement in the test goes through the slot; both
  // reach the same vault and the same link.
  SyncResult<SyncOutcome> pass() {
    DirectAccess access(*slot_.vault);
    return link_->sync_by(access);
  }
  std::uint64_t version() { return (**state::read(link_->config().state_path)).last_remote_version; }
  ::tovrel::testing::TempDir dir_;
  TestVault tv_;
  relay_crypto::DeviceKey key_ = *relay_crypto::DeviceKey::generate();
  std::optional<::tovrel::testing::LoopbackRelay> relay_;
  std::string team_;
  vault::VaultSlot slot_;
  SameVault same_;
  // Declared last, so the link is destroyed before the slot, the relay and the directory it works
  // with.
  std::optional<RelaySync> link_;
};

TEST_F(ReplacingOnARelay, AHeadTheRelayDamagedIsReplacedWithThisMacsVault) {
  auto first = pass();
  ASSERT_TRUE(first) << first.error().debug();
  for (const auto& c : ::tovrel::testing::head_damages()) {
    SCOPED_TRACE(c.name);
    // Read anew in each round, because the previous replacement has moved the version on. With a
    // damaged head at version 1, the replacement is recorded as 2, and the next damage then hits
    // that newer head.
    const std::uint64_t before = version();
    ASSERT_TRUE(::tovrel::testing::damage_newest_head(*relay_, team_, c));
    auto refused = pass();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SyncError(SyncErrorKind::Damaged));
    auto replaced = link_->replace_relay_copy_shared(slot_, same_);
    ASSERT_TRUE(replaced) << replaced.error().debug();
    EXPECT_TRUE(replaced->pushed);
    EXPECT_EQ(version(), before + 1) << "this computer's vault is the next version over the damaged head";
    // Shows that the replacement left the recorded state in step with the relay, so ordinary
    // passes work again before the next kind of damage is tried.
    auto after = pass();
    EXPECT_TRUE(after) << after.error().debug();
  }
}

}  // namespace
}  // namespace tovrel::sync
