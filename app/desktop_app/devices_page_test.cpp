// The Devices page of the real app, headless: an iPhone pairs through the add-an-approval-
// device sheet (a phone client on loopback answers the link), shows in the list, and is
// revoked after the owner check; the link leaves no freed copy behind. The controller's
// guarded operations refuse a proof for another action, and a revoke that touches no
// device says so instead of "revoked". The Relay group, clicked as a hand does, against a
// relay in-process: what its switches say in each state of the vault, the agents feed
// switch and what the questions worker does with it on the relay, the worker's feed problem,
// and the "Other Macs" row's sheets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <imgui.h>

#include <chrono>
#include <thread>

#include "app/desktop_app/vault_registry.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "desktop/questions_worker/feed_publishing.hpp"
#include "desktop/companion_server/testing/companion_fixture.hpp"
#include "desktop/ui/kit/accessible_window.hpp"
#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings/place.hpp"
#include "desktop/ui/ui_prefs.hpp"
#include "owner/store_session/credential_requests.hpp"
#include "native/native_test_support.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_node.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/device_records/relay_device.hpp"

namespace tovrel::desktop {
namespace {

using testing::kPassphrase;

namespace act = broker::approvals::owner_auth::act;
using broker::approvals::owner_auth::OwnerCheck;
using owner_check::req::RevokeDevices;

class DevicesPage : public ::testing::Test {
 protected:
  DevicesPage() {
    DesktopDeps deps;
    deps.companion_local_peers = true;  // the test's phone runs on this machine
    h.emplace(std::move(deps));
    DesktopApp& app = h->app();
    EXPECT_TRUE(app.session().create_file((h->home() / "v.db").string(), kPassphrase));
    app.list_open_vault("Personal");
    EXPECT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
    auto slot = app.session().slot();
    std::lock_guard lock(slot->mutex);
    const auto sql = fmt::format("UPDATE companion_setting SET port = {} WHERE id = 1", port);
    EXPECT_TRUE((*slot->vault->connection())->exec(sql.c_str()));
  }

  void open_devices() {
    h->ui_frames(2);
    h->events().tap(ui::kit::Key::Comma, ui::kit::ctrl_mod);
    h->ui_frame();
    const ui::kit::AccessNode* row = nullptr;
    for (const auto& n : ui::kit::access_list()) {
      if (n.label == "Devices" || n.label.starts_with("Devices, ")) row = &n;
    }
    ASSERT_TRUE(row);
    ui::kit::press(row->id);
    h->ui_frames(2);
    ASSERT_EQ(h->app().ui_state().settings.section, ui::settings::SettingsSection::Devices);
  }

  const companion::Running* running() { return std::get_if<companion::Running>(&h->app().companion_listener); }

  // The link's secret as the link carries it, base64url after "&s=".
  std::string link_secret_text() {
    const auto view = h->app().companion_pairing.code->view();
    return std::string(view.substr(view.rfind("&s=") + 3));
  }

  broker::approvals::owner_auth::OwnerProof proof_for(const owner_check::OwnerAction& action) {
    auto proof = owner_check::owner_gate(h->app().session())->authorize(action, OwnerCheck::passphrase(kPassphrase));
    EXPECT_TRUE(proof);
    return std::move(*proof);
  }

