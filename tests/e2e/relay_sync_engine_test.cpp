// Vault relay sync end to end: two devices, each with its own vault file, state folder and
// P-256 device key, sync one vault through the in-process relay on loopback. Changes made
// on either side reach the other after a round; a relay that serves a head no team device
// signed, or that rolls its copy back, is refused and nothing is taken; two pushes that
// race both survive; a long poll wakes on the other device's push; and a new device joins
// the team through a device link once both sides show the same safety words. A round killed
// at any step, in a process of its own, loses nothing the vault had committed, and the next
// round converges.
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "platform/computer_name.hpp"
#include "relay/records_api/links.hpp"
#include "sync/relay_client/errors.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_client/session.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/relay_http/cancel.hpp"
#include "sync/relay_sync.hpp"
#include "sync/state.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::sync {
namespace {

namespace fs = std::filesystem;
namespace server = tovrel_relay::server;
namespace config = tovrel_relay::config;
using vault::Vault;
using vault::testing::kTestPassphrase;

constexpr std::string_view kOrigin = "http://127.0.0.1:8444";

vault::ItemDraft item(std::string title) {
  vault::ItemDraft d;
  d.title = std::move(title);
  d.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("secret")), true});
  return d;
}

// The vault reached directly, with a hook that runs once right after the pass wrote its
// push copy: the moment between reading the relay's head and putting the copy.
class HookedAccess final : public VaultAccess {
 public:
  HookedAccess(Vault& vault, fs::path push_file) : vault_(vault), push_file_(std::move(push_file)) {}
  SyncStatus with(const VaultStep& step) override {
    auto done = step(vault_);
    if (after_push_copy && fs::exists(push_file_)) std::exchange(after_push_copy, nullptr)();
    return done;
  }
  std::function<void()> after_push_copy;

 private:
  Vault& vault_;
  fs::path push_file_;
};

// One device: its folder, its vault, its device key and its relay sync.
struct Device {
  fs::path dir;
  std::optional<Vault> vault;
  std::optional<relay_crypto::DeviceKey> key;
  std::uint64_t id = 0;
  std::optional<RelaySync> relay;

  fs::path state_path() const { return dir / "sync" / (vault_id() + ".json"); }
  std::string vault_id() const { return const_cast<Vault&>(*vault).sync_identity()->vault_id; }

  void turn_on(const std::string& team) {
    ASSERT_TRUE(vault->store_sync_identity(kOrigin, team, static_cast<std::int64_t>(id), key->public_key(),
                                           key->pkcs8()));
    ASSERT_TRUE(state::ensure_private_dir(dir / "sync"));
    ASSERT_TRUE(state::write(state_path(), SyncState::make_relay(std::string(kOrigin), team, id, vault_id())));
    relay.emplace(RelayConfig{vault->path(), std::string(kOrigin), state_path(), dir / "sync", {}, {}});
  }
  SyncResult<SyncOutcome> sync() {
    DirectAccess access(*vault);
    return relay->sync_by(access);
  }
  SyncState state() const { return **state::read(state_path()); }
  bool has(std::string_view title) {
    auto found = vault->search(title);
    return found && !found->empty();
  }
};

class RelaySyncEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::install_computer_name(platform::fixed_computer_name("Test Mac"));
    a_.key.emplace(*relay_crypto::DeviceKey::generate());
    b_.key.emplace(*relay_crypto::DeviceKey::generate());
    relay_.emplace(dir_.path() / "relay", kOrigin, [&](const config::RelayConfig& c) { make_team(c); });
    ASSERT_FALSE(relay_->error()) << *relay_->error();

    a_.dir = dir_.path() / "a";
    b_.dir = dir_.path() / "b";
    fs::create_directories(a_.dir);
    fs::create_directories(b_.dir);
    tv_.close();
    auto opened = Vault::open(tv_.path());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->unlock(kTestPassphrase));
    a_.vault.emplace(std::move(*opened));
    a_.id = 1;
    b_.id = 2;
    a_.turn_on(team_);
  }

  void TearDown() override { relay_.reset(); }

  void make_team(const config::RelayConfig& c) {
    namespace relay_testing = tovrel_relay::server::testing;
    auto team = relay_testing::team_from_code(
        c, std::vector<std::uint8_t>(a_.key->public_key().begin(), a_.key->public_key().end()));
    ASSERT_TRUE(team) << team.error().message;
    team_ = team->id.str();
    ASSERT_TRUE(relay_testing::add_owner_device(*team, "desktop", b_.key->public_key()));
  }

  template <class Store>
  void exec_sql(Store& store, const std::string& sql) {
    ASSERT_TRUE(store.with([&](sql::Connection& conn) -> tovrel_relay::error::RelayStatus {
      if (auto ok = conn.exec(sql.c_str()); !ok) return tovrel::fail("relay_error", ok.error().message);
      return {};
    }));
  }
  void relay_sql(const std::string& sql) {
    auto team = relay_->running().hub()->team(*tovrel_relay::ids::TeamId::parse(team_));
    ASSERT_TRUE(team);
    exec_sql(*team->store(), sql);
  }

  // The second device joins with a copy of the first's vault, as a joining Mac adopts one.
  void join_b() {
    const fs::path copy = b_.dir / "joined.tovrel";
    ASSERT_TRUE(a_.vault->write_sync_copy(copy, "A"));
    auto adopted = Vault::adopt_sync_copy(copy, b_.dir / "vault.db", kTestPassphrase);
    ASSERT_TRUE(adopted);
    b_.vault.emplace(std::move(adopted->vault));
    ASSERT_TRUE(b_.vault->unlock(kTestPassphrase));
    b_.turn_on(team_);
    auto first = b_.sync();
    ASSERT_TRUE(first) << first.error().debug();
  }

  ::tovrel::testing::TempDir dir_;
  vault::testing::TestVault tv_;
  std::optional<::tovrel::testing::LoopbackRelay> relay_;
  std::string team_;
  Device a_;
  Device b_;
};

TEST_F(RelaySyncEngine, AChangeOnEitherDeviceReachesTheOtherAfterARound) {
  auto first = a_.sync();
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_TRUE(first->pushed);
  EXPECT_EQ(a_.state().last_remote_version, 1u);
  join_b();
  EXPECT_EQ(b_.state().last_remote_version, 1u);

  ASSERT_TRUE(a_.vault->add(item("From A")));
  auto pushed = a_.sync();
  ASSERT_TRUE(pushed) << pushed.error().debug();
  EXPECT_TRUE(pushed->pushed);
  auto merged = b_.sync();
  ASSERT_TRUE(merged) << merged.error().debug();
  ASSERT_TRUE(merged->merge);
  EXPECT_TRUE(b_.has("From A"));

  ASSERT_TRUE(b_.vault->add(item("From B")));
  ASSERT_TRUE(b_.sync());
  auto back = a_.sync();
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_TRUE(a_.has("From B"));
  EXPECT_EQ(a_.state().last_head_sha256, b_.state().last_head_sha256);

  // The relay heard each device's receipt of the version it merged.
  auto team = relay_->running().hub()->team(*tovrel_relay::ids::TeamId::parse(team_));
  ASSERT_TRUE(team);
  std::vector<std::string> receipts;
  (void)team->store()->with([&](sql::Connection& conn) -> tovrel_relay::error::RelayStatus {
    auto st = conn.prepare("SELECT device_id || ':' || version FROM sync_receipt ORDER BY device_id");
    while (st) {
      auto row = st->step();
      if (!row || !*row) break;
      receipts.push_back(st->column_text(0));
    }
    return {};
  });
  EXPECT_EQ(receipts, (std::vector<std::string>{"1:3", "2:2"}));
}

TEST_F(RelaySyncEngine, AHeadNoTeamDeviceSignedOrARolledBackCopyIsRefusedAndNothingIsTaken) {
  ASSERT_TRUE(a_.sync());
  join_b();
  ASSERT_TRUE(a_.vault->add(item("Signed by A")));
  ASSERT_TRUE(a_.sync());
  ASSERT_TRUE(a_.vault->add(item("Pushed last")));
  ASSERT_TRUE(a_.sync());  // version 3

  // The relay serves version 3 under a signature that is not A's.
  const auto b_signature = b_.key->sign(codec::as_bytes("another text"));
  relay_sql(fmt::format("UPDATE sync_head SET signature = x'{}' WHERE version = 3", codec::hex_encode(*b_signature)));
  auto refused = b_.sync();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError(SyncErrorKind::Damaged));
  EXPECT_FALSE(b_.has("Signed by A"));
  EXPECT_EQ(b_.state().last_remote_version, 1u);

  // A relay that drops its newest head serves A an older copy than A pushed.
  relay_sql("DELETE FROM sync_head WHERE version = 3");
  auto rolled_back = a_.sync();
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error(), SyncError(SyncErrorKind::StaleCopy));
  EXPECT_EQ(a_.state().last_remote_version, 3u);

  // Version 2 is still whole, so B takes it: its chain from version 1 verifies.
  auto taken = b_.sync();
  ASSERT_TRUE(taken) << taken.error().debug();
  EXPECT_TRUE(b_.has("Signed by A"));
  EXPECT_FALSE(b_.has("Pushed last"));
}

