// The hosted account screen driven headless through the real app: task outcomes as the
// screen applies them, and a whole account made in Settings › Connect against the account
// service of an in-process relay on loopback, with the key in a private Secret Service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "broker/approval_queue/owner_gate.hpp"
#include "connect/account_client/account.hpp"
#include "connect/account_client/creation.hpp"
#include "connect/key_file.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/settings/place.hpp"
#include "connect/words.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "relay/group/groups.hpp"
#include "relay/hub/hub.hpp"
#include "relay/serving/relay.hpp"
#include "sync/relay_http/url.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/account_window.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace cn = ui::connect;
using cn::Sheet;
using LiveOutcome = cn::live::Outcome;
using tovrel::connect::ConnectError;
using tovrel::connect::ConnectErrorKind;

using testing::kPassphrase;
using testing::type_into;

constexpr std::string_view kWordsMarker = "WORDSMARKERk4z9 river stone";

void open_unlocked_one_frame(testing::DesktopHarness& h) {
  DesktopApp& app = h.app();
  ASSERT_TRUE(app.session().create_file((h.home() / "v.db").string(), kPassphrase));
  app.list_open_vault("Personal");
  ASSERT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
  h.frame();
}

cn::Screen& screen(testing::DesktopHarness& h) { return *h.app().account_screen(); }

LiveOutcome created(std::optional<std::string> note) {
  return {LiveOutcome::Created{cn::live::Created{"acc_abcdefghij", std::move(note), SecretText(kWordsMarker)}}};
}

TEST(AccountOutcomes, RecoveryWordsShowOnlyWhileTheVaultIsUnlockedAndAreWipedOtherwise) {
  testing::DesktopHarness h;
  ASSERT_NE(h.app().account_screen(), nullptr);
  {
    // Locked: no sheet, the note still shows, and the words leave no copy in freed memory.
    tovrel::testing::FreedMarkerScan scan(kWordsMarker);
    cn::live::apply(h.app(), created("a note"));
    EXPECT_FALSE(screen(h).sheet);
    EXPECT_EQ(h.app().status().text, "a note");
    EXPECT_EQ(scan.hits(), 0u);
  }
  open_unlocked_one_frame(h);
  cn::live::apply(h.app(), created(std::nullopt));
  ASSERT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::RecoveryCode>());
  EXPECT_EQ(screen(h).sheet->get<Sheet::RecoveryCode>()->words.view(), kWordsMarker);
  {
    // Closing the sheet wipes the words before they are freed.
    tovrel::testing::FreedMarkerScan scan(kWordsMarker);
    cn::choose(h.app(), cn::SheetChoice::of(cn::SheetChoice::Kind::Done));
    EXPECT_FALSE(screen(h).sheet);
    EXPECT_EQ(scan.hits(), 0u);
  }
}

// "Copy" on the recovery code is a concealed copy like every other secret copy: the helper
// writes it, the window's own clipboard never holds it, and it is taken back after 30 s.
TEST(AccountOutcomes, CopyingTheRecoveryCodeIsConcealedAndTakenBackAfterThirtySeconds) {
  auto helper = std::make_shared<testing::FakeHelper>();
  DesktopDeps deps;
  deps.locate_helper = [helper] { return helper; };
  testing::DesktopHarness h(std::move(deps));
  open_unlocked_one_frame(h);
  auto plain = std::make_shared<std::string>();
  ui::kit::set_clipboard_writer([plain](std::string_view text) { plain->assign(text); });
  ui::settings::open(h.app(), ui::settings::SettingsSection::Connect);
  cn::live::apply(h.app(), created(std::nullopt));
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Copy"));
  h.ui_frames(1);
  EXPECT_EQ(helper->clipboard, fmt::format("Account ID: acc_abcdefghij\nRecovery Code: {}", kWordsMarker));
  EXPECT_TRUE(plain->empty());
  EXPECT_EQ(h.app().status().text, "Copied. Clears in 30 seconds if the clipboard still holds Tovrel's copy.");
  EXPECT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::RecoveryCode>()) << "the sheet stays open";
  h.clocks().advance(std::chrono::seconds(29));
  h.ui_frames(2);
  EXPECT_FALSE(helper->clipboard.empty());
  h.clocks().advance(std::chrono::seconds(2));
  h.ui_frames(2);
  EXPECT_TRUE(helper->clipboard.empty());
  ui::kit::set_clipboard_writer(nullptr);
}