  std::uint16_t port = tovrel::testing::free_port();
  std::optional<tovrel::testing::DesktopHarness> h;
};

TEST_F(DevicesPage, AnIPhonePairsThroughTheSheetIsListedAndIsRevokedAfterTheOwnerCheck) {
  DesktopApp& app = h->app();
  ASSERT_NO_FATAL_FAILURE(open_devices());
  ASSERT_TRUE(h->press("Add an iPhone or a Computer\u2026"));
  h->ui_frames(2);
  ASSERT_TRUE(h->press("Turn On Listener"));
  h->ui_frames(2);
  ASSERT_TRUE(running()) << app.status_text;
  ASSERT_TRUE(app.companion_pairing.code);
  EXPECT_TRUE(h->find("Device link QR code"));
  EXPECT_TRUE(h->find("Copy the link"));
  const std::string marker = link_secret_text();  // outlives the scan, which must not see it freed
  std::optional<tovrel::testing::FreedMarkerScan> scan;
  scan.emplace(marker);

  const auto secret = tovrel::companion::testing::link_secret(*app.companion_pairing.code);
  tovrel::companion::testing::Phone phone(port, running()->handle->fingerprint());
  ASSERT_EQ(phone.send(phone.http("POST", "/v1/pair", phone.pair_body(secret), {})).status, 200);
  h->ui_frames(2);
  EXPECT_EQ(app.device_pairing().candidate, "Ada's iPhone");
  EXPECT_TRUE(h->find("Confirm\u2026"));  // the join step, under the owner check
  ASSERT_TRUE(app.owner_dialog());
  ASSERT_TRUE(tovrel::testing::confirm_owner_check(*h, kPassphrase));
  h->ui_frames(2);
  EXPECT_EQ(app.device_pairing().added, "Ada's iPhone");
  ASSERT_TRUE(h->press("Done"));
  h->ui_frames(2);
  EXPECT_FALSE(app.devices_memory().sheet);
  EXPECT_FALSE(app.companion_pairing.code);
  EXPECT_EQ(scan->hits(), 0u) << "a freed block still held the link's secret";
  scan.reset();

  // The list shows the iPhone; its revoke waits for the owner check.
  ASSERT_TRUE(h->find("Revoke\u2026 Ada's iPhone"));
  ASSERT_TRUE(h->press("Revoke\u2026 Ada's iPhone"));
  h->ui_frames(2);
  ASSERT_TRUE(app.devices_memory().sheet);
  ASSERT_TRUE(std::holds_alternative<ui::devices::sheet::Revoke>(*app.devices_memory().sheet));
  ASSERT_TRUE(h->press("Revoke"));
  h->ui_frames(2);
  ASSERT_TRUE(app.owner_dialog());
  EXPECT_EQ(app.session().companion_devices()->size(), 1u);
  ASSERT_TRUE(tovrel::testing::confirm_owner_check(*h, kPassphrase));
  EXPECT_EQ(app.status_text, "Ada's iPhone revoked");
  EXPECT_TRUE(app.session().companion_devices()->empty());
  h->ui_frames(2);
  EXPECT_FALSE(h->find("Revoke\u2026 Ada's iPhone"));
  EXPECT_EQ(phone.send(phone.signed_request("GET", "/v1/status", "",
                                            tovrel::companion::pairing::SystemClock().unix_seconds())).status, 401);
}

TEST_F(DevicesPage, CancellingTheSheetClosesThePairingWindowAndWipesItsLink) {
  DesktopApp& app = h->app();
  ASSERT_NO_FATAL_FAILURE(open_devices());
  ASSERT_TRUE(h->press("Add an iPhone or a Computer\u2026"));
  h->ui_frames(2);
  ASSERT_TRUE(h->press("Turn On Listener"));
  h->ui_frames(2);
  ASSERT_TRUE(app.companion_pairing.code);
  const std::string marker = link_secret_text();
  tovrel::testing::FreedMarkerScan scan(marker);
  ASSERT_TRUE(h->press("Cancel"));
  h->ui_frames(2);
  EXPECT_FALSE(app.devices_memory().sheet);
  EXPECT_FALSE(app.companion_pairing.open);
  EXPECT_FALSE(app.companion_pairing.code);
  EXPECT_EQ(scan.hits(), 0u);
}

// The sheet turns the iPhone listener on for its pairing window; Cancel turns it off again,
// in memory and in the vault's setting, unless the owner had it on before.
TEST_F(DevicesPage, CancelTurnsOffTheListenerThatTheSheetStartedAndLeavesTheOwnersOn) {
  DesktopApp& app = h->app();
  ASSERT_NO_FATAL_FAILURE(open_devices());
  for (const bool on_before : {false, true}) {
    SCOPED_TRACE(on_before ? "on before" : "off before");
    if (on_before) app.set_companion_on(true);
    h->ui_frames(2);
    ASSERT_EQ(running() != nullptr, on_before);
    ASSERT_TRUE(h->click("Add an iPhone or a Computer\u2026"));
    // A listener the owner keeps on pairs at once; the sheet asks before it starts one.
    EXPECT_EQ(h->find("Turn On Listener") != nullptr, !on_before);
    if (!on_before) {
      ASSERT_TRUE(h->click("Turn On Listener"));
    }
    h->ui_frames(2);
    ASSERT_TRUE(running()) << app.status_text;
    ASSERT_TRUE(app.companion_pairing.code);
    ASSERT_TRUE(h->click("Cancel"));
    EXPECT_FALSE(app.devices_memory().sheet);
    EXPECT_EQ(running() != nullptr, on_before) << "after Cancel";
    const auto setting = app.session().companion_status();
    ASSERT_TRUE(setting);
    EXPECT_EQ(setting->enabled, on_before);
    if (!on_before) {
      EXPECT_EQ(app.status_text, "The iPhone listener is off. Nothing listens on the network.");
    }
  }
}

// Opening the sheet opens no port: it says what the listener opens and waits for the owner,
// and Cancel there leaves everything off. A start that fails (another program has the port)
// is said on the sheet, tried again on the next click, and Cancel puts the setting back off.
TEST_F(DevicesPage, TheSheetAsksBeforeItOpensAPortAndAFailedStartLeavesTheSettingOff) {
  DesktopApp& app = h->app();
  ASSERT_NO_FATAL_FAILURE(open_devices());
  auto setting_on = [&] {
    const auto setting = app.session().companion_status();
    return setting && setting->enabled;
  };
  ASSERT_TRUE(h->click("Add an iPhone or a Computer\u2026"));
  h->ui_frames(2);
  EXPECT_FALSE(running());
  EXPECT_FALSE(setting_on());
  EXPECT_FALSE(app.companion_pairing.code);
  EXPECT_FALSE(h->find("Device link QR code"));
  EXPECT_TRUE(h->find(fmt::format("To pair, this computer turns on its iPhone listener and listens on port {} on every "
                                  "network it is on.",
                                  port)));
  // Nothing listens on the port while the sheet asks.
  EXPECT_TRUE(tovrel::testing::occupy(port).valid()) << "the port is taken before the owner said yes";
  ASSERT_TRUE(h->click("Cancel"));
  EXPECT_FALSE(app.devices_memory().sheet);
  EXPECT_FALSE(running());
  EXPECT_FALSE(setting_on());

  auto taken = tovrel::testing::occupy(port);
  ASSERT_TRUE(taken.valid());
  const std::string failed =
      fmt::format("The iPhone listener did not start: another program already uses port {}. Nothing listens on the "
                  "network.",
                  port);
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "then tried again" : "then cancelled");
    ASSERT_TRUE(h->click("Add an iPhone or a Computer\u2026"));
    ASSERT_TRUE(h->click("Turn On Listener"));
    h->ui_frames(2);
    EXPECT_FALSE(running());
    EXPECT_TRUE(h->find(failed)) << app.status_text;
    if (retry) break;
    ASSERT_TRUE(h->click("Cancel"));
    EXPECT_FALSE(setting_on()) << "a start that failed stays in the vault after Cancel";
  }
  taken.close();
  ASSERT_TRUE(h->click("Turn On Listener"));
  h->ui_frames(2);
  ASSERT_TRUE(running()) << "the owner's click tries the start again: " << app.status_text;
  ASSERT_TRUE(h->click("Cancel"));
  EXPECT_FALSE(running());
  EXPECT_FALSE(setting_on()) << "the sheet's start stays in the vault after Cancel";
}