TEST_F(RelaySyncEngine, TwoPushesThatRaceBothSurvive) {
  ASSERT_TRUE(a_.sync());
  join_b();
  ASSERT_TRUE(b_.vault->add(item("From B")));
  ASSERT_TRUE(a_.vault->add(item("From A")));

  // B has read the relay's head and written its copy when A pushes first.
  HookedAccess access(*b_.vault, b_.dir / "sync" / ("." + b_.vault_id() + ".relay.push"));
  SyncResult<SyncOutcome> a_first = fail(SyncErrorKind::Io);
  access.after_push_copy = [&] { a_first = a_.sync(); };
  auto raced = b_.relay->sync_by(access);
  ASSERT_TRUE(a_first) << a_first.error().debug();
  ASSERT_TRUE(raced) << raced.error().debug();
  EXPECT_TRUE(raced->pushed);
  ASSERT_TRUE(raced->merge);
  EXPECT_EQ(b_.state().last_remote_version, 3u);

  ASSERT_TRUE(a_.sync());
  for (Device* d : {&a_, &b_}) {
    EXPECT_TRUE(d->has("From A"));
    EXPECT_TRUE(d->has("From B"));
  }
}

TEST_F(RelaySyncEngine, ALongPollWakesWhenTheOtherDevicePushes) {
  // Without a session from a pass, a poll never signs in.
  EXPECT_EQ(a_.relay->poll(std::chrono::seconds(1)).error(), SyncError::vault(vault::VaultErrorKind::Locked));
  ASSERT_TRUE(a_.sync());
  join_b();
  auto idle = a_.relay->poll(std::chrono::seconds(0));
  ASSERT_TRUE(idle) << idle.error().debug();
  EXPECT_EQ(*idle, std::pair(std::uint64_t{1}, std::uint64_t{1}));

  auto woken = std::async(std::launch::async, [&] { return a_.relay->poll(std::chrono::seconds(25)); });
  ASSERT_TRUE(b_.vault->add(item("From B")));
  ASSERT_TRUE(b_.sync());
  auto seen = woken.get();
  ASSERT_TRUE(seen) << seen.error().debug();
  EXPECT_EQ(*seen, std::pair(std::uint64_t{1}, std::uint64_t{2}));

  // A pass whose deadline has passed reaches nothing and changes nothing.
  DirectAccess access(*a_.vault);
  auto late = a_.relay->sync_within(access, std::chrono::seconds(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), SyncError(SyncErrorKind::RelayUnreachable));
  EXPECT_EQ(a_.state().last_remote_version, 1u);

  // Forgetting ends the session: the next poll has none to use.
  a_.relay->forget();
  EXPECT_EQ(a_.relay->poll(std::chrono::seconds(0)).error(), SyncError::vault(vault::VaultErrorKind::Locked));
}

// The new device's side of a link: it asks to join with the code and its key, and the
// relay answers with the words it computed.
std::string ask_to_join(const relay_http::RelayUrl& url, std::string_view code, const relay_crypto::DeviceKey& key) {
  auto request = relay::json_request("POST", "/v1/devices/link", nullptr,
                                     tovrel_relay::api::LinkRequestRef{std::string(code), "new mac", key.public_key_b64()});
  EXPECT_TRUE(request);
  auto answer = relay::call<json::Json>(url, *request);
  EXPECT_TRUE(answer);
  return answer ? answer->value("safety", "") : "";
}

