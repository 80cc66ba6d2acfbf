// Joining a relay team from a new Mac against the relay itself on loopback: the owner's
// device makes a link and confirms the request, the new Mac asks, waits and signs in. The
// poll schedule runs on the test's clocks; the relay is stopped for the failures a poll
// must wait out, and started again on the same port.
#include "sync/relay_client/join.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/codec.hpp"
#include "common/pin.hpp"
#include "sync/relay_client/devices.hpp"
#include "sync/relay_client/errors.hpp"
#include "sync/relay_client/relay_transport.hpp"
#include "sync/relay_client/test_sign_in_relay.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/state.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/sync_copies/copies.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::sync::relay {
namespace {

using namespace std::chrono_literals;
namespace config = tovrel_relay::config;
using vault::testing::kTestPassphrase;

constexpr std::string_view kAccountOrigin = "https://connect.example";

// Clocks that move only when the test moves them.
struct TestClocks {
  Clock::time_point now = Clock::now();
  std::uint64_t unix = static_cast<std::uint64_t>(sync::unix_now());

  JoinClock clock() {
    return JoinClock{[this] { return now; }, [this] { return unix; }};
  }
};

class Joining : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = relay_crypto::DeviceKey::generate();
    ASSERT_TRUE(key);
    const std::vector<std::uint8_t> public_key(key->public_key().begin(), key->public_key().end());
    relay_.emplace(::tovrel::testing::OnRealPort{}, dir_.path() / "relay", [&](const config::RelayConfig& c) {
      auto team = tovrel_relay::server::testing::team_from_code(c, public_key);
      ASSERT_TRUE(team) << team.error().message;
      team_ = team->id.str();
    });
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    owner_.emplace(*RelayUrl::parse(relay_->origin()), team_, std::move(*key), std::nullopt);
  }

  // The owner's link, and the new Mac's request with it.
  PendingJoin request(HandoffWords handoff = {}, std::string_view device_name = "new mac") {
    auto code = devices::create_link(*owner_, kAccountOrigin);
    EXPECT_TRUE(code) << code.error().debug();
    code_.emplace(std::move(*code));
    auto target = parse_link(code_->link, "", kAccountOrigin);
    EXPECT_TRUE(target) << target.error().debug();
    auto pending = PendingJoin::request_as(std::move(*target), device_name, *relay_crypto::DeviceKey::generate(),
                                           std::move(handoff), clocks_.clock());
    EXPECT_TRUE(pending) << pending.error().debug();
    return std::move(*pending);
  }

  // The owner confirms the one request of its link.
  void confirm() {
    auto listed = devices::pending_links(*owner_, &*code_);
    ASSERT_TRUE(listed) << listed.error().debug();
    ASSERT_EQ(listed->size(), 1u);
    auto added = devices::confirm_link(*owner_, listed->front());
    ASSERT_TRUE(added) << added.error().debug();
  }

  std::vector<std::string> team_devices() {
    auto listed = devices::device_list(*owner_);
    EXPECT_TRUE(listed) << listed.error().debug();
    std::vector<std::string> names;
    if (listed) {
      for (const auto& d : *listed) names.push_back(d.name);
    }
    return names;
  }

  // The new Mac, confirmed and signed in.
  JoinedDevice joined() {
    const PendingJoin pending = request();
    confirm();
    auto polled = pending.poll();
    EXPECT_TRUE(polled && *polled);
    return std::move(**polled);
  }

  // The owner's vault as the relay's first copy, pushed under the owner's signed head.
  void push_first_copy() {
    const fs::path copy = dir_.path() / "owner-copy";
    auto written = tv_.vault().write_sync_copy(copy, "Mac A");
    ASSERT_TRUE(written);
    ASSERT_TRUE(owner_->bearer_until());
    auto owner = std::shared_ptr<Session>(&*owner_, [](Session*) {});
    RelayTransport transport(owner, written->identity.vault_id, 0, std::nullopt);
    auto pushed = transport.put(copy, written->file_sha256, 0);
    ASSERT_TRUE(pushed) << pushed.error().debug();
  }

  std::vector<std::string> relay_receipts() {
    auto team = relay_->running().hub()->team(*tovrel_relay::ids::TeamId::parse(team_));
    EXPECT_TRUE(team);
    std::vector<std::string> out;
    if (!team) return out;
    (void)team->store()->with([&](sql::Connection& conn) -> tovrel_relay::error::RelayStatus {
      auto st = conn.prepare("SELECT device_id || ':' || version FROM sync_receipt ORDER BY device_id");
      while (st) {
        auto row = st->step();
        if (!row || !*row) break;
        out.push_back(st->column_text(0));
      }
      return {};
    });
    return out;
  }

  // Relay down: one poll that fails, then the wait it set until the next.
  static void fails(const PendingJoin& pending) {
    auto polled = pending.poll();
    ASSERT_TRUE(polled) << polled.error().debug();
    EXPECT_FALSE(*polled);
  }

  ::tovrel::testing::TempDir dir_;
  std::optional<::tovrel::testing::LoopbackRelay> relay_;
  std::string team_;
  std::optional<Session> owner_;
  std::optional<devices::LinkCode> code_;
  TestClocks clocks_;
  vault::testing::TestVault tv_;
};

