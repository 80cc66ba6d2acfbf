// The hosted account screen driven headless through the real app: task outcomes as the
// screen applies them, and a whole account made in Settings › Connect against the account
// service of an in-process relay on loopback, with the key in a private Secret Service.
#include <gtest/gtest.h>

#include <filesystem>

#include "connect/key_file.hpp"
#include "desktop/ui/connect/live.hpp"
#include "desktop/ui/settings/place.hpp"
#include "relay/start/relay.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace cn = ui::connect;
using cn::Sheet;
using cn::live::Outcome;
using tovrel::connect::ConnectError;
using tovrel::connect::ConnectErrorKind;

// Used both to create the vault file and to unlock it in `open_unlocked`, so the two must stay the
// same text.
constexpr std::string_view kPassphrase = "correct horse battery staple";
// Stands in the recovery words of `created` and is also what the freed-memory scans look for, so
// it should be text that nothing else in the process holds.
constexpr std::string_view kMarker = "WORDSMARKERk4z9 river stone";

// Creates a vault file in the harness home, lists it and unlocks it, then runs one frame so the
// app takes in the new state. An ASSERT that fails here returns only from this helper, and the
// calling test goes on.
void open_unlocked(testing::DesktopHarness& h) {
  DesktopApp& app = h.app();
  ASSERT_TRUE(app.session().create_file((h.home() / "v.db").string(), kPassphrase));
  app.list_open_vault("Personal");
  ASSERT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
  h.frame();
}

cn::Screen& screen(testing::DesktopHarness& h) { return *h.app().account_screen(); }

// Builds the outcome of a finished account creation without a relay, so a test can apply it
// directly. Each call makes its own SecretText of the marker.
Outcome created(std::optional<std::string> note) {
  return {Outcome::Created{cn::live::Created{"acc_abcdefghij", std::move(note), SecretText(kMarker)}}};
}

TEST(AccountOutcomes, RecoveryWordsShowOnlyWhileTheVaultIsUnlockedAndAreWipedOtherwise) {
  testing::DesktopHarness h;
  ASSERT_NE(h.app().account_screen(), nullptr);
  {
    // Locked: no sheet, the note still shows, and the words leave no copy in freed memory.
    tovrel::testing::FreedMarkerScan scan(kMarker);
    // No vault has been opened yet, which is the locked case. The outcome is a temporary that is
    // gone at the end of this statement, so its words are already freed when the hits are read.
    cn::live::apply(h.app(), created("a note"));
    EXPECT_FALSE(screen(h).sheet);
    EXPECT_EQ(h.app().status().text, "a note");
    EXPECT_EQ(scan.hits(), 0u);
  }
  open_unlocked(h);
  cn::live::apply(h.app(), created(std::nullopt));
  ASSERT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::RecoveryCode>());
  EXPECT_EQ(screen(h).sheet->get<Sheet::RecoveryCode>()->words.view(), kMarker);
  {
    // Closing the sheet wipes the words before they are freed.
    tovrel::testing::FreedMarkerScan scan(kMarker);
    // Done drops the sheet inside this call, so the scan has to start before it and the count is
    // read after it.
    cn::choose(h.app(), cn::SheetChoice::of(cn::SheetChoice::Kind::Done));
    EXPECT_FALSE(screen(h).sheet);
    EXPECT_EQ(scan.hits(), 0u);
  }
}

TEST(AccountOutcomes, PendingJoinsReplaceOnlyTheAddDeviceSheet) {
  testing::DesktopHarness h;
  tovrel::connect::account::PendingJoin join;
  join.device_name = "Home Mac";
  join.platform = "mac";
  join.words = "one two three four five six";
  join.join_id = 7;
  // One run: the sheet open beforehand, whether a join is waiting, and whether the sheet must have
  // become JoinAsked afterwards.
  struct Case {
    Sheet open;
    bool with_join;
    bool asked;
  };
  // With AddDevice open, a waiting join turns the sheet into JoinAsked, while an empty list leaves
  // it alone. With Create open, even a waiting join must not take the form away.
  Case cases[] = {{Sheet{Sheet::AddDevice{SecretText(std::string_view("code")), 0}}, true, true},
                  {Sheet{Sheet::AddDevice{SecretText(std::string_view("code")), 0}}, false, false},
                  {Sheet{Sheet::Create{"Ann", "Mac"}}, true, false}};
  for (auto& c : cases) {
    screen(h).sheet = std::move(c.open);
    std::vector<tovrel::connect::account::PendingJoin> joins;
    if (c.with_join) joins.push_back(join);
    cn::live::apply(h.app(), {Outcome::PendingJoins{std::move(joins)}});
    EXPECT_EQ(screen(h).sheet && screen(h).sheet->is<Sheet::JoinAsked>(), c.asked);
    // The list is stored whichever sheet is open, and it replaces the former one: the three runs
    // share one screen and give sizes 1, 0 and 1.
    EXPECT_EQ(screen(h).live.pending_joins.size(), c.with_join ? 1u : 0u);
  }
}

TEST(AccountOutcomes, ARefreshThatMayPassIsKeptForRetryAndOthersShowTheirText) {
  testing::DesktopHarness h;
  auto& l = screen(h).live;
  // A 503 may pass, so it is held in `refresh_failure` and no message is shown.
  cn::live::apply(h.app(), {Outcome::Loaded{std::unexpected(ConnectError::refused_with_code(503, "busy"))}});
  EXPECT_FALSE(l.message_line);
  EXPECT_TRUE(l.refresh_failure);
  // Cleared by hand so that the check after the 404 shows that outcome's own effect and not what
  // the 503 left.
  l.refresh_failure.reset();
  const ConnectError missing = ConnectError::refused_with_code(404, "not_found");
  cn::live::apply(h.app(), {Outcome::Loaded{std::unexpected(missing)}});
  EXPECT_FALSE(l.refresh_failure);
  EXPECT_EQ(l.message_line, missing.text());
}

