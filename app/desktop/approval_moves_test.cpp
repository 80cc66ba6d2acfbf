// Approvals that go through the relay move onto the app's own node, from the Devices page of
// the real app: the relay runs on loopback, the node's tailnet route sits behind a scripted
// Tailscale Serve forward on loopback. After the owner check the node makes the new team,
// the independent Python phone joins it over the node's pinned TLS route, the owner confirms
// it, and once the phone took its hand-over through the node the vault's questions go there
// and the old team is left. Cancelling the sheet instead leaves the old team in use.
#include <ctime>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "companion/membership.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/settings/place.hpp"
#include "node/embedded/embedded.hpp"
#include "node/testing/scripted_tailscale.hpp"
#include "questions/client.hpp"
#include "relay/directory/directory.hpp"
#include "relay/start/relay.hpp"
#include "sync/relay/member.hpp"
#include "sync/relay_http/cancel.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/owner_check_driver.hpp"

namespace tovrel::desktop {
namespace {

namespace server = tovrel_relay::server;
using namespace std::chrono_literals;
using vault::trusted_device::RelayMembership;

// Each test gets a fresh relay, app and node, built in SetUp and taken down in TearDown. The test
// body plays the owner through the harness, so the app's state moves on only while a helper draws
// frames.
class ApprovalMoves : public ::testing::Test {
 protected:
  const std::uint16_t port_ = tovrel::testing::free_port();
  const std::string origin_ = fmt::format("http://127.0.0.1:{}", port_);

  // Built anew on each call from members that do not change. SetUp sets up and starts the relay
  // with it, and questions_on_the_relay opens the directory with it, so all three reach the same
  // data directory.
  tovrel_relay::config::RelayConfig relay_config() const {
    tovrel_relay::config::RelayConfig c;
    c.data_dir = dir_.path() / "relay";
    c.backups_dir = c.data_dir / "backups";
    c.public_url = std::string(origin_);
    c.master_key = SecretText(std::string_view("the relay's master key, long enough"));
    c.listen = io::SocketAddr::loopback_v4(port_);
    return c;
  }

  // The relay comes first because the app's first team is made on it, and the node last because it
  // shares the session slot of the vault that is opened here.
  void SetUp() override {
    ASSERT_TRUE(server::Relay::init_empty(relay_config()));
    auto running = server::Relay::start(relay_config(), {});
    ASSERT_TRUE(running) << running.error().message;
    relay_.emplace(std::move(*running));
    // Requests of this process to origin_ are routed to the address the relay reports. The entry
    // outlives the fixture's members, so TearDown clears it.
    ASSERT_TRUE(sync::relay_http::set_local_route(origin_, relay_->main_addr()));
    h_.emplace(testing::listed_deps());
    // The harness clock is a scripted one. It starts at the wall-clock time, the same source that
    // dates the relay code below, so both sides work on one time base.
    h_->clocks().set_unix_seconds(static_cast<std::uint64_t>(std::time(nullptr)));
    testing::open_unlocked(*h_, h_->home() / "v.db", "Personal");
    // A failed ASSERT inside a helper leaves only that helper. The wrapper ends SetUp too, so no
    // later step works on half a fixture.
    ASSERT_NO_FATAL_FAILURE(questions_on_the_relay());
    ASSERT_NO_FATAL_FAILURE(node_on_loopback());
  }
  // GoogleTest runs this even after a fatal failure in SetUp, so the harness and the relay are
  // checked before use. The node stops while the app whose slot it shares still exists, and the
  // relay stops last.
  void TearDown() override {
    if (h_) h_->app().node_host->stop();
    h_.reset();
    sync::relay_http::clear_local_route(origin_);
    if (relay_) relay_->stop();
  }

  DesktopApp& app() { return h_->app(); }

  // The vault's approvals go through a questions team on the relay.
  void questions_on_the_relay() {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    std::string code;
    {
      // The code is written straight into the relay's directory. The block closes this handle
      // before the team is made through the relay's address.
      auto directory = server::directory::Directory::open(relay_config());
      ASSERT_TRUE(directory);
      // The code is valid for 3600 seconds from now, far longer than a test takes to use it.
      auto made = directory->insert_code(false, now + 3600, now);
      ASSERT_TRUE(made);
      code = std::string(made->view());
    }
    auto team = relay::membership::new_questions_team_at(*sync::relay_http::RelayUrl::parse(origin_), code,
                                                         "Personal", "Studio Mac");
    ASSERT_TRUE(team) << team.error().text();
    auto slot = app().session().slot();
    // The app and the node use the same slot, so its mutex is held while the vault is touched.
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(relay::membership::keep_questions_membership(*slot->vault, *team, "Studio Mac"));
    // Moved only after the vault has stored the membership, which still reads *team. The tests
    // compare with this copy and use its keys to ask the relay about the old team.
    old_team_ = std::move(*team);
  }