TEST(AccountOutcomes, PendingJoinsReplaceOnlyTheAddDeviceSheet) {
  testing::DesktopHarness h;
  tovrel::connect::account::PendingJoin join;
  join.device_name = "Home Mac";
  join.platform = "mac";
  join.words = "one two three four five six";
  join.join_id = 7;
  struct Case {
    Sheet open;
    bool with_join;
    bool asked;
  };
  Case cases[] = {{Sheet{Sheet::AddDevice{SecretText(std::string_view("code")), 0}}, true, true},
                  {Sheet{Sheet::AddDevice{SecretText(std::string_view("code")), 0}}, false, false},
                  {Sheet{Sheet::Create{"Ann", "Mac"}}, true, false}};
  for (auto& c : cases) {
    screen(h).sheet = std::move(c.open);
    std::vector<tovrel::connect::account::PendingJoin> joins;
    if (c.with_join) joins.push_back(join);
    cn::live::apply(h.app(), {LiveOutcome::PendingJoins{std::move(joins)}});
    EXPECT_EQ(screen(h).sheet && screen(h).sheet->is<Sheet::JoinAsked>(), c.asked);
    EXPECT_EQ(screen(h).live.pending_joins.size(), c.with_join ? 1u : 0u);
  }
}

TEST(AccountOutcomes, ARefreshThatMayPassIsKeptForRetryAndOthersShowTheirText) {
  testing::DesktopHarness h;
  auto& l = screen(h).live;
  cn::live::apply(h.app(), {LiveOutcome::Loaded{std::unexpected(ConnectError::refused_with_code(503, "busy"))}});
  EXPECT_FALSE(l.message_line);
  EXPECT_TRUE(l.refresh_failure);
  l.refresh_failure.reset();
  const ConnectError missing = ConnectError::refused_with_code(404, "not_found");
  cn::live::apply(h.app(), {LiveOutcome::Loaded{std::unexpected(missing)}});
  EXPECT_FALSE(l.refresh_failure);
  EXPECT_EQ(l.message_line, missing.text());
}

TEST(AccountOutcomes, AJoinThatEndsClosesItsSheetAndStartsOverOnAFreshSlot) {
  testing::DesktopHarness h;
  auto& l = screen(h).live;
  // Refused or expired: the sheet closes with the reason and a fresh slot replaces the old.
  screen(h).sheet = Sheet{Sheet::JoinWaiting{"Work Mac", "a b c d e f", std::nullopt}};
  const auto old_slot = l.join_slot;
  cn::live::apply(h.app(), {LiveOutcome::JoinPolled{std::unexpected(ConnectError(ConnectErrorKind::JoinRefused))}});
  EXPECT_FALSE(screen(h).sheet);
  EXPECT_NE(l.join_slot, old_slot);
  EXPECT_EQ(l.message_line, ConnectError(ConnectErrorKind::JoinRefused).text());

  // A resumed join opens its sheet only where no other sheet is open; no words means the
  // other device confirmed it before the restart.
  screen(h).sheet = Sheet{Sheet::Create{"Ann", "Mac"}};
  cn::live::apply(h.app(), {LiveOutcome::JoinResumed{cn::live::JoinShown{"Work Mac", "", std::nullopt}}});
  EXPECT_TRUE(screen(h).sheet->is<Sheet::Create>());
  screen(h).sheet.reset();
  cn::live::apply(h.app(), {LiveOutcome::JoinResumed{cn::live::JoinShown{"Work Mac", "", std::nullopt}}});
  ASSERT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::JoinWaiting>());
  EXPECT_TRUE(screen(h).sheet->get<Sheet::JoinWaiting>()->words.empty());
  EXPECT_FALSE(l.join_polled_at);  // polled at once

  // Nothing left to finish of a recovery changes nothing, not even the message line.
  l.message_line = "kept";
  cn::live::apply(h.app(), {LiveOutcome::RecoveryResumed{std::optional<cn::live::Resumed>()}});
  EXPECT_EQ(l.message_line, "kept");
}

