// The relay setup sheet's ways of turning relay sync on, clicked through the real app: a
// pairing link of the owner's node, the default relay without a team code, and joining the
// vault of another computer whose relay copy has another passphrase; each against a relay of the
// test's own on loopback. What cannot work is refused before any relay is asked, and what
// was typed is gone from memory once used or left behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/desktop_app/vault_registry.hpp"
#include "common/codec.hpp"
#include "common/pin.hpp"
#include "connect/client/client.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "sync/relay_client/link/paired_link.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/screen_steps.hpp"
#include "vault/device_records/connect_pending.hpp"
#include "vault/testing/items_fixture.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace relay_ui = ui::sync::relay;
using namespace std::chrono_literals;
using ui::kit::Key;

using testing::all_zero;
using testing::paste_into;
using testing::kMarker;
using testing::setup_open;

constexpr std::string_view kNodeOrigin = "https://studio.example:8443";

// Whole frames, with the sync poll that the drawing runs, until `done` holds or `limit` passes.
template <class F>
bool frames_within(testing::DesktopHarness& h, F&& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    h.ui_frame();
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Settings > Vault, the vault's sync picker, "Tovrel relay": the setup sheet opens.
void open_setup(testing::DesktopHarness& h) {
  h.events().tap(Key::Comma, ui::kit::ctrl_mod);
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Off"));
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Tovrel relay"));
  h.ui_frames(3);
  ASSERT_TRUE(setup_open(h.app()));
}

// Clicks the sheet's way of turning on until it shows `mode`.
void choose_mode(testing::DesktopHarness& h, std::string_view mode) {
  for (std::string_view shown : {"New relay copy", "Join from another computer", "Your own node"}) {
    if (h.find(mode)) return;
    if (h.press(shown)) h.ui_frames(2);
  }
  ASSERT_TRUE(h.find(mode)) << mode;
}

// A click on the widget labelled `label`: press, a few frames, release.
void click(testing::DesktopHarness& h, std::string_view label) {
  const auto* node = h.find(label);
  ASSERT_TRUE(node) << label;
  const ImVec2 at = node->rect.GetCenter();
  h.events().push(ui::kit::InputEvent::pointer_move(at.x, at.y));
  h.ui_frame();
  h.events().push(ui::kit::InputEvent::pointer_button(0, true, at.x, at.y));
  h.ui_frames(6);
  h.events().push(ui::kit::InputEvent::pointer_button(0, false, at.x, at.y));
  h.ui_frames(2);
}

// Clicks into the text field `id`, selects what it holds and pastes `text` over it.
void type_over(testing::DesktopHarness& h, std::string_view id, std::string_view text) {
  const auto wid = ui::kit::text_field_id(id);
  ui::kit::request_focus(wid);
  h.ui_frames(2);
  ASSERT_TRUE(ui::kit::has_focus(wid)) << id;
  h.events().tap(Key::A, ui::kit::ctrl_mod);
  h.ui_frames(1);
  h.events().push(ui::kit::InputEvent::paste(text));
  h.ui_frames(2);
}

TEST(RelaySetupStarts, WhatCannotStartIsRefusedBeforeAnyRelayIsAskedAndTheTypedTextIsGone) {
  const std::string hex = std::string(kMarker) + std::string(64 - kMarker.size(), 'a');
  struct Case {
    std::string name;
    std::string mode;
    bool code_switch;
    std::string address;  // empty: the default relay address the sheet fills in
    std::string field;
    std::string typed;
    std::string said;  // on the status line, or under the join's fields
    bool kept;         // a link to join stays in its field to be mended
  };
  const std::vector<Case> cases{
      {"no pairing link", "Your own node", false, "", "sync-relay-pair", fmt::format("not a code {}", kMarker),
       "This code isn't valid. Make a new code on the node.", false},
      {"another computer's link as a pairing link", "Your own node", false, "", "sync-relay-pair",
       "https://relay.example/link#tovrel_lnk_t_abcde23456_" + hex,
       "This is a link from another computer. Choose \u201cJoin from another computer\u201d and paste it there.", false},
      {"a pairing link without the node's pin", "Your own node", false, "", "sync-relay-pair",
       "https://studio.example/pair#tovrel_tcd_" + hex, "This code isn't valid. Make a new code on the node.", false},
      {"a team code of another form", "New relay copy", true, "", "sync-relay-team-code",
       fmt::format("tovrel_tcd_{}", kMarker),
       "Type the team code from the operator of the relay. It starts with tovrel_tcd_.", false},
      {"an address that does not parse", "New relay copy", false, "relay example", "sync-relay-team-code",
       "tovrel_tcd_" + hex, relay_ui::sentence(sync::SyncError(sync::SyncErrorKind::InvalidRelayAddress).text()),
       false},
      {"a node's pairing link to join", "Join from another computer", false, "", "sync-relay-link",
       fmt::format("{}/pair#tovrel_tcd_{}&pin={}", kNodeOrigin, hex, codec::base64url_encode(std::vector<std::uint8_t>(32, 7))),
       "This is the pairing link of a node. Choose \u201cYour own node\u201d and paste it there.", true},
  };
  testing::DesktopHarness h(testing::listed_deps());
  DesktopApp& app = h.app();
  const std::string id = testing::open_unlocked(h, h.home() / "v.db", "Personal");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FreedMarkerScan scan(kMarker);
    ASSERT_NO_FATAL_FAILURE(open_setup(h));
    ASSERT_NO_FATAL_FAILURE(choose_mode(h, c.mode));
    if (!c.address.empty()) {
      ASSERT_NO_FATAL_FAILURE(type_over(h, "sync-relay-url", c.address));
      EXPECT_EQ(app.sync.relay_address, c.address);
      EXPECT_TRUE(h.find("tovrel_tcd_\u2026")) << "another relay asks for a team code";
    }
    if (c.code_switch) {
      EXPECT_FALSE(h.find("tovrel_tcd_\u2026")) << "the default relay needs no code";
      ASSERT_TRUE(h.press("Relay with a team code"));
      h.ui_frames(2);
    }
    ASSERT_NO_FATAL_FAILURE(paste_into(h, c.field, c.typed));
    ASSERT_TRUE(h.press(c.mode == "Join from another computer" ? "Send link" : "Turn on"));
    h.ui_frames(2);
    const bool joining = c.mode == "Join from another computer";
    if (joining) {
      EXPECT_EQ(app.sync.setup_error, c.said);
      EXPECT_TRUE(h.find(c.said)) << "the sheet shows why";
    } else {
      EXPECT_EQ(app.status_text, c.said);
    }
    EXPECT_TRUE(app.sync.running.empty()) << "no relay task";
    EXPECT_FALSE(app.sync.joining.join);
    EXPECT_TRUE(setup_open(app)) << "the sheet stays to be mended";
    const SecretBytes& field = joining ? app.sync.joining.link : c.field == "sync-relay-pair" ? app.sync.pairing_link
                                                                                           : app.sync.team_code;
    EXPECT_EQ(all_zero(field), !c.kept);
    h.events().tap(Key::Escape);
    h.ui_frames(2);
    EXPECT_FALSE(setup_open(app));
    // The next case starts from the default relay without a code, as a new window would.
    app.sync.code_switch = false;
    app.sync.relay_address.clear();
    EXPECT_TRUE(all_zero(field)) << "closing the sheet wipes what it held";
    EXPECT_EQ(scan.hits(), 0u) << "a freed block still held the typed text";
  }
  EXPECT_FALSE(app.vaults.registry->sync_link(id));
}

