// The desktop app pairs with a served node as the owner does it: `tovrel serve` runs the
// node on the stand-in tailnet address, `tovrel pair --json` gives the link, and in the
// built app's window (a HOME of its own, under a virtual X server in the node's network
// namespace) a hand creates a vault, opens Settings > Vault, picks "Tovrel relay" in the
// vault's sync picker, chooses "Your own node", types the link and clicks "Turn on". The
// app's vault list and sync state then name the node and its pin, the node's relay holds
// the vault's team, the link's code does not work a second time, and after
// `tovrel serve --stop` and a new start the next sync round finds the vault's copy as it
// left it.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "tests/e2e/node_fixture.hpp"
#include "tests/support/accessibility_session.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace tovrel::testing::node_e2e;
using tovrel::testing::eventually;
using tovrel::testing::XvfbWindow;

// Where the 1180 by 800 window lays out what the hand clicks on the page: the open vault's
// sync picker in Settings > Vault and its "Tovrel relay" row, and the synced vault's "Sync
// now". The setup sheet's "Your own node", "Pairing link" field and "Turn on" are clicked
// where the window's accessibility list places them: the sheet keeps its buttons where it
// settled, and grows above them when the node's part shows.
constexpr int kPickerX = 1001, kPickerY = 439;
constexpr int kRelayRowX = 1000, kRelayRowY = 488;
constexpr int kSyncNowX = 616, kSyncNowY = 482;

// A click that changes the settled screen; when it changes nothing, the screen is kept as
// "tovrel-pair-{step}.png" in the temporary folder.
void click(const XvfbWindow& w, int x, int y, const std::string& step) {
  std::vector<unsigned char> before, after;
  ASSERT_TRUE(w.settled(before));
  ASSERT_EQ(XvfbWindow::click(x, y), 0);
  if (w.settled(after, &before)) return;
  const auto kept = fs::temp_directory_path() / ("tovrel-pair-" + step + ".png");
  w.write_png(before, kept);
  FAIL() << "the click on " << step << " changed nothing; the screen is in " << kept;
}

// The app's file `name` in its data directory as JSON; null while it is missing or partly written.
json app_file(const XvfbWindow& w, const fs::path& name) {
  return json::parse(read_file(w.data() / name), nullptr, false);
}

// What `pointer` names in `doc`; null when it names nothing.
json at(const json& doc, const std::string& pointer) {
  const json::json_pointer where(pointer);
  return doc.is_object() && doc.contains(where) ? doc.at(where) : json();
}

// The app's sync state `name` (the vault list's "state" of the vault).
json sync_state(const XvfbWindow& w, const std::string& name) {
  return app_file(w, fs::path("sync") / (name + ".json"));
}