TEST(AccountOutcomes, ARecoveryWhileTheVaultIsLockedShowsNoWordsAndLeavesNone) {
  testing::DesktopHarness h;
  tovrel::testing::FreedMarkerScan scan(kWordsMarker);
  cn::live::apply(h.app(), {LiveOutcome::Recovered{cn::live::Recovered{"acc_abcdefghij", SecretText(kWordsMarker), std::nullopt, 2}}});
  EXPECT_FALSE(screen(h).sheet);
  EXPECT_EQ(screen(h).live.recovery_marker, std::optional<std::uint64_t>(2));
  EXPECT_EQ(scan.hits(), 0u);
}

TEST(AccountOutcomes, RevokingAnotherDeviceSaysSo) {
  testing::DesktopHarness h;
  cn::live::apply(h.app(), {LiveOutcome::Revoked{false}});
  EXPECT_EQ(h.app().status().text, "The device is revoked.");
  EXPECT_EQ(h.app().status().kind, ui::StatusKind::Ok);
}

// The account service of a relay on loopback and a private Secret Service for the key.
class AccountScreenTest : public tovrel::testing::AccountServiceTest {
 protected:

  // Another device of the account: its own folder and keychain, driven through the account
  // client as that device's own app would.
  struct OtherDevice {
    tovrel::testing::TempDir home;
    tovrel::testing::FakeSecretService keychain;
    tovrel::connect::key_file::SecretServiceKeyStore store{
        std::shared_ptr<tovrel::platform::SecretService>(&keychain, [](auto*) {})};
    fs::path account_file() const { return home / "connect" / "account.json"; }
  };

  tovrel::connect::client::ConnectClient client() const {
    return tovrel::connect::client::ConnectClient(*tovrel::sync::relay_http::RelayUrl::parse(origin));
  }

  // A family that the relay's operator opens for `owner_id` (no screen makes a group); its id.
  std::string open_family(const std::string& owner_id) {
    auto& hub = *server().hub();
    auto group = tovrel_relay::server::group::create_group(*hub.directory().store(), hub.directory().audit(), owner_id,
                                                           "family", static_cast<std::uint64_t>(std::time(nullptr)));
    EXPECT_TRUE(group) << (group ? "" : group.error().message);
    return group ? *group : std::string();
  }
};

using tovrel::connect::account::ConnectAccount;

// An invite link of the organizer's family. The loopback service makes plain http links,
// which the account's own `invite` refuses as no https link, so the client is asked directly.
std::string invite_link(ConnectAccount& organizer) {
  auto invite = organizer.with_token<tovrel::connect::client::InviteAnswer>(
      [&](const SecretText& t) { return organizer.client().invite(t, "member"); });
  EXPECT_TRUE(invite) << (invite ? "" : invite.error().text());
  return invite ? std::string(invite->url.view()) : std::string();
}

// The organizer that the section names for the account's group; empty without a group.
std::string organizer_shown(testing::DesktopHarness& h) {
  const auto v = cn::view(h.app());
  const auto* account = std::get_if<cn::Account>(&v.shown.value);
  return account && account->group ? account->group->organizer : std::string();
}

// Frames until the window's account view holds a group in `state`, and no task runs.
bool group_until(testing::DesktopHarness& h, std::string_view state) {
  const auto& l = screen(h).live;
  return testing::frames_until_slow(
      h, [&] { return l.idle() && l.account && l.account->view.group && l.account->view.group->state == state; });
}

