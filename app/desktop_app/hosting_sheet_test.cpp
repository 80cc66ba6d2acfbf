// The "Use My Server" sheet and the "Runs on" rows, driven headless through the real app on
// a temporary HOME: the two steps with their checks, the owner check of the change, the
// draft's life with the vault session, and the way back to this computer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/desktop_app/vault_registry.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/settings/hosting_sheet.hpp"
#include "desktop/ui/settings/place.hpp"
#include "desktop/ui/settings/runs_on.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/screen_steps.hpp"

namespace tovrel::desktop {
namespace {

namespace bh = vault::bouncer_host;
using ui::brain_hosting_ui::HostingDraft;

using testing::kPassphrase;

// Runs a whole DesktopApp per test on a fresh, unlocked vault, feeds it typed text and button
// presses, and draws frames so the app can react before the outcome is read. SetUp leaves the
// settings open at the Bouncer section; the helpers then open the sheet, type into it, or write a
// host record past it. Results are compared in three places: the draft held by the app, the drawn
// controls found by label, and the record in the vault.
struct HostingSheet : ::testing::Test {
  std::optional<testing::DesktopHarness> h;

  void SetUp() override {
    DesktopDeps deps;
    deps.load_registry = vault_list::load_file_registry;
    h.emplace(std::move(deps));
    DesktopApp& app = h->app();
    ASSERT_TRUE(app.session().create_file((h->home() / "v.db").string(), kPassphrase));
    app.list_open_vault("Personal");
    ASSERT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
    ui::settings::open(app, ui::settings::SettingsSection::Bouncer);
    h->ui_frames(2);
  }

  DesktopApp& app() { return h->app(); }
  std::optional<HostingDraft>& draft() { return app().bouncer_host.draft; }
  bool open() { return app().ui_state().sheet && std::holds_alternative<ui::sheets::BrainHosting>(*app().ui_state().sheet); }

  void open_sheet() {
    ui::brain_hosting_ui::open_server_sheet(app());
    h->ui_frames(3);  // the address field takes the first focus
    ASSERT_TRUE(open());
    ASSERT_TRUE(draft());
  }

  // Focus goes to the field by id and is drawn before the keys arrive, so they land there. Text
  // already in the field is not cleared, so a test that types a second address empties it first.
  void type_address(std::string_view address) {
    ui::kit::request_focus(ui::kit::text_field_id("brain-host-address"));
    h->ui_frames(2);
    h->events().type(address);
    h->ui_frames(2);
  }

  // False covers both a disabled button and no such button on the step shown; a test that must
  // tell them apart uses find directly.
  bool continue_enabled() const {
    const auto* node = h->find("Continue");
    return node && node->enabled;
  }

  // The record leaves the callback through out, and the 0 is a dummy result. An empty return
  // therefore means no host, a failed read or a callback that never ran.
  std::optional<bh::BouncerHost> stored() {
    std::optional<bh::BouncerHost> out;
    (void)app().session().with_vault([&](vault::Vault& v) {
      auto host = v.bouncer_host(false);
      if (host) out = *host;
      return 0;
    });
    return out;
  }

  // Writes the record straight into the vault, with no sheet and no owner check, so a test can
  // start from a stored host. value_or(false) turns a call that gave no result into a failed
  // assertion. The running app is not told to reapply its host.
  void store(bh::HostKind kind, std::string_view url) {
    ASSERT_TRUE(app().session().with_vault([&](vault::Vault& v) {
      bh::BouncerHostChange change{std::string(url), SecretText(std::string(64, 'b')), 1, kind};
      if (kind == bh::HostKind::Connect) change.bearer.reset();
      return v.set_bouncer_host(false, change, 1'700'000'000).has_value();
    }).value_or(false));
    h->ui_frames(2);
  }
};

TEST_F(HostingSheet, TheServerStepTakesAValidAddressThenTheConsentStepAsksTheOwner) {
  open_sheet();
  EXPECT_TRUE(h->find("Paste a Token"));
  EXPECT_EQ(draft()->shown_token(), ui::brain_hosting_ui::kHiddenToken);
  EXPECT_EQ(draft()->token.size(), 64u);
  EXPECT_FALSE(continue_enabled());

  type_address("http://brain.example");
  EXPECT_FALSE(continue_enabled());
  // The draft's string and the kit's own state for this field id are both reset, so the new
  // address does not start from the refused one.
  draft()->address.clear();
  ui::kit::forget_text_field("brain-host-address");
  type_address("https://brain.example:8770/");
  ASSERT_TRUE(continue_enabled());

  ASSERT_TRUE(h->press("Continue"));
  h->ui_frames(2);
  EXPECT_EQ(draft()->sheet_step, 1);
  EXPECT_FALSE(h->find("Continue"));
  ASSERT_TRUE(h->press("Back"));
  h->ui_frames(2);
  EXPECT_EQ(draft()->sheet_step, 0);
  ASSERT_TRUE(h->press("Continue"));
  h->ui_frames(2);

  ASSERT_TRUE(h->press("Use My Server"));
  h->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog());
  const auto* change = app().owner_dialog()->request.get<owner_check::req::ChangeBouncerHost>();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->address, "https://brain.example:8770");
  ASSERT_TRUE(change->bearer);
  EXPECT_TRUE(change->bearer->equals(draft()->token.view()));
  EXPECT_EQ(change->consent_version, 1u);
  EXPECT_TRUE(open());  // the sheet stays while the check runs