TEST_F(Joining, FailuresHoldThePollsBackByDoublingWaitsUpToAMinuteAndAPendingAnswerResetsThem) {
  const PendingJoin pending = request();
  auto polled = pending.poll();
  ASSERT_TRUE(polled) << polled.error().debug();
  EXPECT_FALSE(*polled) << "not confirmed yet";

  // Unreachable relay: waits of 2, 4, 8 ... s, never above 60 s. Each poll is made when the
  // wait before it ends; the clock stands still in between.
  relay_->stop();
  const std::vector<Clock::duration> waits{2s, 4s, 8s, 16s, 32s, 60s, 60s};
  fails(pending);
  for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
    clocks_.now += waits[i];
    fails(pending);
  }
  ASSERT_TRUE(relay_->start()) << relay_->error().value_or("");
  confirm();
  // The relay would sign the new Mac in now, but the last wait has not ended.
  clocks_.now += waits.back() - 1ms;
  polled = pending.poll();
  ASSERT_TRUE(polled) << polled.error().debug();
  EXPECT_FALSE(*polled) << "no poll reached the relay before its time";
  clocks_.now += 1ms;
  polled = pending.poll();
  ASSERT_TRUE(polled) << polled.error().debug();
  ASSERT_TRUE(*polled);
  EXPECT_EQ((*polled)->team_id(), team_);
  EXPECT_NE((*polled)->device_id(), 0u);
}

TEST_F(Joining, APendingAnswerStartsTheWaitsAfresh) {
  const PendingJoin pending = request();
  relay_->stop();
  fails(pending);
  clocks_.now += 2s;
  fails(pending);  // the next wait is 4 s
  ASSERT_TRUE(relay_->start());
  clocks_.now += 4s;
  auto polled = pending.poll();  // "join_pending"
  ASSERT_TRUE(polled) << polled.error().debug();
  EXPECT_FALSE(*polled);
  relay_->stop();
  fails(pending);  // the first failure again: 2 s
  ASSERT_TRUE(relay_->start());
  confirm();
  clocks_.now += 2s;
  polled = pending.poll();
  ASSERT_TRUE(polled) << polled.error().debug();
  EXPECT_TRUE(*polled);
}

