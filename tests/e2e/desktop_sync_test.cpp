// The desktop app's sync controller end to end, in-process: relay sync turned on for a vault
// against the relay on loopback, a change made in the vault reaching the relay copy on the
// sync thread's schedule, and relay sync turned off again; folder sync between two HOMEs
// through one shared folder. One test turns relay sync on as a hand does, in Settings and
// the relay setup sheet; the others call the operations behind the sheets, and run whole
// frames for the replies to land.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/desktop_app/vault_registry.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/vaults/vault_lists.hpp"
#include "desktop/sync_worker/health.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "vault/device_records/connect_pending.hpp"
#include "sync/state.hpp"
#include "sync/work_files.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/loopback_relay.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace relay_ui = ui::sync::relay;
using namespace std::chrono_literals;

using testing::kSyncPassphrase;
constexpr std::string_view kOrigin = "http://127.0.0.1:8444";

using testing::listed_deps;
using testing::open_unlocked;
using ui::kit::InputEvent;
using ui::kit::Key;

void add_item(DesktopApp& app, std::string title) {
  const bool added = app.session().with_vault([&](vault::Vault& v) {
    vault::ItemDraft d;
    d.title = std::move(title);
    d.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("a value")), true});
    EXPECT_TRUE(v.add(std::move(d)));
  });
  EXPECT_TRUE(added);
}

// A click on the widget labelled `label`, as a hand gives it: the pointer moves there, the
// button goes down and comes up some frames later.
void click(testing::DesktopHarness& h, std::string_view label) {
  const auto* node = h.find(label);
  ASSERT_TRUE(node) << label;
  const ImVec2 at = node->rect.GetCenter();
  h.events().push(InputEvent::pointer_move(at.x, at.y));
  h.ui_frame();
  h.events().push(InputEvent::pointer_button(0, true, at.x, at.y));
  h.ui_frames(6);
  h.events().push(InputEvent::pointer_button(0, false, at.x, at.y));
  h.ui_frames(2);
}

// Types `text` into the focused field one key a frame, as a hand does.
void type(testing::DesktopHarness& h, std::string_view text) {
  for (char c : text) {
    h.events().push(InputEvent::text(static_cast<unsigned char>(c)));
    h.ui_frame();
  }
  h.ui_frame();
}

// Whole frames (the sync poll runs in them) until `done` holds or `limit` passes.
template <class F>
bool frames_until(testing::DesktopHarness& h, F&& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    h.ui_frame();
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The same without drawing, for two apps at once (the toolkit has one current context):
// the frame's logic, then the sync poll that the drawing runs.
template <class F>
bool polls_until(testing::DesktopHarness& h, F&& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    h.frame();
    h.app().poll_sync();
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<sync::SyncState> state_of(const testing::DesktopHarness& h, const std::string& id) {
  auto read = sync::state::read(sync::state::folder(h.data_dir()) / (id + ".json"));
  if (!read || !*read) return std::nullopt;
  return **read;
}

class DesktopRelaySync : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay also makes teams without a code.
    relay_.emplace(dir_.path() / "relay", kOrigin, nullptr, [](tovrel_relay::config::RelayConfig& c) {
      c.connect_per_day = 50;
      c.connect_teams_max = 100;
      c.connect_sync_bytes = 67'108'864;
    });
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    code_ = relay_->team_code();
    ASSERT_TRUE(code_);
  }
  void TearDown() override { relay_.reset(); }

  // The relay's count of stored heads of the team.
  std::int64_t heads(const std::string& team) { return in_team(team, "SELECT count(*) FROM sync_head"); }
  // The version of the team's newest head on the relay; 0 without one.
  std::int64_t newest_head(const std::string& team) {
    return in_team(team, "SELECT coalesce(max(version), 0) FROM sync_head");
  }
  // The one number that `query` reads from the relay's store of the team; -1 without the team.
  std::int64_t in_team(const std::string& team, const char* query) {
    auto held = relay_->running().hub()->team(*tovrel_relay::ids::TeamId::parse(team));
    EXPECT_TRUE(held) << "the relay holds the team " << team;
    std::int64_t n = -1;
    if (!held) return n;
    EXPECT_TRUE(held->store()->with([&](sql::Connection& conn) -> tovrel_relay::error::RelayStatus {
      auto stmt = conn.prepare(query);
      if (!stmt) return tovrel::fail("relay_error", stmt.error().message);
      if (auto row = stmt->step(); row && *row) n = stmt->column_int(0);
      return {};
    }));
    return n;
  }

  testing::TempDir dir_;
  std::optional<SecretText> code_;
  std::optional<testing::LoopbackRelay> relay_;
};