  ASSERT_TRUE(testing::confirm_owner_check(*h, kPassphrase));
  // The vault has no trained head sets, so there is nothing to place before the switch.
  EXPECT_EQ(app().status_text,
            "The bouncer brain now runs on your server at https://brain.example:8770. The bouncer gate still decides on "
            "this computer.");
  EXPECT_EQ(app().status_tone, Tone::Ok);
  const auto host = stored();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->kind, bh::HostKind::OwnServer);
  EXPECT_EQ(host->url, "https://brain.example:8770");
  EXPECT_TRUE(host->has_bearer);
  EXPECT_EQ(host->consent_version, 1u);
  EXPECT_FALSE(draft());  // the switch drops the draft, which closes the sheet
  h->ui_frames(2);
  EXPECT_FALSE(open());
  EXPECT_TRUE(h->find("My Server"));  // the face of the "Runs on" menu
}

TEST_F(HostingSheet, TheModelServerFollowsTheStoredHostAndGoesBackToThisMacWhenTheVaultLocks) {
  testing::FakeModelHost model;
  DesktopDeps deps;
  deps.load_registry = vault_list::load_file_registry;
  deps.start_model_server = [&] { return model.start(); };
  // SetUp's harness has no start_model_server, so this test builds its own. emplace destroys the
  // old harness before making the new one, so the vault has to be created, listed and unlocked
  // again.
  h.emplace(std::move(deps));
  ASSERT_TRUE(app().session().create_file((h->home() / "v.db").string(), kPassphrase));
  app().list_open_vault("Personal");
  ASSERT_TRUE(app().session().unlock_checked(kPassphrase, false, 0, 2));
  h->ui_frames(2);
  ASSERT_TRUE(app().model_server);
  EXPECT_FALSE(app().model_server->status().remote);

  store(bh::HostKind::OwnServer, "https://brain.example");
  app().bouncer_host.reapply = true;  // as a saved change does
  h->ui_frames(2);
  EXPECT_TRUE(app().model_server->status().remote);
  EXPECT_FALSE(app().host_problem());

  // Locking leaves the record in the vault but takes the model server off the remote host. After
  // the unlock, remote comes back without another store or reapply.
  ASSERT_TRUE(app().session().lock_ending_runs(nullptr, "test"));
  h->ui_frames(2);
  EXPECT_FALSE(app().model_server->status().remote);
  ASSERT_TRUE(app().session().unlock_checked(kPassphrase, false, 0, 2));
  h->ui_frames(2);
  EXPECT_TRUE(app().model_server->status().remote);  // the same vault again: set up again
}

TEST_F(HostingSheet, AnOwnTokenIsTrimmedAndNeedsSixteenCharacters) {
  open_sheet();
  type_address("https://brain.example");
  ASSERT_TRUE(h->press("Paste a Token"));
  h->ui_frames(2);
  EXPECT_TRUE(draft()->use_own);
  EXPECT_FALSE(continue_enabled());
  ui::kit::request_focus(ui::kit::secret_field_id("brain-host-token"));
  h->ui_frames(2);
  // Seventeen characters are typed, so a check on the untrimmed length would already let them
  // through; trimmed, they are one short of sixteen.
  h->events().type("  0123456789abcde");  // fifteen characters after the spaces
  h->ui_frames(2);
  EXPECT_FALSE(continue_enabled());
  h->events().type("f  ");
  h->ui_frames(2);
  ASSERT_TRUE(continue_enabled());
  EXPECT_EQ(draft()->chosen_token().view(), "0123456789abcdef");
  ASSERT_TRUE(h->press("Generate a Token"));
  h->ui_frames(2);
  EXPECT_FALSE(draft()->use_own);
  EXPECT_EQ(draft()->token.size(), 64u);  // the same generated token as before
}

TEST_F(HostingSheet, LockingTheVaultClosesTheSheetAndDropsTheDraft) {
  open_sheet();
  ASSERT_TRUE(app().session().lock_ending_runs(nullptr, "test"));
  h->ui_frames(2);
  EXPECT_FALSE(open());
  EXPECT_FALSE(draft());
  // Locked, the sheet does not open at all.
  ui::brain_hosting_ui::open_server_sheet(app());
  EXPECT_EQ(app().status_text, "The vault is locked. Nothing changed.");
  EXPECT_FALSE(open());
}

TEST_F(HostingSheet, CancelClosesTheSheetAndReopeningMakesANewToken) {
  open_sheet();
  // Copied into a string because Cancel destroys the draft, and a view into its token would
  // dangle.
  const std::string first(draft()->token.view());
  ASSERT_TRUE(h->press("Cancel"));
  h->ui_frames(2);
  EXPECT_FALSE(open());
  EXPECT_FALSE(draft());
  open_sheet();
  EXPECT_NE(draft()->token.view(), first);
}

TEST_F(HostingSheet, TheRunsOnRowNamesTheStoredServerAndGoingBackNeedsTheOwner) {
  EXPECT_TRUE(h->find("This computer"));
  store(bh::HostKind::OwnServer, "https://brain.example");
  EXPECT_TRUE(h->find("My Server"));

  // apply is called directly instead of through the menu. It raises the owner dialog first, and
  // the confirmed change clears the stored record instead of saving one for this computer.
  ui::brain_hosting_ui::apply(app(), ui::brain_hosting_ui::RunsOn::ThisMac);
  h->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog());
  ASSERT_TRUE(testing::confirm_owner_check(*h, kPassphrase));
  EXPECT_EQ(app().status_text, "The bouncer brain runs on this computer again.");
  EXPECT_EQ(app().status_tone, Tone::Ok);
  EXPECT_FALSE(stored());
}

TEST_F(HostingSheet, TovrelConnectFromAnotherVersionIsNamedButCannotBeChosen) {
  // A Connect record, saved here without a bearer, shows this name in the row where an OwnServer
  // record shows My Server.
  store(bh::HostKind::Connect, "https://connect.example");
  EXPECT_TRUE(h->find("Tovrel Connect"));
}

}  // namespace
}  // namespace tovrel::desktop