TEST_F(Joining, TheDeadlineIsTheEarlierOfTenMinutesAndTheLinksEndAndHoldsEvenBetweenPolls) {
  const std::uint64_t start = clocks_.unix;
  {
    // A Mac whose clock runs late: its own ten minutes end first.
    clocks_.unix = start - 1000;
    const PendingJoin pending = request();
    clocks_.unix = start - 1000 + PendingJoin::kJoinLifetime - 1;
    EXPECT_TRUE(pending.poll());
    relay_->stop();
    fails(pending);  // the next poll is not due for 2 s
    clocks_.unix += 1;
    EXPECT_EQ(pending.poll().error(), SyncError::relay(RelayRefusal::JoinRefused));
    ASSERT_TRUE(relay_->start());
    EXPECT_EQ(pending.poll().error(), SyncError::relay(RelayRefusal::JoinRefused));
  }
  // A clock that runs early: the relay's end of the link comes first.
  clocks_.unix = start + 300;
  const PendingJoin pending = request();
  clocks_.unix = code_->expires_at - 1;
  EXPECT_TRUE(pending.poll());
  // The relay counts the link's ten minutes from the request, a second after the code at most.
  clocks_.unix = code_->expires_at + 5;
  EXPECT_EQ(pending.poll().error(), SyncError::relay(RelayRefusal::JoinRefused));
}

TEST_F(Joining, CancellingWithdrawsTheRequestOrLeavesTheTeamWhenTheOwnerHadConfirmedIt) {
  const PendingJoin waiting = request();
  ASSERT_TRUE(waiting.cancel());
  EXPECT_EQ(waiting.poll().error(), SyncError::relay(RelayRefusal::JoinRefused));
  EXPECT_TRUE(devices::pending_links(*owner_, &*code_)->empty());

  // Confirmed while this computer gave up: the relay answers that the link is used, and this computer
  // signs in and removes itself.
  const PendingJoin confirmed = request();
  confirm();
  ASSERT_EQ(team_devices().size(), 2u);
  ASSERT_TRUE(confirmed.cancel());
  EXPECT_EQ(team_devices(), std::vector<std::string>{"laptop"});
}

TEST_F(Joining, ALinkWithAHandOffShowsTheHandOffsWordsForThisMacsKeyAndNameOrRefusesWithoutThem) {
  std::vector<std::uint8_t> asked_key;
  const PendingJoin pending = request([&](std::string_view team, const relay_crypto::DeviceKey& key,
                                          std::string_view name) -> std::optional<std::string> {
    asked_key.assign(key.public_key().begin(), key.public_key().end());
    return fmt::format("{} {}", team, name);
  });
  EXPECT_EQ(pending.words(), team_ + " new mac");
  auto listed = devices::pending_links(*owner_, &*code_);
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(asked_key, listed->front().public_key) << "the key the relay holds for the request";

  auto code = devices::create_link(*owner_, kAccountOrigin);
  ASSERT_TRUE(code);
  auto target = parse_link(code->link, "", kAccountOrigin);
  ASSERT_TRUE(target);
  const auto refused = PendingJoin::request_as(
      std::move(*target), "new mac", *relay_crypto::DeviceKey::generate(),
      [](std::string_view, const relay_crypto::DeviceKey&, std::string_view) { return std::optional<std::string>(); });
  EXPECT_EQ(refused.error(), SyncErrorKind::SafetyMismatch);
}

// The relay refuses a name with a control character or over 64 bytes; the joining Mac
// sends its name cleaned, and the hand-off's words cover the name that the relay holds.
TEST_F(Joining, ADeviceNameWithControlsAndOverSixtyFourBytesReachesTheRelayCleaned) {
  const std::string dirty = " \tAda\x07's\u0085 Mac " + std::string(60, 'x') + "\n";
  const std::string clean = "Ada's Mac " + std::string(54, 'x');
  std::string handed_name;
  const PendingJoin pending = request(
      [&](std::string_view, const relay_crypto::DeviceKey&, std::string_view name) -> std::optional<std::string> {
        handed_name = name;
        return "six hand off words for it";
      },
      dirty);
  auto listed = devices::pending_links(*owner_, &*code_);
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front().device_name, clean);
  EXPECT_EQ(handed_name, clean);
  confirm();
  EXPECT_EQ(team_devices(), (std::vector<std::string>{"laptop", clean}));

  // A name with nothing left joins as "Computer".
  const PendingJoin nameless = request({}, "\x01 \u009f");
  listed = devices::pending_links(*owner_, &*code_);
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front().device_name, "Computer");
}

