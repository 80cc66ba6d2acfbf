// The iPhone listener driven through the real app: it follows the vault's companion
// setting, port and epoch frame by frame, a taken port is a failed start that waits for a
// change, and a phone's pairing is stored only after the owner's check in the window.
#include <gtest/gtest.h>

#include "desktop/companion_server/testing/companion_fixture.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/screen_steps.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;

using testing::kPassphrase;

// Starts the app with a new, unlocked vault whose companion port is a free one. The listener stays
// off until a test turns it on.
class CompanionListener : public ::testing::Test {
 protected:
  // The harness is built in the body because the dependencies must be filled in first. EXPECT is
  // used here since gtest's fatal ASSERT macros cannot be used in a constructor.
  explicit CompanionListener(bool local_peers = false) {
    DesktopDeps deps;
    deps.companion_local_peers = local_peers;
    h.emplace(std::move(deps));
    DesktopApp& app = h->app();
    EXPECT_TRUE(app.session().create_file((h->home() / "v.db").string(), kPassphrase));
    app.list_open_vault("Personal");
    EXPECT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
    set_port(port);
  }

  // Writes the port directly into the vault's database, without telling the app, so a test can
  // check that the next frame notices it. The slot's mutex is held for the write and released on
  // return, before any frame runs.
  void set_port(std::uint16_t p) {
    auto slot = h->app().session().slot();
    std::lock_guard lock(slot->mutex);
    auto conn = slot->vault->connection();
    ASSERT_TRUE(conn);
    const auto sql = fmt::format("UPDATE companion_setting SET port = {} WHERE id = 1", p);
    ASSERT_TRUE((*conn)->exec(sql.c_str()));
  }
  // Null when the listener is off or failed; the pointer must be fetched again after each frame
  // that may replace the listener.
  const companion::Running* running() { return std::get_if<companion::Running>(&h->app().companion_listener); }

  // Initialized before the constructor's body, which already writes it into the vault.
  std::uint16_t port = tovrel::testing::free_port();
  std::optional<tovrel::testing::DesktopHarness> h;
};

TEST_F(CompanionListener, FollowsTheSettingAndRestartsForEachUnlock) {
  DesktopApp& app = h->app();
  app.set_companion_on(true);
  EXPECT_EQ(app.status_text, fmt::format("The iPhone listener is on, port {}. Paired Wi-Fi iPhones reach this computer.", port));
  ASSERT_TRUE(running());
  // Copied, because the lock below destroys the listener that holds it.
  const auto first_epoch = running()->epoch;

  app.lock_vault();
  h->frame();
  EXPECT_FALSE(app.companion_view().running);
  // A locked vault means off, not failed, so no error text is shown.
  EXPECT_FALSE(app.companion_view().failure);
  ASSERT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
  h->frame();
  ASSERT_TRUE(running());
  // The port is the same after the second unlock, so the changed epoch is what proves a new
  // listener.
  EXPECT_NE(running()->epoch, first_epoch);
  EXPECT_EQ(running()->handle->port(), port);

  app.set_companion_on(false);
  EXPECT_EQ(app.status_text, "The iPhone listener is off. Nothing listens on the network.");
  EXPECT_FALSE(app.companion_view().running);
}

TEST_F(CompanionListener, ATakenPortFailsOnceAndWaitsForAChange) {
  DesktopApp& app = h->app();
  // Holds the port before the listener is turned on, so the start must fail with the address in
  // use.
  auto other = tovrel::testing::occupy(port);
  ASSERT_TRUE(other.valid());
  app.set_companion_on(true);
  const auto failure = fmt::format(
      "The iPhone listener did not start: another program already uses port {}. Nothing listens on the network.", port);
  EXPECT_EQ(app.status_text, failure);
  // The port is free again from here on, so a retry would succeed and the failure text would
  // vanish.
  other.close();
  h->frame();
  h->frame();
  EXPECT_EQ(app.companion_view().failure, failure);  // not retried every frame
  // A different port no longer matches the one stored with the failure, so one frame is enough to
  // start.
  port = tovrel::testing::free_port();
  set_port(port);
  h->frame();
  ASSERT_TRUE(running());
  EXPECT_EQ(running()->handle->port(), port);
}

class CompanionPairingInTheApp : public CompanionListener {
 protected:
  // Local peers are allowed because the test's phone connects from this same computer.
  CompanionPairingInTheApp() : CompanionListener(true) {}
};

TEST_F(CompanionPairingInTheApp, APhoneIsPairedAfterTheOwnerConfirmsIt) {
  DesktopApp& app = h->app();
  app.set_companion_on(true);
  ASSERT_TRUE(running());
  app.open_companion_pairing();
  ASSERT_TRUE(app.companion_pairing.open);
  ASSERT_TRUE(app.companion_pairing.code);
  // The secret is read out of the link now, as the code is wiped once the pairing ends.
  const auto secret = tovrel::companion::testing::link_secret(*app.companion_pairing.code);
  tovrel::companion::testing::Phone phone(port, running()->handle->fingerprint());
  auto accepted = phone.send(phone.http("POST", "/v1/pair", phone.pair_body(secret), {}));
  ASSERT_EQ(accepted.status, 200) << accepted.body;

  // These frames let the poll find the waiting phone and open the owner's check.
  h->ui_frames(2);
  ASSERT_TRUE(app.owner_dialog());
  ASSERT_TRUE(app.owner_dialog()->request.is<owner_check::req::PairIphone>());
  ASSERT_TRUE(tovrel::testing::confirm_owner_check(*h, kPassphrase));
  EXPECT_EQ(app.status_text, "The iPhone \"Ada's iPhone\" is paired. It can approve runs with Face ID.");
  // A stored pairing closes the window, and that wipes the code.
  EXPECT_FALSE(app.companion_pairing.code);
  auto devices = app.session().companion_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  // A signed request that is answered with 200 shows that the stored device is accepted, not
  // merely listed.
  EXPECT_EQ(phone.send(phone.signed_request("GET", "/v1/status", "",
                                                    tovrel::companion::pairing::SystemClock().unix_seconds())).status, 200);
}

TEST_F(CompanionPairingInTheApp, DismissingTheCheckDeniesThePhoneAndStoppingWipesTheCode) {
  DesktopApp& app = h->app();
  app.set_companion_on(true);
  app.open_companion_pairing();
  const auto secret = tovrel::companion::testing::link_secret(*app.companion_pairing.code);
  tovrel::companion::testing::Phone phone(port, running()->handle->fingerprint());
  ASSERT_EQ(phone.send(phone.http("POST", "/v1/pair", phone.pair_body(secret), {})).status, 200);
  h->ui_frames(2);
  // This only closes the check. The frames after it let the poll see that the phone still waits
  // with no check open, which it treats as a denial.
  ASSERT_TRUE(tovrel::testing::cancel_owner_check(*h));
  h->ui_frames(2);
  // The phone asks for its own result, with a proof made from the secret copied earlier.
  auto status = phone.send(phone.http("GET", "/v1/pair/" + phone.device_id, "",
                                      {{"x-tovrel-pair-proof", phone.proof_of(secret)}}));
  EXPECT_EQ(status.body, nlohmann::json({{"state", "denied"}}));

  // A second window is opened to show that stopping the listener, without any cancel, wipes the
  // code as well.
  app.open_companion_pairing();
  ASSERT_TRUE(app.companion_pairing.code);
  app.stop_companion();
  EXPECT_FALSE(app.companion_pairing.code);
  EXPECT_FALSE(app.companion_pairing.open);
}

}  // namespace
}  // namespace tovrel::desktop