TEST_F(DevicesPage, ARevokeThatTouchesNoDeviceSaysSoInsteadOfRevoked) {
  DesktopApp& app = h->app();
  const RevokeDevices cases[] = {
      {"team-1", {{4, ""}, {5, ""}}, "Old iPhone", std::nullopt, false, false},
      {"team-1", {}, "Old iPhone", std::nullopt, false, false},
  };
  for (const auto& request : cases) {
    app.devices_revoke(request, proof_for(owner_check::revoke_devices_action(request)));
    EXPECT_EQ(app.status_text, "Old iPhone lists no device to remove. Nothing was revoked.");
    EXPECT_NE(app.status_tone, Tone::Ok);
  }
  // A Wi-Fi iPhone that is already gone is not reported as revoked either.
  const RevokeDevices gone{"feed", {{0, "feed"}}, "Gone iPhone", std::nullopt, false, true};
  app.devices_revoke(gone, proof_for(owner_check::revoke_devices_action(gone)));
  EXPECT_EQ(app.status_text, "Gone iPhone was already revoked. Nothing changed.");
}

TEST_F(DevicesPage, AProofForAnotherActionChangesNothing) {
  DesktopApp& app = h->app();
  const RevokeDevices phone{"c0ffee", {{0, "c0ffee"}}, "Ada's iPhone", std::nullopt, false, true};
  const auto route_on = proof_for(act::SetTailnetRoute{true});
  app.devices_revoke(phone, route_on);
  EXPECT_EQ(app.status_text, "The owner check did not match. Nothing was revoked.");
  app.devices_set_route(false, route_on);
  EXPECT_EQ(app.status_text, "The owner check did not match. Nothing changed.");
  app.devices_set_route(true, route_on);  // the right proof, but this app was given no node
  EXPECT_EQ(app.status_text, "This build has no node. Nothing changed.");
  static_cast<ui::AppHost&>(app).lock_vault();
  app.devices_revoke(phone, route_on);
  EXPECT_EQ(app.status_text, "Unlock the vault first.");
}

// Settings › Devices opened as the owner does, and clicks on its widgets as a hand makes
// them: the pointer goes onto the widget (the page scrolled to it first), presses, and lets
// go a few frames later.
class HandOnDevices {
 protected:
  void open_devices(tovrel::testing::DesktopHarness& h) {
    h.ui_frames(2);
    h.events().tap(ui::kit::Key::Comma, ui::kit::ctrl_mod);
    h.ui_frame();
    const ui::kit::AccessNode* row = nullptr;
    for (const auto& n : ui::kit::access_list()) {
      if (n.label.starts_with("Devices, ")) row = &n;
    }
    ASSERT_TRUE(row);
    click_at(h, row->rect.GetCenter());
    ASSERT_EQ(h.app().ui_state().settings.section, ui::settings::SettingsSection::Devices);
  }