// A link may be 2048 bytes (a node's pinned ways, a hand-off); each field that takes one
// holds all of it, with blanks around it, rather than cutting it short.
TEST(RelaySetupStarts, EachLinkFieldTakesALinkOfTheLongestForm) {
  const std::string start = fmt::format("{}/pair#tovrel_tcd_{}&pin={}&name=", kNodeOrigin, std::string(64, 'a'),
                                        codec::base64url_encode(std::vector<std::uint8_t>(32, 7)));
  const std::string longest = start + std::string(sync::relay::link::kMaxLinkBytes - start.size(), 'n');
  testing::DesktopHarness h(testing::listed_deps());
  DesktopApp& app = h.app();
  (void)testing::open_unlocked(h, h.home() / "v.db", "Personal");
  const struct {
    std::string_view mode;
    std::string_view field;
    const SecretBytes& buffer;
  } cases[] = {
      {"Join from another computer", "sync-relay-link", app.sync.joining.link},
      {"Your own node", "sync-relay-pair", app.sync.pairing_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_NO_FATAL_FAILURE(open_setup(h));
    ASSERT_NO_FATAL_FAILURE(choose_mode(h, c.mode));
    ASSERT_NO_FATAL_FAILURE(paste_into(h, c.field, "  " + longest + " "));
    EXPECT_EQ(ui::kit::secret_field_text(c.buffer), "  " + longest + " ");
    h.events().tap(Key::Escape);
    h.ui_frames(2);
    EXPECT_TRUE(all_zero(c.buffer)) << "closing the sheet wipes what it held";
  }
}

// A relay that makes teams itself, where only a device of the test can reach it: at the
// default relay address, or at the pinned address of the owner's node.
// A merge whose task re-keyed the vault to the relay copy's passphrase and then failed: the
// sentence of the failure ends by saying which passphrase the vault opens with now, in the
// setup sheet and on the status line. An explanation of the task's own stands alone.
TEST(RelaySetupFails, AFailureAfterTheVaultTookTheRelayCopysPassphraseSaysSo) {
  testing::DesktopHarness h(testing::listed_deps());
  DesktopApp& app = h.app();
  const std::string id = testing::open_unlocked(h, h.home() / "v.db", "Personal");
  ASSERT_NO_FATAL_FAILURE(open_setup(h));
  const std::string unreachable = "Relay not reachable. Check the relay address and the network, then try again. Sync "
                                  "stays off.";
  const std::string taken = " \u201cPersonal\u201d uses the passphrase of the relay copy now.";
  const struct {
    std::string_view name;
    bool took_passphrase;
    std::optional<std::string> explanation;
    std::string shown;
  } cases[] = {
      {"re-keyed", true, std::nullopt, unreachable + taken},
      {"not re-keyed", false, std::nullopt, unreachable},
      {"explained by the task", true, "This computer could not join the team.", "This computer could not join the team. Sync stays off."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync::RelayConfig config{h.home() / "v.db", "http://127.0.0.1:9", h.data_dir() / "staged.json", h.data_dir(), {}, {}};
    auto on = std::make_unique<relay_ui::TurnedOn>(sync::RelaySync(std::move(config)));
    on->result = sync::fail(sync::SyncError(sync::SyncErrorKind::RelayUnreachable));
    on->name = "Personal";
    on->merged = true;
    on->typed_passphrase = true;
    on->took_passphrase = c.took_passphrase;
    on->explanation = c.explanation;
    app.relay_apply(id, relay_ui::Reply{std::move(on)});
    EXPECT_EQ(app.status_text, c.shown);
    EXPECT_EQ(app.sync.setup_error, c.shown);
    h.ui_frames(2);
    EXPECT_TRUE(h.find(c.shown)) << "the setup sheet shows it";
    EXPECT_FALSE(app.vaults.registry->sync_link(id)) << "the vault does not sync";
  }
}

class RelaySetupOnLoopback : public ::testing::Test {
 protected:
  void start(std::string_view origin) {
    relay_.emplace(dir_.path() / "relay", origin, nullptr, [](tovrel_relay::config::RelayConfig& c) {
      c.connect_per_day = 50;
      c.connect_teams_max = 100;
      c.connect_sync_bytes = 67'108'864;
    });
    ASSERT_FALSE(relay_->error()) << *relay_->error();
  }
  // The turn-on ends and the sheet closes; the vault syncs through `origin`, which the status
  // line names as `through` ("the Tovrel relay", or "your own node").
  void turned_on(testing::DesktopHarness& h, const std::string& id, std::string_view origin,
                 std::string_view through = "the Tovrel relay") {
    DesktopApp& app = h.app();
    ASSERT_TRUE(frames_within(h, [&] { return app.sync.running.empty() && !setup_open(app); })) << app.status_text;
    EXPECT_EQ(app.status_text, fmt::format("\u201cPersonal\u201d syncs through {}. To add another computer or an iPhone, "
                                           "select \u201cAdd a device\u2026\u201d.",
                                           through));
    auto link = app.vaults.registry->sync_link(id);
    ASSERT_TRUE(link && link->relay);
    EXPECT_EQ(link->relay->url, origin);
    ASSERT_TRUE(frames_within(h, [&] {
      if (app.sync.running.empty()) app.relay_sync_now(id);
      return app.status_text == "Saved to the relay.";
    })) << app.status_text;
  }

  testing::TempDir dir_;
  std::optional<testing::LoopbackRelay> relay_;
};

TEST_F(RelaySetupOnLoopback, OnTheDefaultRelayTurnOnAsksForNoCodeAndTheRelayMakesTheTeam) {
  ASSERT_NO_FATAL_FAILURE(start(relay_ui::kDefaultRelayAddress));
  testing::DesktopHarness h(testing::listed_deps());
  DesktopApp& app = h.app();
  const std::string id = testing::open_unlocked(h, h.home() / "v.db", "Personal");
  ASSERT_NO_FATAL_FAILURE(open_setup(h));
  EXPECT_EQ(app.sync.relay_address, relay_ui::kDefaultRelayAddress) << "a blank address is the default relay";
  EXPECT_TRUE(h.find("Relay with a team code"));
  EXPECT_FALSE(h.find("Team code"));
  // The sync thread's first round of the new vault may hold it; the owner clicks again.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(h.press("Turn on"));
    h.ui_frames(2);
    if (!app.sync.running.empty() || app.status_text != kBusyRound) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NO_FATAL_FAILURE(turned_on(h, id, relay_ui::kDefaultRelayAddress));
  auto kept = app.session().with_vault([](vault::Vault& v) { return v.pending_connect(); });
  ASSERT_TRUE(kept && *kept && **kept) << "the connection key stays in the vault for a retry";
}

// A vault whose owner questions go through a team on the default relay: relay sync there
// takes that team and this computer's seat in it, and makes no connection of its own.
TEST_F(RelaySetupOnLoopback, OnTheRelayOfTheVaultsQuestionsTeamRelaySyncJoinsThatTeam) {
  ASSERT_NO_FATAL_FAILURE(start(relay_ui::kDefaultRelayAddress));
  testing::DesktopHarness h(testing::listed_deps());
  DesktopApp& app = h.app();
  const std::string id = testing::open_unlocked(h, h.home() / "v.db", "Personal");
  auto code = relay_->team_code();
  ASSERT_TRUE(code);
  auto url = sync::relay_http::RelayUrl::parse(relay_ui::kDefaultRelayAddress);
  ASSERT_TRUE(url);
  auto team = relay::membership::new_questions_team_at(*url, code->view(), "Personal", "Ada's Mac");
  ASSERT_TRUE(team) << team.error().text();
  const auto seated = app.session().with_vault(
      [&](vault::Vault& v) { return relay::membership::keep_questions_membership(v, *team, "Ada's Mac").has_value(); });
  ASSERT_TRUE(seated && *seated);

  ASSERT_NO_FATAL_FAILURE(open_setup(h));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(h.press("Turn on"));
    h.ui_frames(2);
    if (!app.sync.running.empty() || app.status_text != kBusyRound) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NO_FATAL_FAILURE(turned_on(h, id, relay_ui::kDefaultRelayAddress));
  const auto link = app.vaults.registry->sync_link(id);
  EXPECT_EQ(link->relay->team_id, team->team_id);
  EXPECT_EQ(link->relay->device_id, static_cast<std::uint64_t>(team->device_id));
  auto kept = app.session().with_vault([](vault::Vault& v) { return v.pending_connect(); });
  ASSERT_TRUE(kept && *kept);
  EXPECT_FALSE(**kept) << "no connection was prepared";
}

TEST_F(RelaySetupOnLoopback, APairingLinkOfTheOwnersNodeTurnsRelaySyncOnWithThatNode) {
  ASSERT_NO_FATAL_FAILURE(start(kNodeOrigin));
  auto url = sync::relay_http::RelayUrl::parse(kNodeOrigin);
  ASSERT_TRUE(url);
  std::array<std::uint8_t, 32> pin{};
  pin.fill(7);
  url->pin = pin;
  auto code = relay_->team_code();
  ASSERT_TRUE(code);
  auto link = sync::relay::link::PairedLink::format_with(true, *url, code->view(), std::string_view("Studio"),
                                                           std::nullopt, connect::client::configured_origin());
  ASSERT_TRUE(link);

  testing::DesktopHarness h(testing::listed_deps());
  DesktopApp& app = h.app();
  const std::string id = testing::open_unlocked(h, h.home() / "v.db", "Personal");
  ASSERT_NO_FATAL_FAILURE(open_setup(h));
  ASSERT_NO_FATAL_FAILURE(choose_mode(h, "Your own node"));
  ASSERT_NO_FATAL_FAILURE(paste_into(h, "sync-relay-pair", link->view()));
  ASSERT_TRUE(h.press("Turn on"));
  h.ui_frames(1);
  EXPECT_TRUE(all_zero(app.sync.pairing_link)) << "the link left its field for the call";
  ASSERT_NO_FATAL_FAILURE(turned_on(h, id, kNodeOrigin, "your own node"));
  EXPECT_EQ(app.vaults.registry->sync_link(id)->relay->pin, codec::hex_encode(pin)) << "only that node is trusted";
  // The seat keeps the pin too, so every client of the membership (relay sync, questions)
  // trusts that node and no other.
  const std::string team = app.vaults.registry->sync_link(id)->relay->team_id;
  const auto seat = app.session().with_vault([&](vault::Vault& v) { return v.relay_membership(team); });
  ASSERT_TRUE(seat && *seat && **seat);
  EXPECT_EQ((***seat).pin, net::pin::Pin(pin).text());
}

// Mac B holds a copy of Mac A's vault with a passphrase of its own. B joins A's relay team
// from the setup sheet, both show the same words, A confirms, and B's sheet asks for the
// relay copy's passphrase: a wrong one keeps the question, the right one merges the copy.
TEST_F(RelaySetupOnLoopback, AVaultWithAnotherPassphraseJoinsOnceTheSheetIsGivenThePassphraseOfTheCopy) {
  ASSERT_NO_FATAL_FAILURE(start("http://127.0.0.1:8447"));
  testing::DesktopHarness a(testing::listed_deps());
  const std::string a_id = testing::open_unlocked(a, a.home() / "v.db", "Personal");
  a.app().lock_vault();
  fs::copy_file(a.home() / "v.db", dir_.path() / "copy.db");
  ASSERT_TRUE(a.app().session().unlock_checked(testing::kSyncPassphrase, false, 0, 2));
  ASSERT_TRUE(a.app().session().with_vault([](vault::Vault& v) { EXPECT_TRUE(v.add(vault::testing::custom_draft("Mail"))); }));
  ASSERT_FALSE(a.app().relay_enable_new(a_id, "http://127.0.0.1:8447", relay_->team_code()->clone(), "Mac A"));
  ASSERT_TRUE(testing::tasks_end(a));
  ASSERT_TRUE(a.app().vaults.registry->sync_link(a_id)) << a.app().status_text;
  auto a_relay = testing::relay_ready_when_free(a.app(), a_id);
  ASSERT_TRUE(a_relay) << a_relay.error().text();
  a.app().relay_sync_now(a_id);
  ASSERT_TRUE(testing::tasks_end(a));
  ASSERT_EQ(a.app().status_text, "Saved to the relay.");
  auto code = a_relay->create_link(connect::client::configured_origin());
  ASSERT_TRUE(code) << code.error().text();

  testing::DesktopHarness b(testing::listed_deps());
  DesktopApp& app = b.app();
  fs::copy_file(dir_.path() / "copy.db", b.home() / "v.db");
  const std::string b_id = testing::open_unlocked(b, b.home() / "v.db", "Personal");
  ASSERT_TRUE(app.session().with_vault([](vault::Vault& v) {
    EXPECT_TRUE(v.change_passphrase(testing::kSyncPassphrase, "the passphrase of Mac B only"));
  }));
  ASSERT_NO_FATAL_FAILURE(open_setup(b));
  ASSERT_NO_FATAL_FAILURE(choose_mode(b, "Join from another computer"));
  ASSERT_NO_FATAL_FAILURE(paste_into(b, "sync-relay-link", code->link));
  b.events().tap(Key::Enter);  // Return in the link sends it
  ASSERT_TRUE(frames_within(b, [&] { return app.sync.joining.join && !app.sync.joining.join->words.empty(); }))
      << app.sync.setup_error.value_or("");
  const std::string words = app.sync.joining.join->words;
  EXPECT_TRUE(b.find(words)) << "the sheet shows the safety words";
  EXPECT_FALSE(b.find("Send link")) << "no second request while one waits";

  auto pending = a_relay->pending_links(&*code);
  ASSERT_TRUE(pending && pending->size() == 1u);
  ASSERT_EQ(pending->front().safety, words);
  ASSERT_TRUE(a_relay->confirm_link(pending->front()));
  app.sync.joining.join->next_poll = std::chrono::steady_clock::now();  // rather than wait 5 s

  const std::string asked = "The other computer confirmed this computer. The relay copy of \u201cPersonal\u201d uses another "
                            "passphrase than this vault.";
  ASSERT_TRUE(frames_within(b, [&] { return b.find(asked) != nullptr || !app.sync.joining.join; })) << app.status_text;
  ASSERT_TRUE(b.find("Merge"));
  EXPECT_TRUE(ui::kit::has_focus(ui::kit::secret_field_id("sync-passphrase"))) << "the passphrase field takes the focus";
  EXPECT_FALSE(app.vaults.registry->sync_link(b_id)) << "nothing changed yet";

  ASSERT_TRUE(b.press("Merge"));
  // The window draws until the sheet has settled its new line; a hand clicks after that.
  b.ui_frames(4);
  EXPECT_TRUE(b.find("Type the passphrase of the relay copy.")) << "an empty passphrase is asked again";
  EXPECT_TRUE(app.sync.running.empty());

  {
    const std::string wrong = fmt::format("wrong {}", kMarker);
    testing::FreedMarkerScan scan(kMarker);
    // A click into the field, as for the right one below: the field was just emptied.
    ASSERT_NO_FATAL_FAILURE(click(b, "Required"));
    b.events().push(ui::kit::InputEvent::paste(wrong));
    b.ui_frames(2);
    ASSERT_EQ(ui::kit::secret_field_text(app.sync.passphrase), wrong);
    const std::string status_before = app.status_text;
    ASSERT_TRUE(b.press("Merge"));
    b.ui_frame();
    EXPECT_TRUE(all_zero(app.sync.passphrase)) << "the typed passphrase left its field";
    EXPECT_FALSE(app.sync.running.empty()) << "the passphrase is tried on the copy";
    ASSERT_TRUE(frames_within(b, [&] { return app.sync.running.empty(); }));
    b.ui_frames(2);
    EXPECT_TRUE(b.find(asked)) << "a wrong passphrase keeps the question: " << app.status_text;
    EXPECT_TRUE(b.find("This passphrase does not open the relay copy. Nothing changed. Type it again."))
        << app.sync.setup_error.value_or("");
    EXPECT_EQ(app.status_text, status_before) << "the sheet says it; the status line does not";
    EXPECT_TRUE(ui::kit::has_focus(ui::kit::secret_field_id("sync-passphrase"))) << "the field takes the focus again";
    EXPECT_FALSE(app.vaults.registry->sync_link(b_id));
    EXPECT_EQ(scan.hits(), 0u) << "a freed block still held the typed passphrase";
  }

  ASSERT_NO_FATAL_FAILURE(click(b, "Required"));
  b.events().push(ui::kit::InputEvent::paste(testing::kSyncPassphrase));
  b.ui_frames(2);
  ASSERT_EQ(ui::kit::secret_field_text(app.sync.passphrase), testing::kSyncPassphrase);
  b.events().tap(Key::Enter);  // Return in the field merges
  ASSERT_TRUE(frames_within(b, [&] { return app.sync.running.empty() && !setup_open(app); })) << app.status_text;
  EXPECT_EQ(app.status_text, "\u201cPersonal\u201d uses the passphrase of the relay copy now, as your other computers, and "
                             "merged with the copy. It syncs through the Tovrel relay.");
  const auto link = app.vaults.registry->sync_link(b_id);
  ASSERT_TRUE(link && link->relay);
  EXPECT_EQ(link->relay->team_id, a.app().vaults.registry->sync_link(a_id)->relay->team_id);
  EXPECT_TRUE(testing::has_item(app, "Mail")) << "the relay copy was merged";
  EXPECT_TRUE(all_zero(app.sync.passphrase));
}

}  // namespace
}  // namespace tovrel::desktop
