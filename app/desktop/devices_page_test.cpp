// The Devices page of the real app, headless: an iPhone pairs through the add-an-approval-
// device sheet (a phone client on loopback answers the link), shows in the list, and is
// revoked after the owner check; the link leaves no freed copy behind. The controller's
// guarded operations refuse a proof for another action, and a revoke that touches no
// device says so instead of "revoked".
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/companion_server/testing/companion_fixture.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/settings/place.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/owner_check_driver.hpp"

namespace tovrel::desktop {
namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";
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
  ASSERT_TRUE(h->press("Add an iPhone or a Mac\u2026"));
  h->ui_frames(2);
  ASSERT_TRUE(running()) << app.status_text;  // adding an iPhone turns this Mac's listener on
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
  ASSERT_TRUE(h->press("Add an iPhone or a Mac\u2026"));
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

}  // namespace
}  // namespace tovrel::desktop