  bool click(tovrel::testing::DesktopHarness& h, std::string_view label) {
    constexpr float kWindowHeight = 800;
    const ui::kit::AccessNode* node = h.find(label);
    for (int i = 0; node && node->rect.Max.y > kWindowHeight - 10 && i < 40; ++i) {
      const ImVec2 over = node->rect.GetCenter();
      h.events().push(ui::kit::InputEvent::pointer_move(over.x, kWindowHeight / 2));
      h.events().push(ui::kit::InputEvent::scroll(0, -2));
      h.ui_frame();
      node = h.find(label);
    }
    if (!node) {
      ADD_FAILURE() << "no widget " << label;
      return false;
    }
    click_at(h, node->rect.GetCenter());
    return true;
  }

  static void click_at(tovrel::testing::DesktopHarness& h, ImVec2 at) {
    h.events().push(ui::kit::InputEvent::pointer_move(at.x, at.y));
    h.ui_frame();
    h.events().push(ui::kit::InputEvent::pointer_button(0, true, at.x, at.y));
    h.ui_frames(6);
    h.events().push(ui::kit::InputEvent::pointer_button(0, false, at.x, at.y));
    h.ui_frames(2);
  }
};

// What a switch row shows: its second line (the switch's description), on, enabled.
struct SwitchShown {
  std::string line;
  bool on = false;
  bool enabled = false;
  friend bool operator==(const SwitchShown&, const SwitchShown&) = default;
};

std::ostream& operator<<(std::ostream& out, const SwitchShown& s) {
  return out << "\"" << s.line << "\" on=" << s.on << " enabled=" << s.enabled;
}

std::optional<SwitchShown> switch_shown(const tovrel::testing::DesktopHarness& h, std::string_view title) {
  const auto* node = h.find(title);
  if (!node) return std::nullopt;
  return SwitchShown{node->description, node->selected.value_or(false), node->enabled};
}

constexpr std::string_view kOrigin = "http://127.0.0.1:8463";
constexpr std::string_view kQuestions = "Send Questions Through the Relay";
constexpr std::string_view kRoute = "Reachable on Your Tailnet";
constexpr std::string_view kFeed = "Show Agents on My Other Devices";

// The listed vault "Personal", unlocked, beside a relay in-process.
class DevicesRelayGroup : public ::testing::Test, protected HandOnDevices {
 protected:
  void SetUp() override {
    relay_.emplace(dir_.path() / "relay", kOrigin);
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    h_.emplace(tovrel::testing::listed_deps());
    h_->clocks().set_unix_seconds(static_cast<std::uint64_t>(std::time(nullptr)));
    id_ = tovrel::testing::open_unlocked(*h_, h_->home() / "v.db", "Personal");
    ASSERT_NO_FATAL_FAILURE(open_devices(*h_));
  }
  void TearDown() override {
    if (h_) {
      EXPECT_TRUE(tovrel::testing::tasks_end(*h_));
      if (app().node_host) app().node_host->stop();
    }
    h_.reset();
    relay_.reset();
  }

  DesktopApp& app() { return h_->app(); }
  std::string register_device(std::string_view uuid, std::string_view name, vault::trusted_device::TrustedDeviceKind kind) {
    std::vector<std::uint8_t> key(65, static_cast<std::uint8_t>(name.size()));
    key[0] = 0x04;  // an uncompressed point, as the vault keeps them
    auto added = app().session().with_vault(
        [&](vault::Vault& v) { return v.register_trusted_device(uuid, name, kind, key, std::nullopt); });
    EXPECT_TRUE(added && *added);
    return std::string(uuid);
  }
  // The questions of the vault go through a new team on the relay, as the team sheet leaves them.
  void join_questions() {
    auto code = relay_->team_code();
    ASSERT_TRUE(code);
    auto team = relay::membership::new_questions_team_at(*sync::relay_http::RelayUrl::parse(kOrigin), code->view(),
                                                         "Personal", "Test Mac");
    ASSERT_TRUE(team) << team.error().text();
    auto kept = app().session().with_vault(
        [&](vault::Vault& v) { return relay::membership::keep_questions_membership(v, *team, "Test Mac"); });
    ASSERT_TRUE(kept && *kept);
  }

  // The questions worker's binding to the vault's questions team, once the worker has made it.
  std::optional<questions::worker::Active> worker_binding() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      h_->ui_frame();
      if (auto bound = app().questions_worker->shared()->binding()) return bound;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::string, ui::kit::Tone>> notes() { return ui::devices::live::view(app()).notes; }

  tovrel::testing::TempDir dir_;
  std::optional<tovrel::testing::LoopbackRelay> relay_;
  std::optional<tovrel::testing::DesktopHarness> h_;
  std::string id_;
};