TEST_F(Joining, TheAdoptedCopyBecomesAVaultWithItsSeatAndStateAndTheRelayHearsItsReceipt) {
  push_first_copy();
  const JoinedDevice device = joined();
  const fs::path state_dir = dir_.path() / "b" / "sync";
  // A download that an earlier run left behind is replaced.
  const fs::path left = state_dir / fmt::format(".{}-{}.relay.adopt", team_, device.device_id());
  ASSERT_TRUE(state::ensure_private_dir(state_dir));
  std::ofstream(left) << "left over";
  auto download = device.download_with(state_dir);
  ASSERT_TRUE(download) << download.error().debug();
  EXPECT_EQ(download->copy.path(), left);
  EXPECT_GT(fs::file_size(left), 1000u);
  const fs::path target = dir_.path() / "b" / "vault.db";
  const fs::path state_path = state_dir / "b.json";
  auto adopted = device.adopt(*download, target, state_path, kTestPassphrase);
  ASSERT_TRUE(adopted) << adopted.error().debug();
  EXPECT_EQ(adopted->vault_id, tv_.vault().sync_identity()->vault_id);

  auto state = state::read(state_path);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->team_id, team_);
  EXPECT_EQ((*state)->last_remote_version, 1u);
  EXPECT_EQ((*state)->last_head_sha256, download->head.signed_head->hash);
  EXPECT_EQ(relay_receipts(), std::vector<std::string>{fmt::format("{}:1", device.device_id())});

  // A second adoption onto the same state is refused and leaves the download as it was.
  const fs::path again = dir_.path() / "b" / "again.db";
  EXPECT_EQ(device.adopt(*download, again, state_path, kTestPassphrase).error(), SyncErrorKind::AlreadyEnabled);
  EXPECT_FALSE(fs::exists(again));
  EXPECT_TRUE(fs::exists(download->copy.path()));
}

TEST(JoinRequest, AnAnswerForAnotherTeamCountsAsNoAnswer) {
  testing::SignInRelay relay;
  const std::string code = "tovrel_lnk_" + std::string(testing::kTeam) + "_" + std::string(64, 'c');
  auto key = *relay_crypto::DeviceKey::generate();
  const std::string words = relay_crypto::safety_words(testing::kTeam, codec::as_bytes(code), key.public_key());
  // The relay's words are right; only its team differs, in one character.
  relay.other = [&](testing::plain::Request&) {
    return testing::answer_with(200, fmt::format(R"({{"ok":true,"result":{{"id":1,"team_id":"t_abcde23457",)"
                                                 R"("team":"Platform","safety":"{}","expires_at":4000000000,"by":"Ann"}}}})",
                                                 words));
  };
  auto target = parse_link(code, relay.base(), kAccountOrigin);
  ASSERT_TRUE(target) << target.error().debug();
  EXPECT_EQ(PendingJoin::request_as(std::move(*target), "new mac", std::move(key)).error(),
            SyncErrorKind::RelayUnreachable);
  EXPECT_EQ(relay.others, 1);
}