TEST_F(AccountScreenTest, TheOwnerMakesAnAccountSeesItsWordsAndItsStatusLine) {
  testing::DesktopHarness h;
  open_unlocked_one_frame(h);
  ui::settings::open(h.app(), ui::settings::SettingsSection::Connect);
  h.ui_frames(3);
  EXPECT_EQ(ui::settings::status_line(h.app(), ui::settings::SettingsSection::Connect), "Not on Connect");
  ASSERT_TRUE(h.press("Create a Connect Account\u2026"));
  h.ui_frames(2);
  ASSERT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::Create>());
  screen(h).sheet->get<Sheet::Create>()->name = "Ada";
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Create Account"));
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return screen(h).sheet && screen(h).sheet->is<Sheet::RecoveryCode>();
  })) << screen(h).live.message_line.value_or("no message");
  const auto* code = screen(h).sheet->get<Sheet::RecoveryCode>();
  EXPECT_TRUE(code->account_id.starts_with("acc_"));
  EXPECT_EQ(std::count(code->words.view().begin(), code->words.view().end(), ' '), 15);
  EXPECT_TRUE(fs::exists(h.data_dir() / "connect" / "account.json"));

  ASSERT_TRUE(h.press("I Saved It"));
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return screen(h).live.account.has_value() && screen(h).live.idle();
  })) << screen(h).live.message_line.value_or("no message");
  EXPECT_EQ(ui::settings::status_line(h.app(), ui::settings::SettingsSection::Connect), "Signed in as Ada");
  h.ui_frames(2);
  EXPECT_TRUE(h.find("Delete Account\u2026"));
  EXPECT_TRUE(h.find("Forget\u2026 " + screen(h).live.account->view.devices.front().name));
}

TEST_F(AccountScreenTest, ForgettingThisMacWaitsForTheOwnerCheck) {
  testing::DesktopHarness h;
  open_unlocked_one_frame(h);
  ui::settings::open(h.app(), ui::settings::SettingsSection::Connect);
  h.ui_frames(2);
  screen(h).sheet = Sheet{Sheet::Create{"Ada", "Work Mac"}};
  cn::choose(h.app(), cn::SheetChoice::of(cn::SheetChoice::Kind::Confirm));
  ASSERT_TRUE(h.frames_until([&] { return screen(h).sheet && screen(h).sheet->is<Sheet::RecoveryCode>(); }));
  screen(h).sheet.reset();

  cn::act(h.app(), {cn::AccountAction::Kind::AskForget});
  ASSERT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::Forget>());
  cn::choose(h.app(), cn::SheetChoice::of(cn::SheetChoice::Kind::Confirm));
  // The owner is asked; nothing is deleted until the check passes.
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  for (int i = 0; i < 10; ++i) h.frame();
  EXPECT_TRUE(fs::exists(h.data_dir() / "connect" / "account.json"));
  EXPECT_TRUE(screen(h).live.guarded);
  // Turned down: the parked step is dropped and the account stays.
  h.app().close_owner_check();
  h.frame();
  EXPECT_FALSE(screen(h).live.guarded);
  EXPECT_TRUE(fs::exists(h.data_dir() / "connect" / "account.json"));
}

namespace auth = broker::approvals::owner_auth;
using K = cn::AccountAction::Kind;

// A proof as the other device's own owner check would make it.
auth::OwnerProof proof_for(auth::OwnerAction action, const auth::Epoch& epoch) {
  return auth::OwnerProof::issue(std::move(action), auth::CheckMethod::Passphrase, epoch);
}

bool sheet_is_until(testing::DesktopHarness& h, const std::function<bool(const Sheet&)>& is) {
  return h.frames_until([&] {
    h.ui_frame();
    return screen(h).sheet && is(*screen(h).sheet);
  });
}

// Opens the Connect section of a newly unlocked vault and presses `button` there.
void press_in_connect(testing::DesktopHarness& h, std::string_view button) {
  open_unlocked_one_frame(h);
  ui::settings::open(h.app(), ui::settings::SettingsSection::Connect);
  h.ui_frames(3);
  ASSERT_TRUE(h.press(button));
  h.ui_frames(2);
}