// Whether the relay comes to hold (`want` true) or not to hold this computer's feed: the relay's
// feed list, asked again with a long poll that ends when the list changes.
::testing::AssertionResult relay_feed_becomes(const questions::worker::Active& binding, bool want) {
  const auto client = binding.client();
  const auto own = binding.member->device_id();
  if (!own) return ::testing::AssertionFailure() << "this computer has no device number in the team";
  std::uint64_t since = 0;
  std::chrono::seconds wait(0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    auto list = client.feeds(since, wait);
    if (!list) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a long poll of the worker holds the seat
      continue;
    }
    const bool held = std::find(list->present.begin(), list->present.end(), *own) != list->present.end();
    if (held == want) return ::testing::AssertionSuccess();
    since = list->change;
    wait = std::chrono::seconds(5);
  }
  return ::testing::AssertionFailure() << "the relay " << (want ? "never held" : "still holds") << " this computer's feed";
}

TEST_F(DevicesRelayGroup, TheQuestionsSwitchSaysWhatItDoesInEachStateOfTheVault) {
  // This build has no node: the route switch stays off and cannot be switched; its line
  // says where the approvals go while it is off.
  const auto set_team = [&] {
    auto set = app().session().with_vault([](vault::Vault& v) { return v.set_questions_team("t_abcdefghij"); });
    ASSERT_TRUE(set && *set);
  };
  const struct {
    std::string_view step;
    std::function<void()> change;
    SwitchShown questions;
  } cases[] = {
      {"a new vault", [] {}, {"Approve on your iPhone on any network. No account needed.", false, true}},
      {"another computer's questions team", set_team, {"Off. Turning it on joins this vault's questions team.", false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    c.change();
    h_->ui_frames(2);
    EXPECT_EQ(switch_shown(*h_, kQuestions), c.questions);
    EXPECT_EQ(switch_shown(*h_, kRoute), (SwitchShown{"Approvals stay on this computer.", false, false}));
    EXPECT_TRUE(h_->find("About Send Questions Through the Relay"));
    EXPECT_FALSE(h_->find(kFeed)) << "the feed switch needs questions through the relay";
    EXPECT_FALSE(h_->find("About Other computers")) << "the vault does not sync";
  }

  // The window shows the unlock page instead; the page's model, which the settings list
  // reads too, says what the group would.
  static_cast<ui::AppHost&>(app()).lock_vault();
  auto locked = ui::devices::live::view(app());
  EXPECT_TRUE(locked.locked);
  ASSERT_TRUE(locked.relay) << "a locked vault keeps its Relay group";
  EXPECT_EQ(locked.relay->questions, ui::devices::Questions::Locked);
  EXPECT_EQ(locked.entries.size(), 1u);
}

TEST_F(DevicesRelayGroup, TheOldEntryLineShowsWhileTheOpenUnlockedVaultIsMarkedAfterAMove) {
  constexpr std::string_view kLine = "About Old entry still on Tovrel relay";  // its help button
  h_->ui_frames(2);
  EXPECT_FALSE(h_->find(kLine));
  app().questions.moved_vaults.insert("another-vault");
  h_->ui_frames(2);
  EXPECT_FALSE(h_->find(kLine)) << "another vault's old entry";
  app().questions.moved_vaults.insert(id_);
  h_->ui_frames(2);
  EXPECT_TRUE(h_->find(kLine));
  static_cast<ui::AppHost&>(app()).lock_vault();
  EXPECT_FALSE(ui::devices::live::view(app()).old_relay_entry) << "a locked vault shows no old entry";
}

TEST_F(DevicesRelayGroup, TheFeedSwitchShowsWhileQuestionsGoThroughTheRelayAndItsStateIsSaved) {
  ASSERT_NO_FATAL_FAILURE(join_questions());
  h_->ui_frames(2);
  EXPECT_EQ(switch_shown(*h_, kQuestions),
            (SwitchShown{"End-to-end encrypted. The relay sees no command or credential.", true, true}));
  EXPECT_EQ(switch_shown(*h_, kRoute)->line, "Approvals go through Tovrel relay.");
  EXPECT_EQ(switch_shown(*h_, kFeed), (SwitchShown{"Only this computer changes them.", true, true}));
  EXPECT_TRUE(h_->find("About Show Agents on My Other Devices"));

  const auto prefs = h_->data_dir() / ui_prefs::kFileName;
  ASSERT_TRUE(click(*h_, kFeed));
  EXPECT_TRUE(app().ui_state().feed_off);
  EXPECT_TRUE(ui_prefs::UiPrefs::load(prefs).feed_off) << "saved at once";
  EXPECT_EQ(switch_shown(*h_, kFeed), (SwitchShown{"Only this computer changes them.", false, true}));
  ASSERT_TRUE(click(*h_, kFeed));
  EXPECT_FALSE(app().ui_state().feed_off);
  EXPECT_FALSE(ui_prefs::UiPrefs::load(prefs).feed_off);

  // Off needs no owner check; the feed switch goes with the questions.
  ASSERT_TRUE(click(*h_, kQuestions));
  EXPECT_EQ(app().status_text, "Questions stay on this computer and the paired iPhones on this network.");
  h_->ui_frames(2);
  EXPECT_FALSE(h_->find(kFeed));
  EXPECT_FALSE(switch_shown(*h_, kQuestions)->on);
}

TEST_F(DevicesRelayGroup, TheFeedSwitchMakesTheQuestionsWorkerPublishOrWithdrawThisMacsFeedOnTheRelay) {
  ASSERT_NO_FATAL_FAILURE(join_questions());
  // An iPhone of the vault reads the feed: without one the worker publishes nothing.
  register_device("3f1c0c4e-1f8a-4c5e-9a51-2b3c4d5e6f76", "Ada's iPhone", vault::trusted_device::TrustedDeviceKind::Iphone);
  const auto bound = worker_binding();
  ASSERT_TRUE(bound) << "the worker never bound to the questions team";
  ASSERT_TRUE(relay_feed_becomes(*bound, true)) << "the feed is on by default";
  ASSERT_EQ(switch_shown(*h_, kFeed), (SwitchShown{"Only this computer changes them.", true, true}));

  ASSERT_TRUE(click(*h_, kFeed));
  EXPECT_TRUE(app().ui_state().feed_off);
  EXPECT_TRUE(relay_feed_becomes(*bound, false)) << "off withdraws the feed from the relay";
  ASSERT_TRUE(click(*h_, kFeed));
  EXPECT_FALSE(app().ui_state().feed_off);
  EXPECT_TRUE(relay_feed_becomes(*bound, true)) << "on publishes it again";
}

TEST_F(DevicesRelayGroup, TheWorkersFeedProblemShowsAsAnOrangeNoteWhileTheFeedIsOn) {
  ASSERT_NO_FATAL_FAILURE(join_questions());
  const auto bound = worker_binding();
  ASSERT_TRUE(bound) << "the worker never bound to the questions team";
  // The relay answered the feed with "not found", as one from before feeds does.
  questions::worker::feed_unsupported(*app().questions_worker->shared(), *bound);
  const std::pair<std::string, ui::kit::Tone> note{std::string(questions::worker::kFeedUnsupported), ui::kit::Tone::Warn};
  const auto shown = [&] {
    h_->ui_frames(2);
    const auto now = notes();
    return std::find(now.begin(), now.end(), note) != now.end();
  };
  EXPECT_TRUE(shown());

  ASSERT_TRUE(click(*h_, kFeed));
  ASSERT_TRUE(app().ui_state().feed_off);
  EXPECT_FALSE(shown()) << "a feed turned off has no problem to show";
  ASSERT_TRUE(click(*h_, kFeed));
  EXPECT_TRUE(shown());
}

TEST_F(DevicesRelayGroup, ARelaySyncedVaultOpensItsMacsFromTheOtherMacsRowAndNamesWhatEachMacSyncs) {
  auto code = relay_->team_code();
  ASSERT_TRUE(code);
  ASSERT_EQ(app().relay_enable_new(id_, kOrigin, code->clone(), "Test Mac"), std::nullopt);
  ASSERT_TRUE(tovrel::testing::tasks_end(*h_));
  ASSERT_TRUE(app().vaults.registry->sync_link(id_)->relay);
  register_device("3f1c0c4e-1f8a-4c5e-9a51-2b3c4d5e6f71", "Studio Mac", vault::trusted_device::TrustedDeviceKind::Mac);
  register_device("3f1c0c4e-1f8a-4c5e-9a51-2b3c4d5e6f72", "Ada's iPhone", vault::trusted_device::TrustedDeviceKind::Iphone);
  h_->ui_frames(2);

  EXPECT_EQ(switch_shown(*h_, kQuestions),
            (SwitchShown{"Off. Answer on your other devices away from this network.", false, true}));
  const auto page = ui::devices::live::view(app());
  ASSERT_TRUE(page.relay);
  EXPECT_EQ(page.relay->other_macs, "Through Tovrel relay");
  EXPECT_TRUE(page.relay->relay_sync);
  std::vector<std::string> sublines;
  for (const auto& e : page.entries) sublines.push_back(e.name + ": " + e.subline());
  EXPECT_EQ(sublines, (std::vector<std::string>{app().this_mac_name() + ": Computer \u00b7 Asks for approvals",
                                                "Ada's iPhone: iPhone \u00b7 Approves runs",
                                                "Studio Mac: Computer \u00b7 Syncs Personal"}))
      << "each device once, this computer first, then the vault's order";
  EXPECT_TRUE(h_->find("About Other computers"));

  ASSERT_TRUE(click(*h_, "Devices\u2026"));
  ASSERT_TRUE(app().ui_state().sheet);
  EXPECT_EQ(*app().ui_state().sheet, ui::Sheet(ui::sheets::RelayDevices{id_}));
  ASSERT_TRUE(tovrel::testing::tasks_end(*h_));
  ui::close_sheet(app());
  h_->ui_frames(2);
  ASSERT_TRUE(click(*h_, "Add a Computer\u2026"));
  ASSERT_TRUE(app().ui_state().sheet);
  EXPECT_EQ(*app().ui_state().sheet, ui::Sheet(ui::sheets::RelayAddDevice{id_}));
}

TEST_F(DevicesRelayGroup, AFolderSyncedVaultNamesItsFolderOnTheOtherMacsRowWithoutTheRelayButtons) {
  const auto folder = h_->home() / "Shared";
  std::filesystem::create_directories(folder);
  auto enabled = app().sync_enable(id_, folder);
  // The sync thread's first round may hold the vault for a moment; the owner would click again.
  for (int i = 0; i < 300 && !enabled && enabled.error().ends_with("Try again when it is done."); ++i) {
    h_->ui_frame();
    enabled = app().sync_enable(id_, folder);
  }
  ASSERT_TRUE(enabled) << enabled.error();
  h_->ui_frames(2);
  const auto page = ui::devices::live::view(app());
  ASSERT_TRUE(page.relay);
  EXPECT_EQ(page.relay->other_macs, "Through Shared");
  EXPECT_FALSE(page.relay->relay_sync);
  EXPECT_TRUE(h_->find("About Other computers"));
  EXPECT_FALSE(h_->find("Devices\u2026"));
  EXPECT_FALSE(h_->find("Add a Computer\u2026"));
  // A Mac of a folder-synced vault only asks for approvals.
  register_device("3f1c0c4e-1f8a-4c5e-9a51-2b3c4d5e6f75", "Studio Mac", vault::trusted_device::TrustedDeviceKind::Mac);
  const auto later = ui::devices::live::view(app());
  ASSERT_EQ(later.entries.size(), 2u);
  EXPECT_EQ(later.entries[1].subline(), "Computer \u00b7 Asks for approvals");
}

TEST_F(DevicesRelayGroup, ADeviceOfTheQuestionsTeamIsListedOnceWhileTheAppHasANode) {
  (void)tovrel::testing::install_node(app(), h_->home() / "node", std::make_shared<node::testing::ScriptedTailscale>());
  ASSERT_NO_FATAL_FAILURE(join_questions());
  const auto team = app().session().with_vault([](vault::Vault& v) { return relay::membership::questions_membership(v); });
  ASSERT_TRUE(team && *team && **team);
  const auto phone =
      register_device("3f1c0c4e-1f8a-4c5e-9a51-2b3c4d5e6f74", "Ada's iPhone", vault::trusted_device::TrustedDeviceKind::Iphone);
  auto numbered = app().session().with_vault(
      [&](vault::Vault& v) { return v.set_trusted_device_relay_id(phone, (***team).team_id, 42); });
  ASSERT_TRUE(numbered && *numbered);
  h_->ui_frames(3);
  const auto page = ui::devices::live::view(app());
  const auto listed = std::count_if(page.entries.begin(), page.entries.end(),
                                    [](const auto& e) { return e.name == "Ada's iPhone"; });
  EXPECT_EQ(listed, 1);
  const auto it = std::find_if(page.entries.begin(), page.entries.end(),
                               [](const auto& e) { return e.name == "Ada's iPhone"; });
  ASSERT_NE(it, page.entries.end());
  EXPECT_EQ(it->via, ui::devices::Via::Relay);
  EXPECT_TRUE(h_->find("Revoke\u2026 Ada's iPhone"));
}

TEST_F(DevicesRelayGroup, TheQuestionsWorkersProblemShowsAsARedNoteUnderTheDevices) {
  ASSERT_NO_FATAL_FAILURE(join_questions());
  // This computer's own seat in the team is revoked: the worker can no longer ask through it.
  auto removed = app().session().with_vault([](vault::Vault& v) -> bool {
    auto m = relay::membership::questions_membership(v);
    if (!m || !*m) return false;
    auto own = relay::membership::this_device(v, **m);
    return own && *own && v.remove_trusted_device((*own)->uuid).value_or(false);
  });
  ASSERT_TRUE(removed && *removed);
  const std::pair<std::string, ui::kit::Tone> note{
      "This device was removed from questions. To answer and ask through the relay again, turn \u201cSend questions "
      "through the relay\u201d on again: it needs your confirmation and a new key.",
      ui::kit::Tone::Bad};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() < until) {
    h_->ui_frame();
    const auto notes = ui::devices::live::view(app()).notes;
    shown = std::find(notes.begin(), notes.end(), note) != notes.end();
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(shown) << "the worker's problem: " << app().questions_view.relay_problem.value_or("none");
  EXPECT_EQ(switch_shown(*h_, kQuestions),
            (SwitchShown{"This computer was removed. Turning it on needs a new link.", false, true}));
}

TEST_F(DevicesRelayGroup, AMacRemovedWithItsSyncSeatCannotTurnTheQuestionsOnAgain) {
  auto code = relay_->team_code();
  ASSERT_TRUE(code);
  ASSERT_EQ(app().relay_enable_new(id_, kOrigin, code->clone(), "Test Mac"), std::nullopt);
  ASSERT_TRUE(tovrel::testing::tasks_end(*h_));
  // Another Mac revoked this one: its sync key belongs to a removed trusted device.
  auto removed = app().session().with_vault([](vault::Vault& v) -> bool {
    auto seat = v.relay_device();
    if (!seat || !*seat) return false;
    auto mac = v.register_trusted_device("3f1c0c4e-1f8a-4c5e-9a51-2b3c4d5e6f73", "Test Mac",
                                         vault::trusted_device::TrustedDeviceKind::Mac, (**seat).public_key, std::nullopt);
    return mac && v.remove_trusted_device(mac->uuid).value_or(false);
  });
  ASSERT_TRUE(removed && *removed);
  h_->ui_frames(2);
  EXPECT_EQ(switch_shown(*h_, kQuestions),
            (SwitchShown{"This computer was removed from the questions of this vault.", false, false}));
  const auto page = ui::devices::live::view(app());
  ASSERT_TRUE(page.relay);
  EXPECT_EQ(page.relay->questions, ui::devices::Questions::RemovedForGood) << "with the note to turn relay sync off";
  ASSERT_TRUE(click(*h_, kQuestions));
  EXPECT_FALSE(app().owner_dialog()) << "a disabled switch asks for nothing";
  EXPECT_FALSE(app().devices_memory().sheet);
}

TEST(DevicesStatusLine, TheSettingsListSaysNotificationsAreOffAroundTheDevicesLine) {
  tovrel::testing::TempDir no_helpers;  // the notifier is not there, so the channel fails
  for (const bool centre : {false, true}) {
    SCOPED_TRACE(centre ? "a notification centre that cannot notify" : "no notification centre");
    DesktopDeps deps;
    if (centre) deps.locate_native_helpers = [&] { return native::NativeHelper::for_executable(no_helpers / "tovrel"); };
    tovrel::testing::DesktopHarness h(std::move(deps));
    ASSERT_EQ(h.app().notifications != nullptr, centre);
    EXPECT_FALSE(ui::devices::live::view(h.app()).relay) << "no vault, no Relay group";
    ASSERT_TRUE(h.app().session().create_file((h.home() / "v.db").string(), kPassphrase));
    ASSERT_TRUE(h.app().session().unlock_checked(kPassphrase, false, 0, 2));
    h.ui_frames(2);
    h.events().tap(ui::kit::Key::Comma, ui::kit::ctrl_mod);
    h.ui_frames(2);
    EXPECT_TRUE(h.find(centre ? "Devices, Notifications off \u00b7 This computer only" : "Devices, This computer only"));
  }
}


// The notifier in its place in the app tree, on a session without a notification server:
// Settings › Devices says that cause, as `tovrel --notify-check status` does, and does not
// send the owner looking for a notifier that is there.
class DevicesNotifications : public ::testing::Test, protected HandOnDevices {};

TEST_F(DevicesNotifications, ASessionWithoutANotificationServiceIsNamedAsTheCause) {
  native::testing::FakeHelpers tree;
  native::testing::FakeHelpers::answer(
      tree.helpers().notifier,
      "{\"ok\":false,\"error\":\"notifications_unavailable\",\"message\":\"Notifications cannot work here: no "
      "notification service answers on the session bus.\"}\n");
  DesktopDeps deps;
  deps.locate_native_helpers = [helpers = tree.helpers()] { return helpers; };
  tovrel::testing::DesktopHarness h(std::move(deps));
  ASSERT_TRUE(h.app().notifications);
  ASSERT_TRUE(h.app().session().create_file((h.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(h.app().session().unlock_checked(kPassphrase, false, 0, 2));
  ui::kit::keep_texts(true);
  struct TextsOff {
    ~TextsOff() { ui::kit::keep_texts(false); }
  } texts_off;
  open_devices(h);
  constexpr std::string_view kSaid =
      "Notifications do not work: no notification service answers on the session bus, so the desktop shows no "
      "notifications. Questions still wait in Decisions.";
  auto shown = [&](std::string_view text) {
    for (const auto& n : ui::kit::accessible_window("Tovrel", {}).nodes) {
      if (n.name == text) return true;
    }
    return false;
  };
  bool said = false;
  for (int i = 0; i < 2000 && !said; ++i) {
    h.ui_frame();
    said = shown(kSaid);
    if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string texts;
  for (const auto& n : ui::kit::accessible_window("Tovrel", {}).nodes) texts += " [" + n.name + "]";
  EXPECT_TRUE(said) << texts;
  EXPECT_TRUE(h.find("Check Again"));
  for (const auto& n : ui::kit::accessible_window("Tovrel", {}).nodes) {
    EXPECT_EQ(n.name.find("Tovrel.app"), std::string::npos) << n.name;
  }
}

}  // namespace
}  // namespace tovrel::desktop