TEST_F(DesktopRelaySync, TurnedOnAVaultPushesItsChangesToTheRelayAndTurnedOffItLeavesTheTeam) {
  testing::DesktopHarness h(listed_deps());
  DesktopApp& app = h.app();
  const std::string id = open_unlocked(h, h.home() / "v.db", "Personal");
  ASSERT_FALSE(id.empty());

  EXPECT_EQ(app.relay_enable_new(id, kOrigin, SecretText(std::string_view("tovrel_tcd_nothex")), "Test Mac"),
            "Type the team code from the operator of the relay. It starts with tovrel_tcd_.");
  EXPECT_EQ(app.relay_enable_new(id, kOrigin, code_->clone(), "Test Mac"), std::nullopt);
  ASSERT_TRUE(frames_until(h, [&] { return app.sync.running.empty(); }));
  EXPECT_EQ(app.status_text, "\u201cPersonal\u201d syncs through the Tovrel relay. To add another computer or an iPhone, "
                             "select \u201cAdd a device\u2026\u201d.");
  auto link = app.vaults.registry->sync_link(id);
  ASSERT_TRUE(link && link->relay);
  EXPECT_EQ(link->relay->url, kOrigin);
  EXPECT_FALSE(fs::exists(sync::state::folder(h.data_dir()) / (id + ".relay-new.json")));

  // The sync thread makes the first round at once, then pushes the change it sees.
  ASSERT_TRUE(frames_until(h, [&] {
    auto s = state_of(h, id);
    return s && s->last_remote_version >= 1;
  }));
  const std::uint64_t first = state_of(h, id)->last_remote_version;
  add_item(app, "Reaches the relay");
  ASSERT_TRUE(frames_until(h, [&] {
    auto s = state_of(h, id);
    return s && s->last_remote_version > first;
  }));
  auto relay = app.relay_of(id);
  ASSERT_TRUE(relay);
  auto versions = relay->poll(0s);
  ASSERT_TRUE(versions) << versions.error().debug();
  EXPECT_EQ(versions->second, state_of(h, id)->last_remote_version) << "the relay serves the pushed copy";
  const std::string team = link->relay->team_id;
  EXPECT_GE(heads(team), 1);
  ASSERT_TRUE(frames_until(h, [&] { return app.sync.statuses.contains(id) && app.sync.statuses.at(id).is<sync_worker::UiStatus::Synced>(); }));

  // Sync now runs a relay round in a task whose reply the frame applies.
  app.sync_now();
  ASSERT_TRUE(frames_until(h, [&] { return app.sync.running.empty(); }));
  EXPECT_EQ(app.status_text, "Saved to the relay.");

  // This computer is the team's only device: the turn-off sheet's check says so, and turning off
  // with the copy deleted leaves nothing on the relay.
  // Both steps need the vault for a moment, and one that meets the sync thread's own round
  // does nothing; the owner would try again.
  for (int i = 0; i < 20; ++i) {
    app.relay_check_turn_off(id);
    ASSERT_TRUE(frames_until(h, [&] { return app.sync.running.empty(); }));
    if (app.sync.turn_off.last) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(app.sync.turn_off.last, std::optional(true));
  std::optional<std::string> refused;
  for (int i = 0; i < 20; ++i) {
    refused = app.relay_turn_off(id, true, std::nullopt);
    if (!refused || refused->find("Another sync of this vault runs now") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(refused, std::nullopt);
  ASSERT_TRUE(frames_until(h, [&] { return app.sync.running.empty(); }));
  EXPECT_EQ(app.status_text, "Relay sync of \u201cPersonal\u201d is off. The copy on the relay is deleted. The vault on "
                             "this computer stays.");
  EXPECT_EQ(heads(team), 0);
  EXPECT_FALSE(app.vaults.registry->sync_link(id));
  EXPECT_FALSE(state_of(h, id));
  EXPECT_FALSE(app.relay_of(id));
  EXPECT_TRUE(testing::has_item(app, "Reaches the relay")) << "the vault on this computer stays";
}

// The owner turns relay sync on in the window: Settings opens on the vault, its sync picker
// offers "Tovrel relay", and the setup sheet takes the relay's address and the operator's
// team code, typed key by key. The relay then holds the vault's team and its copy, the vault
// list names the relay, and a change made in the vault reaches that copy.
TEST_F(DesktopRelaySync, AHandTurnsRelaySyncOnInTheSetupSheetAndTheRelayGetsTheVaultAndItsChanges) {
  testing::DesktopHarness h(listed_deps());
  DesktopApp& app = h.app();
  const std::string id = open_unlocked(h, h.home() / "v.db", "Personal");
  ASSERT_FALSE(id.empty());
  const auto sheet_open = [&] {
    return app.ui_state().sheet && std::holds_alternative<ui::sheets::RelaySetup>(*app.ui_state().sheet);
  };
  h.events().tap(Key::Comma, ui::kit::ctrl_mod);
  h.ui_frames(2);
  ASSERT_NO_FATAL_FAILURE(click(h, "Off"));
  ASSERT_NO_FATAL_FAILURE(click(h, "Tovrel relay"));
  ASSERT_TRUE(sheet_open());

  // The address field shows the default relay; the hand selects it and types over it.
  ASSERT_NO_FATAL_FAILURE(click(h, relay_ui::kDefaultRelayAddress));
  ASSERT_TRUE(ui::kit::has_focus(ui::kit::text_field_id("sync-relay-url")));
  h.events().tap(Key::A, ui::kit::ctrl_mod);
  h.ui_frame();
  type(h, kOrigin);
  EXPECT_EQ(app.sync.relay_address, kOrigin);
  EXPECT_FALSE(h.find("Relay with a team code")) << "another relay always asks for a code";
  ASSERT_NO_FATAL_FAILURE(click(h, "tovrel_tcd_\u2026"));
  ASSERT_TRUE(ui::kit::has_focus(ui::kit::secret_field_id("sync-relay-team-code")));
  type(h, code_->view());
  EXPECT_EQ(ui::kit::secret_field_text(app.sync.team_code), code_->view());
  EXPECT_EQ(app.sync.relay_address, kOrigin) << "the address kept what was typed";

  ASSERT_NO_FATAL_FAILURE(click(h, "Turn on"));
  EXPECT_TRUE(ui::kit::secret_field_text(app.sync.team_code).empty()) << "the code left its field for the call";
  ASSERT_TRUE(frames_until(h, [&] { return app.sync.running.empty() && !sheet_open(); })) << app.status_text;
  EXPECT_EQ(app.status_text, "\u201cPersonal\u201d syncs through the Tovrel relay. To add another computer or an iPhone, "
                             "select \u201cAdd a device\u2026\u201d.");
  auto link = app.vaults.registry->sync_link(id);
  ASSERT_TRUE(link && link->relay);
  EXPECT_EQ(link->relay->url, kOrigin);
  const std::string team = link->relay->team_id;
  ASSERT_TRUE(frames_until(h, [&] { return heads(team) >= 1; })) << "the relay holds the team and a head";
  // The vault list above names the relay after the vault's location.
  const char* home = std::getenv("HOME");
  const std::string location =
      ui::vaults::short_location(h.home() / "v.db", home ? std::optional<fs::path>(home) : std::nullopt, h.data_dir());
  EXPECT_TRUE(h.find(location + " \u00b7 Tovrel relay")) << location;

  // Once the vault's sync state names the relay's newest copy, a change made in the vault
  // reaches the relay as a newer one on the sync thread's schedule.
  const auto settled = [&] {
    auto s = state_of(h, id);
    return s && s->last_remote_version >= 1 && static_cast<std::int64_t>(s->last_remote_version) == newest_head(team);
  };
  ASSERT_TRUE(frames_until(h, settled));
  const std::int64_t first = newest_head(team);
  add_item(app, "Reaches the relay");
  ASSERT_TRUE(frames_until(h, [&] { return newest_head(team) > first && settled(); }));
}

// A relay that makes connections itself turns relay sync on without a team code; the
// connection key stays in the vault, and the sync thread's first round reaches the relay.
TEST_F(DesktopRelaySync, WithoutATeamCodeTheRelayMakesTheTeamAndTheFirstRoundReachesIt) {
  testing::DesktopHarness h(listed_deps());
  DesktopApp& app = h.app();
  const std::string id = open_unlocked(h, h.home() / "v.db", "Personal");
  EXPECT_EQ(app.relay_enable_codeless(id, "not an address", "Test Mac"),
            relay_ui::sentence(sync::SyncError(sync::SyncErrorKind::InvalidRelayAddress).text()));
  // The sync thread's first round of the new vault may hold it; the owner would click again.
  auto started = app.relay_enable_codeless(id, kOrigin, "  ");
  for (int i = 0; i < 300 && started && started->ends_with("Try again when it is done."); ++i) {
    std::this_thread::sleep_for(100ms);
    started = app.relay_enable_codeless(id, kOrigin, "  ");
  }
  ASSERT_EQ(started, std::nullopt);
  EXPECT_EQ(app.relay_enable_codeless(id, kOrigin, "Test Mac"), std::nullopt) << "a second turn-on starts nothing";
  EXPECT_EQ(app.sync.running.size(), 1u);
  ASSERT_TRUE(frames_until(h, [&] { return app.sync.running.empty(); }));
  EXPECT_EQ(app.status_text, "\u201cPersonal\u201d syncs through the Tovrel relay. To add another computer or an iPhone, "
                             "select \u201cAdd a device\u2026\u201d.");
  auto link = app.vaults.registry->sync_link(id);
  ASSERT_TRUE(link && link->relay);
  EXPECT_EQ(link->relay->url, kOrigin);
  auto kept = app.session().with_vault([](vault::Vault& v) { return v.pending_connect(); });
  ASSERT_TRUE(kept && *kept && **kept);
  EXPECT_EQ((**kept)->answer, std::pair(link->relay->team_id, link->relay->device_id)) << "the answer is recorded";
  EXPECT_TRUE(frames_until(h, [&] {
    auto s = state_of(h, id);
    return s && s->last_remote_version >= 1;
  }));
}

// The relay goes away while the vault holds a new secret: the sync thread's rounds fail, and
// the health log names the vault, the kind and the error, never the secret or the passphrase.
TEST_F(DesktopRelaySync, AFailingRelayRoundIsInTheHealthLogWithoutTheVaultsSecrets) {
  testing::DesktopHarness h(listed_deps());
  DesktopApp& app = h.app();
  const std::string id = open_unlocked(h, h.home() / "v.db", "Personal");
  ASSERT_EQ(app.relay_enable_new(id, kOrigin, code_->clone(), "Test Mac"), std::nullopt);
  ASSERT_TRUE(frames_until(h, [&] { return app.sync.running.empty(); }));
  ASSERT_TRUE(frames_until(h, [&] {
    auto s = state_of(h, id);
    return s && s->last_remote_version >= 1;
  }));

  relay_.reset();
  constexpr std::string_view kSecret = "ghp_Secret-Zebra-Token-0815";
  ASSERT_TRUE(app.session().with_vault([&](vault::Vault& v) {
    vault::ItemDraft d;
    d.title = "Deploy token";
    d.fields.push_back(vault::Field{"token", vault::SecretValue(kSecret), true});
    EXPECT_TRUE(v.add(std::move(d)));
  }));
  const fs::path log = sync_health::sync_log_path(h.data_dir());
  const auto logged = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(frames_until(h, [&] { return logged().find(" sync-failed vault=" + id + " kind=relay ") != std::string::npos; }))
      << logged();
  const std::string text = logged();
  EXPECT_NE(text.find(" error=RelayUnreachable text=\""), std::string::npos) << text;
  for (std::string_view secret : {kSecret, testing::kSyncPassphrase, std::string_view("Deploy token")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(frames_until(h, [&] {
    return app.sync.statuses.contains(id) && app.sync.statuses.at(id).is<sync_worker::UiStatus::Problem>();
  }));
}

// The sync thread's own round may hold the folder or the vault at the moment the owner asks;
// the answer then says to try again, and the owner does.
std::expected<std::string, std::string> enable_when_free(testing::DesktopHarness& h, const std::string& id,
                                                          const fs::path& folder) {
  auto enabled = h.app().sync_enable(id, folder);
  for (int i = 0; i < 300 && !enabled && enabled.error().ends_with("Try again when it is done."); ++i) {
    std::this_thread::sleep_for(100ms);
    enabled = h.app().sync_enable(id, folder);
  }
  return enabled;
}

TEST(DesktopFolderSync, AChangeOnOneMacReachesTheOtherThroughTheSharedFolder) {
  testing::TempDir shared_root;
  const fs::path shared = shared_root.path() / "Shared";
  std::optional<testing::DesktopHarness> a(std::in_place, listed_deps());
  const std::string a_id = open_unlocked(*a, a->home() / "v.db", "Personal");
  const auto enabled = enable_when_free(*a, a_id, shared);
  ASSERT_TRUE(enabled) << enabled.error();

  // The other computer starts from a copy of the vault file, as one moved by hand.
  testing::DesktopHarness b(listed_deps());
  const fs::path b_file = b.home() / "v.db";
  a->app().lock_vault();
  fs::copy_file(a->home() / "v.db", b_file);
  const std::string b_id = open_unlocked(b, b_file, "Personal");
  auto joined = enable_when_free(b, b_id, shared);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_TRUE(joined->find("merged with its file") != std::string::npos) << *joined;

  add_item(b.app(), "Made on the second Mac");
  // Sync now; while the sync thread's own round holds the folder it does nothing, so ask again.
  ASSERT_TRUE(polls_until(b, [&] {
    b.app().sync_now();
    return b.app().status_text == "Saved to the sync folder on this computer.";
  }));

  ASSERT_TRUE(a->app().session().unlock_checked(kSyncPassphrase, false, 0, 2));
  // Right after unlock the window merges the folder file, unless the sync thread's first
  // round of the vault got there first.
  if (auto note = a->app().sync_after_unlock()) {
    EXPECT_EQ(*note, "Sync brought 1 changed credential from " + sync::device_name() + ".");
  }
  EXPECT_TRUE(polls_until(*a, [&] { return testing::has_item(a->app(), "Made on the second Mac"); }));
}

}  // namespace
}  // namespace tovrel::desktop