TEST(AccountOutcomes, RevokingAnotherDeviceSaysSo) {
  testing::DesktopHarness h;
  // False is the case where the revoked device is not this one.
  cn::live::apply(h.app(), {Outcome::Revoked{false}});
  EXPECT_EQ(h.app().status().text, "The device is revoked.");
  EXPECT_EQ(h.app().status().kind, ui::StatusKind::Ok);
}

// The account service of a relay on loopback and a private Secret Service for the key.
class AccountScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tovrel::testing::SecretSession::available() || !tovrel::testing::SecretSession::shared())
      GTEST_SKIP() << "no D-Bus session with a Secret Service can start here";
    // The port comes first, then the origin made from it, and only then `config()`, which reads
    // both.
    port = tovrel::testing::free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    namespace relay = tovrel_relay::server;
    // The empty relay is laid down in the data directory before it is started from an equal
    // configuration.
    ASSERT_TRUE(relay::Relay::init_empty(config()));
    auto started = relay::Relay::start(config(), {});
    ASSERT_TRUE(started) << started.error().message;
    server.emplace(std::move(*started));
    ::setenv("TOVREL_CONNECT_URL", origin.c_str(), 1);
    // A key left in the store by an earlier test would otherwise be found by this one.
    if (auto store = tovrel::connect::key_file::platform_store({})) (void)store->remove();
  }

  tovrel_relay::config::RelayConfig config() const {
    tovrel_relay::config::RelayConfig config;
    config.data_dir = relay_dir.path();
    config.backups_dir = relay_dir / "backups";
    config.public_url = origin;
    config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = io::SocketAddr::loopback_v4(port);
    config.connect.account_routes = true;
    config.accounts_per_day = 20;
    config.accounts_max = 100;
    return config;
  }
  // GoogleTest runs this even when SetUp skipped or failed, so it must not count on a started
  // relay.
  void TearDown() override {
    ::unsetenv("TOVREL_CONNECT_URL");
    if (auto store = tovrel::connect::key_file::platform_store({})) (void)store->remove();
  }

  tovrel::testing::TempDir relay_dir;
  std::uint16_t port = 0;
  std::string origin;
  // Declared last and so destroyed first: the relay goes away while its data directory still
  // exists.
  std::optional<tovrel_relay::server::RunningRelay> server;
};

TEST_F(AccountScreenTest, TheOwnerMakesAnAccountSeesItsWordsAndItsStatusLine) {
  testing::DesktopHarness h;
  open_unlocked(h);
  ui::settings::open(h.app(), ui::settings::SettingsSection::Connect);
  h.ui_frames(3);
  EXPECT_EQ(ui::settings::status_line(h.app(), ui::settings::SettingsSection::Connect), "Not on Connect");
  ASSERT_TRUE(h.press("Create a Connect Account\u2026"));
  h.ui_frames(2);
  ASSERT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::Create>());
  // The name is written straight into the sheet's state, and the next frame draws the form with it
  // before the button is pressed.
  screen(h).sheet->get<Sheet::Create>()->name = "Ada";
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Create Account"));
  // The relay answers while frames go on, so the condition draws the window itself on each try and
  // ends once the words sheet is up.
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return screen(h).sheet && screen(h).sheet->is<Sheet::RecoveryCode>();
  })) << screen(h).live.message_line.value_or("no message");
  const auto* code = screen(h).sheet->get<Sheet::RecoveryCode>();
  EXPECT_TRUE(code->account_id.starts_with("acc_"));
  // Fifteen spaces mean sixteen words with single spaces between them.
  EXPECT_EQ(std::count(code->words.view().begin(), code->words.view().end(), ' '), 15);
  EXPECT_TRUE(fs::exists(h.data_dir() / "connect" / "account.json"));

  ASSERT_TRUE(h.press("I Saved It"));
  // The account is loaded after the sheet closes; waiting for idle as well keeps the checks below
  // from reading a half-finished refresh.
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
  open_unlocked(h);
  ui::settings::open(h.app(), ui::settings::SettingsSection::Connect);
  h.ui_frames(2);
  // Puts the filled form in place directly, so Confirm starts the creation without any button
  // being pressed.
  screen(h).sheet = Sheet{Sheet::Create{"Ada", "Work Mac"}};
  cn::choose(h.app(), cn::SheetChoice::of(cn::SheetChoice::Kind::Confirm));
  ASSERT_TRUE(h.frames_until([&] { return screen(h).sheet && screen(h).sheet->is<Sheet::RecoveryCode>(); }));
  screen(h).sheet.reset();

  cn::act(h.app(), {cn::AccountAction::Kind::AskForget});
  ASSERT_TRUE(screen(h).sheet && screen(h).sheet->is<Sheet::Forget>());
  cn::choose(h.app(), cn::SheetChoice::of(cn::SheetChoice::Kind::Confirm));
  // The owner is asked; nothing is deleted until the check passes.
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  // Several frames give a deletion that did not wait for the check time to show itself.
  for (int i = 0; i < 10; ++i) h.frame();
  EXPECT_TRUE(fs::exists(h.data_dir() / "connect" / "account.json"));
  EXPECT_TRUE(screen(h).live.guarded);
  // Turned down: the parked step is dropped and the account stays.
  h.app().close_owner_check();
  // The refusal is taken in by the frame logic, so the parked step is gone only after another
  // frame.
  h.frame();
  EXPECT_FALSE(screen(h).live.guarded);
  EXPECT_TRUE(fs::exists(h.data_dir() / "connect" / "account.json"));
}

}  // namespace
}  // namespace tovrel::desktop