  // The app's node, reachable on this machine's loopback address as its tailnet address.
  void node_on_loopback() {
    node::NodeOptions options;
    options.dir = h_->home() / "node";
    options.backend = std::make_shared<tovrel_relay::embedded::EmbeddedRelay>();
    options.keys = std::make_shared<node::master_key::NoKeychain>();
    // The same scripted object the fixture keeps, so a test can ask it which forward the node
    // requested.
    options.tailscale = tailscale_;
    options.device_name = "Ada's Mac";
    // The node announces its origin through these two callbacks, which write to the same route
    // table SetUp uses for the relay. That is how the app reaches the node's tailnet origin
    // without a tailnet.
    options.routes.set = [](std::string_view origin, const io::SocketAddr& address) {
      return sync::relay_http::set_local_route(origin, address).has_value();
    };
    options.routes.clear = [](std::string_view origin) { sync::relay_http::clear_local_route(origin); };
    node_ = std::make_shared<node::Node>(std::move(options));
    // The host gets the app's own slot and wake function, so the node works on the vault that is
    // open in the window. remote_node must point to the same host.
    app().node_host = std::make_shared<NodeHost>(node_, app().session().slot(), app().wake());
    app().remote_node = app().node_host;
    ASSERT_TRUE(node_->set_tailnet(app().session().slot(), true));
    ASSERT_TRUE(node_->set_tailnet_port(app().session().slot(), tailnet_port_));
    // start_move and the tests dereference pairing_origin(), so the fixture waits until it has a
    // value. The limit is 90 seconds instead of the usual 30, and a timeout prints the host's last
    // failure.
    ASSERT_TRUE(frames_until([&] { return node_->pairing_origin().has_value(); }, 90s))
        << app().node_host->last_failure().value_or("");
  }