// Each confirmation that deletes or removes something offers its own button beside "Cancel",
// which closes it untouched; the note that members must go first has only "OK".
TEST_F(AccountScreenTest, EachConfirmationSheetOffersItsButtonAndCancel) {
  testing::DesktopHarness h;
  open_unlocked_one_frame(h);
  ui::settings::open(h.app(), ui::settings::SettingsSection::Connect);
  h.ui_frames(2);
  const std::pair<std::function<Sheet()>, std::string_view> cases[] = {
      {[] { return Sheet{Sheet::Revoke{"Studio", 1, false}}; }, "Revoke\u2026"},
      {[] { return Sheet{Sheet::Revoke{"Work Mac", 0, true}}; }, "Forget\u2026"},
      {[] { return Sheet{Sheet::Forget{}}; }, "Forget"},
      {[] { return Sheet{Sheet::RemoveMember{"acc_bob", "Bob", "family", false}}; }, "Remove\u2026"},
      {[] { return Sheet{Sheet::RemoveMember{"acc_ada", "Ada", "team", true}}; }, "Leave\u2026"},
      {[] { return Sheet{Sheet::DeleteAccount{}}; }, "Delete\u2026"},
  };
  for (const auto& [make, button] : cases) {
    SCOPED_TRACE(button);
    screen(h).sheet = make();
    h.ui_frames(2);
    EXPECT_TRUE(h.find(button));
    ASSERT_TRUE(h.press("Cancel"));
    EXPECT_TRUE(h.frames_until([&] {
      h.ui_frame();
      return !screen(h).sheet;
    }));
    EXPECT_EQ(h.app().owner_dialog(), nullptr);
  }
  screen(h).sheet = Sheet{Sheet::MembersFirst{}};
  h.ui_frames(2);
  EXPECT_FALSE(h.find("Cancel"));
  ASSERT_TRUE(h.press("OK"));
  EXPECT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return !screen(h).sheet;
  }));
}

// The page's own re-reading waits while a sheet is open: its task would grey the sheet's
// buttons, and the owner's click on one would be lost. It reads again once the sheet closes.
TEST_F(AccountScreenTest, ThePagesRereadingWaitsWhileASheetIsOpenSoItsButtonsStayPressable) {
  testing::DesktopHarness h;
  open_unlocked_one_frame(h);
  ASSERT_NO_FATAL_FAILURE(testing::make_account_in_window(h, "Ada"));
  auto& l = screen(h).live;
  ASSERT_TRUE(testing::frames_until_slow(h, [&] { return l.idle(); }));
  screen(h).sheet = Sheet{Sheet::Revoke{"Studio", 1, false}};
  l.refreshed_at.reset();  // due at once
  for (int i = 0; i < 20; ++i) {
    h.ui_frame();
    ASSERT_TRUE(l.idle()) << "a re-read ran under the sheet at frame " << i;
    ASSERT_TRUE(h.find("Revoke\u2026"));
  }
  ASSERT_TRUE(h.press("Cancel"));
  EXPECT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return l.refreshed_at.has_value();
  })) << "the page did not read again once the sheet closed";
}

// The name typed for this computer in the account sheet is the one the app offers again
// after a restart, wherever it asks for this computer's name, instead of the system's.
TEST_F(AccountScreenTest, TheNameGivenToThisComputerIsOfferedAgainAfterARestart) {
  constexpr std::string_view kGiven = "Desk A";
  const tovrel::testing::TempDir kept;  // the account file across the restart
  {
    testing::DesktopHarness h;
    press_in_connect(h, "Create a Connect Account\u2026");
    ASSERT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::Create>());
    auto& form = *screen(h).sheet->get<Sheet::Create>();
    ASSERT_NE(form.device, kGiven);
    form.name = "Ada";
    form.device = std::string(kGiven);
    h.ui_frames(1);
    ASSERT_TRUE(h.press("Create Account"));
    ASSERT_TRUE(sheet_is_until(h, [](const Sheet& s) { return s.is<Sheet::RecoveryCode>(); }))
        << screen(h).live.message_line.value_or("no message");
    fs::copy_file(h.data_dir() / "connect" / "account.json", kept / "account.json");
  }
  testing::DesktopHarness h({}, [&](const fs::path& data_dir) {
    fs::create_directories(data_dir / "connect");
    fs::copy_file(kept / "account.json", data_dir / "connect" / "account.json");
  });
  open_unlocked_one_frame(h);
  h.ui_frames(2);
  EXPECT_EQ(cn::given_computer_name(h.app()), kGiven);
  // The relay's sheets and the questions' sheet ask for this computer's name.
  h.app().relay_fill_fields();
  EXPECT_EQ(h.app().relay_device_name(), kGiven);
}