std::string hex_of_pin(const std::string& pin) {
  auto bytes = tovrel::codec::base64url_decode(pin);
  if (!bytes) return {};
  return tovrel::codec::hex_encode(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
}

class NodePairWindow : public NodeServe {};

TEST_F(NodePairWindow, TheAppPairedByTheLinkSyncsThroughTheNodeWhichRefusesTheLinkASecondTime) {
  if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is missing";
  if (!tovrel::testing::SecretSession::available()) GTEST_SKIP() << "no D-Bus session can start here";
  if (!tovrel::testing::AccessibilityBus::available()) GTEST_SKIP() << "at-spi2-core or python3-pyatspi is not installed";
  // The session the window's accessibility list is read on.
  tovrel::testing::SecretSession session;
  tovrel::testing::AccessibilityBus access;
  ASSERT_TRUE(access.ready()) << "the accessibility bus did not start";
  auto up = tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_)});
  ASSERT_EQ(up.exit_status, 0) << up.err;
  std::optional<ServeProcess> serve(std::in_place, data_);
  auto state = started(*serve);
  ASSERT_TRUE(state);
  const std::string origin = (*state)["origin"];
  const std::string pin = (*state)["pin"];
  auto pair = tovrel({"pair", "--minutes", "2", "--json"});
  ASSERT_EQ(pair.exit_status, 0) << pair.err;
  const std::string link = json::parse(pair.out)["link"];
  ASSERT_TRUE(link.starts_with(origin + "/pair#tovrel_tcd_")) << link;

  XvfbWindow app;
  ASSERT_NO_FATAL_FAILURE(app.start(kTovrel));
  ASSERT_NO_FATAL_FAILURE(app.create_vault());
  std::vector<unsigned char> list, settings;
  ASSERT_TRUE(app.settled(list));
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
  ASSERT_TRUE(app.settled(settings, &list)) << "Ctrl+, changed nothing";
  ASSERT_NO_FATAL_FAILURE(click(app, kPickerX, kPickerY, "picker"));
  ASSERT_NO_FATAL_FAILURE(click(app, kRelayRowX, kRelayRowY, "relay-row"));
  // New relay copy, Join from another computer, Your own node.
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_segment(access, "New relay copy", 2, 3));
  ASSERT_EQ(tovrel::testing::wait_for_texts(access, {"Pairing link"}), "");
  // The link's field is concealed; a screen reader names it by its placeholder.
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(access, "https://", 30s, "password text"));
  // Typed from standard input, so the link's one-use code is in no program's arguments.
  ASSERT_EQ(tovrel::testing::run_process("/usr/bin/xdotool", {"type", "--delay", "8", "--file", "-"}, link).exit_status, 0);
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(access, "Turn on", 30s, "push button"));

  // The vault list trusts that node alone, and the first round put the vault's head there.
  std::string state_name;
  json relay;
  ASSERT_TRUE(eventually(
      [&] {
        const json vaults = app_file(app, "vaults.json");
        relay = at(vaults, "/vaults/0/sync/relay");
        if (!relay.is_object() || !at(vaults, "/vaults/0/sync/state").is_string()) return false;
        state_name = at(vaults, "/vaults/0/sync/state");
        return true;
      },
      30s))
      << "relay sync did not turn on: " << (app.keep_screen("pair-turned-on"), "the screen is in tovrel-pair-turned-on.png");
  EXPECT_EQ(relay["url"], origin);
  EXPECT_EQ(relay["pin"], hex_of_pin(pin));
  json synced;
  ASSERT_TRUE(eventually(
      [&] {
        synced = sync_state(app, state_name);
        return at(synced, "/last_remote_version").is_number() && synced["last_remote_version"] >= 1;
      },
      30s))
      << "no round reached the node: " << synced.dump();
  EXPECT_EQ(synced["relay_url"], origin);
  EXPECT_EQ(synced["team_id"], relay["team_id"]);
  const json head = synced["last_head_sha256"];
  ASSERT_TRUE(head.is_string());
  const auto teams_of = [&] {
    auto status = tovrel({"status", "--json"});
    return at(json::parse(status.out, nullptr, false), "/teams");
  };
  auto teams = teams_of();
  ASSERT_EQ(teams.size(), 1u) << teams.dump();
  EXPECT_EQ(teams[0]["id"], relay["team_id"]);
  EXPECT_EQ(teams[0]["name"], "Work");

  // The link's code made that team; another device that brings it is refused.
  const std::string code = link.substr(link.find('#') + 1, link.find('&') - link.find('#') - 1);
  const auto key = *tovrel::crypto::P256Key::generate();
  const std::string body = json{{"code", code},
                                {"team", "Again"},
                                {"owner", "owner"},
                                {"device_name", "another computer"},
                                {"public_key", tovrel::codec::base64url_encode(key.public_key())}}
                               .dump();
  auto again = get("/v1/teams");
  again.method = tovrel::http::HttpMethod::Post;
  again.body.emplace(tovrel::http::BodyKind::Json, tovrel::SecretBytes(std::string_view(body)));
  auto refused = over_tls(pin, port_, std::move(again));
  ASSERT_TRUE(refused);
  EXPECT_EQ(at(json::parse(refused->body.view(), nullptr, false), "/error/code"), "invite_invalid")
      << refused->status << " " << refused->body.view();
  EXPECT_EQ(teams_of().size(), 1u);

  // The node stops and starts again; the next round finds the copy at the head it left.
  auto stop = tovrel({"serve", "--stop"});
  ASSERT_EQ(stop.err, "tovrel: the node stopped.\n");
  EXPECT_EQ(serve->wait(), 0) << serve->errors();
  serve.emplace(data_);
  ASSERT_TRUE(started(*serve));
  teams = teams_of();
  ASSERT_EQ(teams.size(), 1u) << teams.dump();
  EXPECT_EQ(teams[0]["id"], relay["team_id"]);
  const json last_round = at(sync_state(app, state_name), "/last_sync_at");
  ASSERT_TRUE(last_round.is_number()) << sync_state(app, state_name).dump();
  const auto last = last_round.get<std::int64_t>();
  // The round's time is in whole seconds: the click comes in a later second than the last round.
  ASSERT_TRUE(eventually([&] { return std::time(nullptr) > last; }, 5s));
  ASSERT_EQ(XvfbWindow::click(kSyncNowX, kSyncNowY), 0);
  ASSERT_TRUE(eventually(
      [&] {
        synced = sync_state(app, state_name);
        const json round = at(synced, "/last_sync_at");
        return round.is_number() && round.get<std::int64_t>() > last;
      },
      30s))
      << "no round after the node's new start: " << synced.dump()
      << (app.keep_screen("pair-restarted"), "; the screen is in tovrel-pair-restarted.png");
  EXPECT_EQ(synced["last_head_sha256"], head);
  EXPECT_EQ(synced["last_remote_version"], 1);

  app.close_window();
  ASSERT_EQ(tovrel({"serve", "--stop"}).err, "tovrel: the node stopped.\n");
  EXPECT_EQ(serve->wait(), 0) << serve->errors();
}

}  // namespace