  // Draws frames until done() holds or the limit passes. The limit is measured on the real steady
  // clock, since the scripted clock is moved by this loop itself. done() is tested after a frame,
  // so it sees the state that frame produced.
  template <class F>
  bool frames_until(F&& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      h_->ui_frame();
      if (done()) return true;
      // Each round moves the app's clock by 100 ms but sleeps only 10 ms, so app timers run up to
      // ten times faster than real time. The short sleep lets the relay and node threads work
      // between frames.
      h_->clocks().advance(100ms);
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void open_devices() {
    h_->ui_frames(2);
    h_->events().tap(ui::kit::Key::Comma, ui::kit::ctrl_mod);
    h_->ui_frame();
    const ui::kit::AccessNode* row = nullptr;
    for (const auto& n : ui::kit::access_list()) {
      // The row's label may carry a suffix after a comma. "Devices, 1 waiting" matches, while
      // "Devices and keys" does not.
      if (n.label == "Devices" || n.label.starts_with("Devices, ")) row = &n;
    }
    ASSERT_TRUE(row);
    ui::kit::press(row->id);
    h_->ui_frames(2);
  }

  // "Move Approvals to This Mac…", the owner check, and the new team's link in the sheet.
  void start_move() {
    // Leaves the sheet open with a pairing link in it, which is the state both move tests start
    // from.
    ASSERT_NO_FATAL_FAILURE(open_devices());
    // The button depends on state that may take some frames to arrive, so it is polled for before
    // it is pressed.
    ASSERT_TRUE(frames_until([&] { return h_->find("Move Approvals to This Mac\u2026") != nullptr; }));
    ASSERT_TRUE(h_->press("Move Approvals to This Mac\u2026"));
    h_->ui_frames(2);
    ASSERT_TRUE(app().owner_dialog()) << app().status_text;
    ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
    // The owner check only starts the move. The link appears once the node has made the new team,
    // which takes further frames.
    ASSERT_TRUE(frames_until([&] { return app().questions.phone && app().questions.phone->link; }))
        << app().status_text;
    EXPECT_EQ(app().status_text,
              "Scan the pairing code with Tovrel on your iPhone. The approvals move to this Mac when you confirm it "
              "here.");
    EXPECT_TRUE(h_->find("Device link QR code"));
    EXPECT_TRUE(h_->find("Cancel"));
  }

  // A failed read and a vault without a questions team both give nullopt. The membership is moved
  // out, so the caller uses it without holding the slot's mutex.
  std::optional<RelayMembership> questions_team() {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    auto m = relay::membership::questions_membership(*slot->vault);
    if (!m || !*m) return std::nullopt;
    return std::move(**m);
  }

  // Members are destroyed in reverse order, so the directory that holds the relay's data outlives
  // the relay and the harness below it.
  testing::TempDir dir_;
  std::optional<server::RunningRelay> relay_;
  std::optional<testing::DesktopHarness> h_;
  std::shared_ptr<node::testing::ScriptedTailscale> tailscale_ = std::make_shared<node::testing::ScriptedTailscale>();
  std::shared_ptr<node::Node> node_;
  const std::uint16_t tailnet_port_ = tovrel::testing::free_port();
  RelayMembership old_team_;
};

TEST_F(ApprovalMoves, TheApprovalsMoveOntoThisMacsNodeOnceThePhoneJoinedItsNewTeam) {
  ASSERT_NO_FATAL_FAILURE(start_move());
  const std::string node_origin = *node_->pairing_origin();
  // A reference into the app's state, read for the last time before the sheet is closed with Done.
  const auto& pairing = *app().questions.phone;
  EXPECT_NE(pairing.team_id, old_team_.team_id) << "the phone pairs into the node's new team";
  const std::string link(pairing.channel->link(pairing.link->link).view());
  // The link must lead to the node. A link to the relay's origin would pair the phone with the
  // wrong server.
  ASSERT_TRUE(link.starts_with(node_origin)) << link;

  tovrel::testing::ChildProcess phone("/usr/bin/python3", {std::string(TOVREL_PHONE_DIR) + "/handoff_phone.py"});
  // One JSON command per line goes out and one JSON line comes back. A lambda that returns a value
  // cannot use ASSERT, so a missing reply gives a null JSON value and the caller's own check fails
  // with the phone's error output.
  const auto ask = [&](const json::Json& command) {
    EXPECT_TRUE(phone.write(command.dump() + "\n"));
    auto line = phone.read_line();
    EXPECT_TRUE(line) << phone.error_output();
    return line ? json::Json::parse(*line) : json::Json();
  };
  // The tailnet reaches the node through the Tailscale Serve forward the node asked for.
  const auto forward = tailscale_->forward(tailnet_port_);
  ASSERT_TRUE(forward);
  const auto joined = ask({{"link", link}, {"via", *forward}});
  ASSERT_EQ(joined["status"], 200) << joined.dump() << phone.error_output();

  // The Confirm button appears after the app has noticed the join, so frames have to run first.
  ASSERT_TRUE(frames_until([&] { return h_->find("Confirm\u2026") != nullptr; })) << app().status_text;
  ASSERT_TRUE(h_->press("Confirm\u2026"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog());
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  // Confirming is not the end of the move: the phone's hand-over and the switch of the vault's
  // questions follow over more frames.
  ASSERT_TRUE(frames_until([&] { return app().questions.moved.has_value(); })) << app().status_text;
  EXPECT_EQ(app().status_text,
            "Approvals now go through this Mac on your tailnet. The old devices left the Tovrel relay.");
  EXPECT_TRUE(h_->find("Done"));

  // The vault's questions now go through the node's team, pinned to its certificate.
  const auto team = questions_team();
  ASSERT_TRUE(team);
  EXPECT_EQ(team->team_id, pairing.team_id);
  EXPECT_EQ(team->relay_url, node_origin);
  EXPECT_EQ(team->pin, node_->status(app().session().slot()).tailnet.pin);

  // The phone reads what reached it through the node and opens it with its own keys.
  const auto key = ask({{"sign_key", true}});
  // Zero stands for "not found" and is ruled out after the loop.
  std::uint64_t phone_number = 0;
  {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    const auto devices = slot->vault->trusted_devices();
    ASSERT_TRUE(devices);
    for (const auto& d : *devices) {
      // relay_devices maps a team ID to the device's number in that team. at() throws if the phone
      // has no number in the new team, which also fails the test.
      if (d.name == "Ada's iPhone") phone_number = d.relay_devices.at(team->team_id);
    }
  }
  ASSERT_NE(phone_number, 0u);
  // The Mac's membership supplies the team, address and pin. With the device number and private
  // key replaced by the phone's, the client below asks the node as the phone.
  RelayMembership as_phone = team->clone();
  as_phone.device_id = static_cast<std::int64_t>(phone_number);
  as_phone.key_pkcs8 = SecretBytes(*codec::base64url_decode_strict(key["pkcs8"].get<std::string>()));
  auto member = sync::relay::member::Member::from_membership(as_phone);
  ASSERT_TRUE(member);
  const questions::client::QuestionsClient client(*member);
  auto listed = client.list(0, 0s);
  ASSERT_TRUE(listed) << listed.error().debug();
  // Exactly one message may wait for the phone, the hand-over opened next.
  ASSERT_EQ(listed->questions.size(), 1u);
  const auto& q = listed->questions[0];
  const auto opened = ask({{"sealed", {{"key_id", q.key_id}, {"nonce", q.nonce}, {"ciphertext", q.ciphertext}}}});
  ASSERT_TRUE(opened.contains("handoff")) << opened.dump();
  EXPECT_EQ(opened["handoff"]["team_id"], team->team_id);

  // The vault forgets the old team, and the old team on the relay keeps no device but this
  // Mac's own, which the relay keeps as a team's last device.
  {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    auto old = slot->vault->relay_membership(old_team_.team_id);
    // Two layers are checked: the read itself worked, and it found no membership.
    ASSERT_TRUE(old);
    EXPECT_FALSE(*old);
  }
  // The vault no longer has these keys, but the fixture's copy still signs in, because this Mac is
  // the one device left in the old team.
  auto old_member = sync::relay::member::Member::from_membership(old_team_);
  ASSERT_TRUE(old_member);
  const auto left = (*old_member)->call_until("GET", "/v1/devices", std::nullopt, 0s, nullptr);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u) << left->dump();
  EXPECT_EQ((*left)[0]["id"], old_team_.device_id);

  ASSERT_TRUE(h_->press("Done"));
  h_->ui_frames(2);
  EXPECT_FALSE(app().devices_memory().sheet);
  EXPECT_FALSE(h_->find("Move Approvals to This Mac\u2026")) << "nothing is left to move";
  // The phone's input is closed before wait(), so the process sees the end of its commands and can
  // exit.
  phone.close_input();
  EXPECT_EQ(phone.wait(), 0) << phone.error_output();
}

TEST_F(ApprovalMoves, CancellingTheMoveLeavesTheOldTeamInUse) {
  ASSERT_NO_FATAL_FAILURE(start_move());
  // Checked before the cancel, so that the same check afterwards shows a change and not a move
  // that never began.
  ASSERT_TRUE(app().questions.mover->pending());
  ASSERT_TRUE(h_->press("Cancel"));
  h_->ui_frames(2);
  EXPECT_FALSE(app().devices_memory().sheet);
  EXPECT_FALSE(app().questions.node_move);
  EXPECT_FALSE(app().questions.mover->pending()) << "the node forgets the move";
  const auto team = questions_team();
  ASSERT_TRUE(team);
  EXPECT_EQ(team->team_id, old_team_.team_id);
  auto member = sync::relay::member::Member::from_membership(*team);
  ASSERT_TRUE(member);
  // A stored membership alone would not prove much, so a live request shows that the relay still
  // accepts this device.
  EXPECT_TRUE((*member)->call_until("GET", "/v1/devices", std::nullopt, 0s, nullptr)) << "the old team still works";
  EXPECT_TRUE(h_->find("Move Approvals to This Mac\u2026")) << "the move can start again";
}

TEST_F(ApprovalMoves, AVaultWithoutApprovalsOnARelayHasNothingToMove) {
  {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    // Undoes the questions team that SetUp made. The block releases the slot's mutex before the
    // app is called.
    ASSERT_TRUE(relay::membership::disable_questions(*slot->vault));
  }
  // Called directly, without the page. The refusal is written to the status text at once, so no
  // frames are needed, and no owner check may open for it.
  app().questions_move_to_node();
  EXPECT_EQ(app().status_text,
            "Turn on \u201cReachable on your tailnet\u201d first. The approvals of this vault then move to this Mac.");
  EXPECT_FALSE(app().owner_dialog());
}

}  // namespace
}  // namespace tovrel::desktop