TEST_F(AccountScreenTest, ThisMacJoinsAnAccountAfterTheSixWordsMatchAndShowsWhenItIsRemoved) {
  OtherDevice other;
  auto made = ConnectAccount::create(client(), other.store, other.account_file(), "Ada", "Work Mac");
  ASSERT_TRUE(made) << made.error();
  ConnectAccount& account = made->first;
  const std::string account_id = account.state().account_id;
  auto link = account.start_link();
  ASSERT_TRUE(link) << link.error();

  testing::DesktopHarness h;
  press_in_connect(h, "Add This Computer to an Account\u2026");
  ASSERT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::JoinCode>());
  const auto* go_on = h.find("Continue");
  ASSERT_TRUE(go_on);
  EXPECT_FALSE(go_on->enabled);  // nothing pasted yet
  // Pasted with the white space a copy brings along.
  screen(h).sheet->get<Sheet::JoinCode>()->code = SecretText(" " + std::string(link->code.view()) + "\n");
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Continue"));
  ASSERT_TRUE(sheet_is_until(h, [](const Sheet& s) { return s.is<Sheet::JoinWaiting>(); }))
      << screen(h).live.message_line.value_or("no message");
  const std::string words = screen(h).sheet->get<Sheet::JoinWaiting>()->words;
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 5);
  EXPECT_TRUE(h.find("Cancel"));  // the join can be withdrawn while it waits

  // The other device shows the same six words and its owner confirms.
  auto pending = account.pending_joins(link->code.view());
  ASSERT_TRUE(pending && pending->size() == 1u) << (pending ? "" : pending.error().text());
  EXPECT_EQ(pending->front().words, words);
  const auth::Epoch epoch{};
  ASSERT_TRUE(account.confirm_join(*link, pending->front(), proof_for(pending->front().owner_action(account_id), epoch),
                                   epoch));
  screen(h).live.join_polled_at.reset();  // the next poll is due now rather than in five seconds
  ASSERT_TRUE(sheet_is_until(h, [](const Sheet& s) { return s.is<Sheet::Joined>(); }))
      << screen(h).live.message_line.value_or("no message");
  EXPECT_TRUE(fs::exists(h.data_dir() / "connect" / "account.json"));
  ASSERT_TRUE(h.press("Done"));
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return screen(h).live.account.has_value() && screen(h).live.idle();
  })) << screen(h).live.message_line.value_or("no message");
  EXPECT_EQ(ui::settings::status_line(h.app(), ui::settings::SettingsSection::Connect), "Signed in as Ada");
  EXPECT_EQ(screen(h).live.account->view.devices.size(), 2u);

  // The other device removes this computer; the next reload shows it.
  auto view = account.view();
  ASSERT_TRUE(view) << view.error();
  const auto& state = screen(h).live.state();
  ASSERT_TRUE(state);
  const auto here = std::find_if(view->devices.begin(), view->devices.end(),
                                 [&](const auto& d) { return d.device_id == state->device_id; });
  ASSERT_NE(here, view->devices.end());
  ASSERT_TRUE(account.revoke(*here, proof_for(account.revoke_action(*here), epoch), epoch));
  cn::act(h.app(), {K::Retry});
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return ui::settings::status_line(h.app(), ui::settings::SettingsSection::Connect) == "Removed from the account";
  })) << screen(h).live.message_line.value_or("no message");
  h.ui_frames(2);
  EXPECT_TRUE(h.find("Forget This Computer\u2026"));
}