TEST_F(RelaySyncEngine, ANewDeviceJoinsThroughALinkOnlyWhenBothSidesShowTheSameWords) {
  EXPECT_EQ(a_.relay->create_link("https://connect.example").error(), SyncError::vault(vault::VaultErrorKind::Locked));
  ASSERT_TRUE(a_.sync());
  const auto url = *relay_http::RelayUrl::parse(kOrigin);
  auto joining = *relay_crypto::DeviceKey::generate();

  // Words that differ: the relay refuses the confirmation and the request goes.
  auto first = a_.relay->create_link("https://connect.example");
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->link, std::string(kOrigin) + "/link#" + std::string(first->code.view()));
  ask_to_join(url, first->code.view(), joining);
  auto listed = a_.relay->pending_links(&*first);
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(listed->size(), 1u);
  auto wrong = (*listed)[0];
  wrong.safety = "acid acorn actor adult agent alarm";
  EXPECT_EQ(a_.relay->confirm_link(wrong).error(), SyncError::relay(RelayRefusal::Conflict));
  EXPECT_TRUE(a_.relay->pending_links(&*first)->empty());

  auto second = a_.relay->create_link("https://connect.example");
  ASSERT_TRUE(second);
  const std::string relay_words = ask_to_join(url, second->code.view(), joining);
  const std::string own_words =
      relay_crypto::safety_words(team_, codec::as_bytes(second->code.view()), joining.public_key());
  listed = a_.relay->pending_links(&*second);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE((*listed)[0].safety);
  EXPECT_TRUE(relay_crypto::same_words(*(*listed)[0].safety, relay_words));
  EXPECT_TRUE(relay_crypto::same_words(own_words, relay_words));
  EXPECT_EQ(std::count(relay_words.begin(), relay_words.end(), ' '), 5);
  // Without this computer's code there are no words, and nothing can be confirmed.
  EXPECT_FALSE((*a_.relay->pending_links(nullptr))[0].safety);

  auto added = a_.relay->confirm_link((*listed)[0]);
  ASSERT_TRUE(added) << added.error().debug();
  EXPECT_EQ(added->name, "new mac");
  auto team = a_.relay->devices();
  ASSERT_TRUE(team);
  EXPECT_EQ(team->size(), 3u);

  // The new device is now a team device and signs in with its key.
  relay::Session joined(url, team_, std::move(joining), added->id);
  auto token = joined.bearer_until();
  EXPECT_TRUE(token) << relay::sync_error(token.error()).debug();
}

// Kills a round of A's in its own process as it enters its first step with the vault, then
// its second, and so on until a round ends by itself. The round that ends is then taken
// as one that died after its put and before its state file landed: the state is renamed
// into place, so such a death leaves the file as it was, which the test puts back. After
// each, A opens its vault again with every item it had added, and its next round in this
// process, then B's, brings both to the same head with all of them.
TEST_F(RelaySyncEngine, ARoundKilledAtAnyStepLosesNothingAndTheNextRoundConverges) {
  ASSERT_TRUE(a_.sync());
  join_b();
  std::vector<std::string> added;
  bool ended = false;
  for (int die_at = 1; die_at <= 40 && !ended; ++die_at) {
    SCOPED_TRACE(fmt::format("killed at step {}", die_at));
    added.push_back(fmt::format("Added before death {}", die_at));
    ASSERT_TRUE(a_.vault->add(item(added.back())));
    const fs::path vault_path = a_.vault->path();
    const fs::path state_path = a_.state_path();
    const SyncState before = a_.state();
    a_.relay.reset();
    a_.vault.reset();

    ::tovrel::testing::ChildProcess round(
        TOVREL_TEST_RELAY_PUSH, {vault_path.string(), state_path.string(), (a_.dir / "sync").string(),
                                 std::string(kOrigin), std::to_string(relay_->running().main_addr().port()),
                                 std::to_string(die_at)});
    ASSERT_TRUE(round.write(std::string(kTestPassphrase) + "\n"));
    round.close_input();
    const int status = round.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status << ": " << round.error_output();
    ended = status == 0;
    if (ended) {
      ASSERT_TRUE(state::write(state_path, before));
    }

    auto reopened = Vault::open(vault_path);
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(reopened->unlock(kTestPassphrase));
    a_.vault.emplace(std::move(*reopened));
    a_.relay.emplace(RelayConfig{a_.vault->path(), std::string(kOrigin), state_path, a_.dir / "sync", {}, {}});
    for (const auto& title : added) EXPECT_TRUE(a_.has(title)) << title;

    auto again = a_.sync();
    ASSERT_TRUE(again) << again.error().debug();
    auto other = b_.sync();
    ASSERT_TRUE(other) << other.error().debug();
    for (const auto& title : added) EXPECT_TRUE(b_.has(title)) << title;
    EXPECT_EQ(a_.state().last_head_sha256, b_.state().last_head_sha256);
  }
  EXPECT_TRUE(ended) << "a round that is not killed ends by itself";
}

}  // namespace
}  // namespace tovrel::sync
