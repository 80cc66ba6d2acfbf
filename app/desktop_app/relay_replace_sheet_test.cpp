// A relay copy that fails its check, through the real app against a relay on loopback: the
// vault's settings say so, offer "Replace with this computer's vault…", and its sheet, after
// warning what only that copy had, uploads this computer's vault as a new version over it;
// relay sync then goes on. That holds for a head the relay's own store really damaged too.
#include <gtest/gtest.h>

#include "app/desktop_app/vault_registry.hpp"
#include "desktop/ui/settings/place.hpp"
#include "sync/state.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/damaged_sync_heads.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/loopback_relay.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kReplaceOrigin = "http://127.0.0.1:8449";

class RelayReplaceSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.emplace(dir_.path() / "relay", kReplaceOrigin);
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    id_ = testing::open_unlocked(h_, h_.home() / "v.db", "Personal");
    ASSERT_EQ(app().relay_enable_new(id_, kReplaceOrigin, relay_->team_code()->clone(), "Test Mac"), std::nullopt);
    ASSERT_TRUE(tasks_end());
    ASSERT_TRUE(app().vaults.registry->sync_link(id_)->relay) << app().status_text;
    sync_now();
    ASSERT_EQ(app().status_text, "Saved to the relay.");
  }

  DesktopApp& app() { return h_.app(); }
  bool tasks_end() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      h_.ui_frame();
      if (app().sync.running.empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void sync_now() {
    testing::retried_while_synced(app(), [&] { app().relay_sync_now(id_); }, [&] { return tasks_end(); });
  }
  std::uint64_t synced_version() {
    auto state = sync::state::read(app().relay_of(id_)->config().state_path);
    return state && *state ? (*state)->last_remote_version : 0;
  }
  // A sync round met a relay copy that fails its check, as one that another device left
  // half written would; the window takes the round's result as the sync poll does.
  void round_finds_the_copy_damaged() {
    app().sync_take_result(id_, sync::VaultSync(*app().relay_of(id_)), sync::fail(sync::SyncErrorKind::Damaged));
  }

  void replace_from_the_notice() {
    ui::settings::open(app(), ui::settings::SettingsSection::Vault);
    h_.ui_frames(2);
    ASSERT_TRUE(h_.press("Replace with this computer's vault\u2026"));
    h_.ui_frames(2);
    ASSERT_TRUE(app().ui_state().sheet == ui::Sheet(ui::sheets::SyncReplace{id_}));
    ASSERT_TRUE(h_.press("Replace"));
    h_.ui_frame();
    ASSERT_TRUE(tasks_end());
    h_.ui_frame();
  }

  testing::TempDir dir_;
  std::optional<testing::LoopbackRelay> relay_;
  testing::DesktopHarness h_{testing::listed_deps()};
  std::string id_;
};

TEST_F(RelayReplaceSheet, ADamagedRelayCopyIsReplacedWithThisMacsVaultAfterTheWarning) {
  const std::uint64_t before = synced_version();
  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  h_.ui_frames(2);
  // The sync thread's own next round finds the copy whole again; the owner meets the
  // notice between two rounds.
  bool offered = false;
  for (int i = 0; i < 20 && !offered; ++i) {
    round_finds_the_copy_damaged();
    ASSERT_TRUE(app().sync.statuses.at(id_).is<sync_worker::UiStatus::Damaged>());
    h_.ui_frame();
    // A round that lands between the press and its release takes the notice, and the button, away.
    if (h_.press("Replace with this computer's vault\u2026")) {
      h_.ui_frames(2);
      offered = app().ui_state().sheet == ui::Sheet(ui::sheets::SyncReplace{id_});
    }
  }
  ASSERT_TRUE(offered);
  ASSERT_TRUE(h_.press("Replace"));
  h_.ui_frame();
  EXPECT_TRUE(app().relay_busy(id_, ui::sync::relay::Job::Replace));
  ASSERT_TRUE(tasks_end());
  h_.ui_frame();
  EXPECT_EQ(app().status_text, "The relay has the vault of this computer now. Your other computers merge it at their next sync.");
  EXPECT_FALSE(app().ui_state().sheet) << "the sheet closes once the copy is replaced";
  EXPECT_FALSE(app().sync.notice) << "the notice about the damaged copy goes";
  EXPECT_GT(synced_version(), before) << "this computer's vault is a new version over the damaged one";

  sync_now();
  EXPECT_EQ(app().status_text, "Saved to the relay.");
}

TEST_F(RelayReplaceSheet, AHeadTheRelayReallyDamagedIsReplacedWithThisMacsVault) {
  auto state = sync::state::read(app().relay_of(id_)->config().state_path);
  ASSERT_TRUE(state && *state);
  const std::string team = (*state)->team_id.value_or("");
  for (const auto& c : testing::head_damages()) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = synced_version();
    ASSERT_TRUE(testing::damage_newest_head(*relay_, team, c));
    sync_now();
    h_.ui_frame();
    ASSERT_TRUE(app().sync.statuses.at(id_).is<sync_worker::UiStatus::Damaged>()) << app().status_text;
    replace_from_the_notice();
    EXPECT_EQ(app().status_text, "The relay has the vault of this computer now. Your other computers merge it at their next sync.");
    EXPECT_EQ(synced_version(), before + 1) << "this computer's vault is the next version over the damaged one";
    sync_now();
    EXPECT_EQ(app().status_text, "Saved to the relay.");
  }
}

}  // namespace
}  // namespace tovrel::desktop