TEST_F(AccountScreenTest, ALostAccountIsRecoveredWithItsIdAndCodeAfterTheOwnerCheck) {
  std::string account_id, words;
  {
    // The only device of the account, lost afterwards.
    OtherDevice lost;
    auto made = ConnectAccount::create(client(), lost.store, lost.account_file(), "Ada", "Lost Mac");
    ASSERT_TRUE(made) << made.error();
    ConnectAccount& account = made->first;
    account_id = account.state().account_id;
    words = std::string(made->second.words().view());
    // The service recovers an account only once no device of it is left.
    auto view = account.view();
    ASSERT_TRUE(view && view->devices.size() == 1u);
    const auth::Epoch epoch{};
    const auto& only = view->devices.front();
    ASSERT_TRUE(account.revoke(only, proof_for(account.revoke_action(only), epoch), epoch));
  }
  testing::DesktopHarness h;
  open_unlocked_one_frame(h);
  ui::settings::open(h.app(), ui::settings::SettingsSection::Connect);
  h.ui_frames(3);
  ASSERT_TRUE(h.press("Recover an Account\u2026"));
  h.ui_frames(2);
  ASSERT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::Recover>());
  auto* form = screen(h).sheet->get<Sheet::Recover>();
  // A typed id in capitals, and first a code of sixteen good words that is not this account's.
  std::string shouted = account_id;
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), [](unsigned char c) { return std::toupper(c); });
  form->account_id = shouted;
  form->words = tovrel::connect::words::RecoveryCode::generate()->words();
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Recover\u2026"));
  h.ui_frame();
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return screen(h).live.message_line.has_value() && screen(h).live.idle();
  }));
  EXPECT_EQ(*screen(h).live.message_line, cn::live::recover_message(ConnectErrorKind::Forbidden));
  EXPECT_FALSE(fs::exists(h.data_dir() / "connect" / "account.json"));

  ASSERT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::Recover>());
  screen(h).sheet->get<Sheet::Recover>()->words = SecretText(words);
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Recover\u2026"));
  h.ui_frame();
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  ASSERT_TRUE(sheet_is_until(h, [](const Sheet& s) { return s.is<Sheet::RecoveryCode>(); }))
      << screen(h).live.message_line.value_or("no message");
  const auto* code = screen(h).sheet->get<Sheet::RecoveryCode>();
  EXPECT_EQ(code->account_id, account_id);
  EXPECT_NE(code->words.view(), words);  // a new code replaces the old one
  EXPECT_TRUE(fs::exists(h.data_dir() / "connect" / "account.json"));
  ASSERT_TRUE(h.press("I Saved It"));
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return screen(h).live.account.has_value() && screen(h).live.idle();
  })) << screen(h).live.message_line.value_or("no message");
  EXPECT_EQ(ui::settings::status_line(h.app(), ui::settings::SettingsSection::Connect), "Signed in as Ada");
  EXPECT_TRUE(screen(h).live.recovery_marker);
}

// The account of this computer joins a family with the link that its organizer sent: the section
// offers "Join…" while the account has no group, the sheet takes the pasted link, and the
// account waits, named by its organizer, until the organizer confirms it.
TEST_F(AccountScreenTest, AnAccountJoinsAFamilyWithThePastedInviteLinkAndWaitsForItsOrganizer) {
  OtherDevice ada_mac;
  auto ada = ConnectAccount::create(client(), ada_mac.store, ada_mac.account_file(), "Ada", "Home Mac");
  ASSERT_TRUE(ada) << ada.error();
  ConnectAccount& organizer = ada->first;
  const std::string group_id = open_family(organizer.state().account_id);
  const std::string link = invite_link(organizer);
  ASSERT_FALSE(link.empty());

  testing::DesktopHarness h;
  open_unlocked_one_frame(h);
  ASSERT_NO_FATAL_FAILURE(testing::make_account_in_window(h, "Bob"));
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Join\u2026"));
  h.ui_frames(2);
  ASSERT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::JoinGroup>());
  const auto* join = h.find("Join");
  ASSERT_TRUE(join);
  EXPECT_FALSE(join->enabled) << "nothing pasted yet";
  // Pasted with the white space a copy brings along.
  ASSERT_NO_FATAL_FAILURE(type_into(h, "connect-join-group", " " + link + "\n"));
  ASSERT_TRUE(h.press("Join"));
  ASSERT_TRUE(sheet_is_until(h, [](const Sheet& s) { return s.is<Sheet::RequestSent>(); }))
      << screen(h).live.message_line.value_or("no message");
  EXPECT_EQ(screen(h).sheet->get<Sheet::RequestSent>()->organizer, "Ada");
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Done"));
  ASSERT_TRUE(group_until(h, "pending")) << screen(h).live.message_line.value_or("no message");
  h.ui_frames(2);
  EXPECT_EQ(organizer_shown(h), "Ada") << "the section says whom the account waits for";
  EXPECT_TRUE(h.find("Leave\u2026"));
  EXPECT_FALSE(h.find("Join\u2026")) << "an account is in one group at most";

  // Ada confirms Bob on her Mac; the next read of the account shows him in her family.
  const std::string bob = screen(h).live.account->view.account_id;
  const auth::Epoch epoch{};
  const auto action = organizer.group_change_action(group_id, {auth::ConnectGroupChange::Add{bob, "Bob"}});
  ASSERT_TRUE(organizer.confirm_member(group_id, bob, "Bob", proof_for(action, epoch), epoch));
  cn::live::refresh(h.app());
  ASSERT_TRUE(group_until(h, "active")) << screen(h).live.message_line.value_or("no message");
  h.ui_frames(2);
  EXPECT_EQ(organizer_shown(h), "Ada");
  EXPECT_TRUE(h.find("Leave\u2026"));
}