// A download made by hand, for a relay this test never reaches: a copy of the test vault
// under a head that names `vault_id`.
RelayDownload download_of(vault::Vault& vault, const fs::path& file, std::string vault_id, std::string_view team) {
  auto copy = TempFile::make(file);
  EXPECT_TRUE(copy);
  EXPECT_TRUE(vault.write_sync_copy(file, "Mac A"));
  relay_crypto::HeadFields fields{std::move(vault_id), 1, std::string(64, 'a'), 1, std::string(relay_crypto::kNoPreviousHead),
                                  std::string(team), 1, 1'700'000'000};
  transport::RemoteHead head;
  head.version = 1;
  head.signed_head = transport::SignedHead{std::string(64, 'b'), fields.text()};
  return RelayDownload{std::move(*copy), std::move(head)};
}

TEST(JoinedDeviceAdopt, APinnedRelayIsKeptInTheMembershipAndACopyOfAnotherVaultLeavesNoFile) {
  vault::testing::TestVault tv;
  const std::string team = "t_abcde23456";
  // Nothing listens on port 1: the receipt fails at once, which the adoption ignores.
  auto url = RelayUrl::parse("https://127.0.0.1:1");
  ASSERT_TRUE(url);
  url->pin.emplace();
  url->pin->fill(0x5a);
  auto with_other_way = std::move(*url).with_alternatives({"relay2.example:8443"});
  ASSERT_TRUE(with_other_way) << with_other_way.error().debug();
  const JoinedDevice device(std::make_shared<Session>(std::move(*with_other_way), team,
                                                      *relay_crypto::DeviceKey::generate(), 7),
                            "Personal");
  const fs::path dir = tv.home() / "joined";
  ASSERT_TRUE(state::ensure_private_dir(dir));
  const std::string vault_id = tv.vault().sync_identity()->vault_id;

  auto other = download_of(tv.vault(), dir / "other.copy", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", team);
  EXPECT_EQ(device.adopt(other, dir / "other.db", dir / "other.json", kTestPassphrase).error(),
            SyncErrorKind::OtherVault);
  EXPECT_FALSE(fs::exists(dir / "other.db"));
  EXPECT_FALSE(fs::exists(dir / "other.json"));

  auto own = download_of(tv.vault(), dir / "own.copy", vault_id, team);
  ASSERT_TRUE(device.adopt(own, dir / "own.db", dir / "own.json", kTestPassphrase));
  auto opened = vault::Vault::open(dir / "own.db");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->unlock(kTestPassphrase));
  auto membership = opened->relay_membership(team);
  ASSERT_TRUE(membership && *membership);
  EXPECT_EQ((*membership)->device_id, 7);
  net::pin::Pin::Digest digest;
  digest.fill(0x5a);
  EXPECT_EQ((*membership)->pin, net::pin::Pin(digest).text());
  EXPECT_EQ((*membership)->alt, std::vector<std::string>{"relay2.example:8443"});
}

// A join from Settings seats the open vault in the team: the node's pin and other ways go
// with the seat, as they do for a vault adopted from the relay.
TEST(JoinedDeviceSeat, TheOpenVaultsSeatKeepsThePinnedRelaysTrust) {
  vault::testing::TestVault tv;
  const std::string team = "t_abcde23456";
  auto url = RelayUrl::parse("https://127.0.0.1:1");
  ASSERT_TRUE(url);
  url->pin.emplace();
  url->pin->fill(0x5b);
  auto with_other_way = std::move(*url).with_alternatives({"relay2.example:8443"});
  ASSERT_TRUE(with_other_way) << with_other_way.error().debug();
  const JoinedDevice device(std::make_shared<Session>(std::move(*with_other_way), team,
                                                      *relay_crypto::DeviceKey::generate(), 9),
                            "Personal");
  const fs::path state_path = tv.home() / "sync" / "own.json";
  ASSERT_TRUE(device.seat(tv.vault(), state_path)) << "the seat is taken";
  auto membership = tv.vault().relay_membership(team);
  ASSERT_TRUE(membership && *membership);
  EXPECT_EQ((*membership)->device_id, 9);
  net::pin::Pin::Digest digest;
  digest.fill(0x5b);
  EXPECT_EQ((*membership)->pin, net::pin::Pin(digest).text());
  EXPECT_EQ((*membership)->alt, std::vector<std::string>{"relay2.example:8443"});
}

}  // namespace
}  // namespace tovrel::sync::relay