// The service holds the account in another family already (its other device joined one after
// this screen read the account): the sheet stays open and says so, with no message line.
TEST_F(AccountScreenTest, AJoinThatTheServiceRefusesForAnotherFamilyStaysInItsSheetAndSaysWhy) {
  OtherDevice ada_mac, cy_mac;
  auto ada = ConnectAccount::create(client(), ada_mac.store, ada_mac.account_file(), "Ada", "Home Mac");
  auto cy = ConnectAccount::create(client(), cy_mac.store, cy_mac.account_file(), "Cy", "Studio Mac");
  ASSERT_TRUE(ada && cy);
  ASSERT_FALSE(open_family(ada->first.state().account_id).empty());
  ASSERT_FALSE(open_family(cy->first.state().account_id).empty());
  const std::string first = invite_link(ada->first), second = invite_link(cy->first);

  testing::DesktopHarness h;
  open_unlocked_one_frame(h);
  ASSERT_NO_FATAL_FAILURE(testing::make_account_in_window(h, "Bob"));
  auto joined = screen(h).live.session->with_account<tovrel::connect::client::GroupJoined>(
      [&](ConnectAccount& a) { return a.join_group(first); });
  ASSERT_TRUE(joined) << joined.error();
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Join\u2026")) << "the section still shows the account it read";
  h.ui_frames(2);
  ASSERT_NO_FATAL_FAILURE(type_into(h, "connect-join-group", second));
  ASSERT_TRUE(h.press("Join"));
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return screen(h).live.idle() && screen(h).sheet && screen(h).sheet->is<Sheet::JoinGroup>() &&
           screen(h).sheet->get<Sheet::JoinGroup>()->refused;
  })) << screen(h).live.message_line.value_or("no message");
  EXPECT_FALSE(screen(h).live.message_line);
  EXPECT_EQ(screen(h).sheet->get<Sheet::JoinGroup>()->link, second) << "the pasted link stays";
}

// The organizer's side: a person who asked to join waits in the member list until the owner
// presses "Confirm…" and passes the owner check.
TEST_F(AccountScreenTest, TheOrganizerConfirmsAPersonWhoAskedToJoinOnTheOwnersWord) {
  testing::DesktopHarness h;
  open_unlocked_one_frame(h);
  ASSERT_NO_FATAL_FAILURE(testing::make_account_in_window(h, "Ada"));
  ASSERT_FALSE(open_family(screen(h).live.account->view.account_id).empty());
  auto link = screen(h).live.session->with_account<std::string>(
      [](ConnectAccount& a) -> tovrel::connect::ConnectResult<std::string> { return invite_link(a); });
  ASSERT_TRUE(link && !link->empty());

  OtherDevice bob_mac;
  auto bob = ConnectAccount::create(client(), bob_mac.store, bob_mac.account_file(), "Bob", "Home Mac");
  ASSERT_TRUE(bob) << bob.error();
  auto joined = bob->first.join_group(*link);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->owner_name, "Ada");

  cn::live::refresh(h.app());
  const auto& l = screen(h).live;
  ASSERT_TRUE(testing::frames_until_slow(h, [&] { return l.idle() && l.account && l.account->group &&
                                                        l.account->group->members.size() == 2u; }));
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Confirm\u2026")) << "the person who asked waits in the member list";
  h.ui_frame();
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  ASSERT_TRUE(testing::frames_until_slow(h, [&] { return h.app().status().text == "Bob is in the group now."; }))
      << l.message_line.value_or("no message");
  auto view = bob->first.view();
  ASSERT_TRUE(view && view->group) << (view ? "no group" : view.error().text());
  EXPECT_EQ(view->group->state, "active");
}

}  // namespace
}  // namespace tovrel::desktop
