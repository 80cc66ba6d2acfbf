// The window tests of approvals through a relay and through this computer's node: the real app on
// a temporary HOME with its listed vault "Personal" unlocked, a relay of the test's own on a
// real loopback port (the phone is another process), the independent Python phone of the
// end-to-end tests, and the app's node on the in-process relay with a scripted Tailscale.
// A test file that includes this defines TOVREL_PHONE_DIR (the folder of the Python phones).
// GUI thread only, as the harness.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "companion/membership.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/settings/place.hpp"
#include "questions/client.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_node.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::testing {

using vault::trusted_device::RelayMembership;

// Settings › Devices, opened as the owner does: Ctrl-, and the section's row.
inline void open_devices(DesktopHarness& h) {
  h.ui_frames(2);
  h.events().tap(desktop::ui::kit::Key::Comma, desktop::ui::kit::ctrl_mod);
  h.ui_frame();
  const desktop::ui::kit::AccessNode* row = nullptr;
  for (const auto& n : desktop::ui::kit::access_list()) {
    if (n.label == "Devices" || n.label.starts_with("Devices, ")) row = &n;
  }
  ASSERT_TRUE(row);
  desktop::ui::kit::press(row->id);
  h.ui_frames(2);
  ASSERT_EQ(h.app().ui_state().settings.section, desktop::ui::settings::SettingsSection::Devices);
}

// The open vault's questions membership, if it has one.
inline std::optional<RelayMembership> questions_team(desktop::DesktopApp& app) {
  auto slot = app.session().slot();
  std::lock_guard lock(slot->mutex);
  auto m = relay::membership::questions_membership(*slot->vault);
  if (!m || !*m) return std::nullopt;
  return std::move(**m);
}

// The owner's phone: the independent Python client that joins a questions team by its link
// and opens the sealed hand-over (tests/e2e/phone/handoff_phone.py says its commands).
class HandoffPhone {
 public:
  HandoffPhone() : process_("/usr/bin/python3", {std::string(TOVREL_PHONE_DIR) + "/handoff_phone.py"}) {}

  // One command and its answer; null when the phone gave none.
  json::Json ask(const json::Json& command) {
    EXPECT_TRUE(process_.write(command.dump() + "\n"));
    auto line = process_.read_line();
    EXPECT_TRUE(line) << process_.error_output();
    return line ? json::Json::parse(*line) : json::Json();
  }
  // The phone's seat in `team` as the vault recorded it for the trusted device "Ada's
  // iPhone", with the phone's own key: what the phone signs in with.
  std::optional<RelayMembership> seat(desktop::DesktopApp& app, const RelayMembership& team) {
    std::uint64_t number = 0;
    {
      auto slot = app.session().slot();
      std::lock_guard lock(slot->mutex);
      const auto devices = slot->vault->trusted_devices();
      if (!devices) return std::nullopt;
      for (const auto& d : *devices) {
        if (d.name == "Ada's iPhone" && d.relay_devices.contains(team.team_id)) number = d.relay_devices.at(team.team_id);
      }
    }
    if (number == 0) return std::nullopt;
    const auto key = ask({{"sign_key", true}});
    auto der = codec::base64url_decode_strict(key.value("pkcs8", std::string()));
    if (!der) return std::nullopt;
    RelayMembership as_phone = team.clone();
    as_phone.device_id = static_cast<std::int64_t>(number);
    as_phone.key_pkcs8 = SecretBytes(std::move(*der));
    return as_phone;
  }
  // The one hand-over that waits on the relay for the seat of `client`, as the phone opens it;
  // null (and a failure) unless the relay lists exactly one.
  json::Json open_handoff(const questions::client::QuestionsClient& client) {
    auto listed = client.list(0, std::chrono::seconds(0));
    if (!listed) {
      ADD_FAILURE() << listed.error().debug();
      return {};
    }
    if (listed->questions.size() != 1) {
      ADD_FAILURE() << "the relay lists " << listed->questions.size() << " hand-overs";
      return {};
    }
    const auto& q = listed->questions[0];
    return ask({{"sealed", {{"key_id", q.key_id}, {"nonce", q.nonce}, {"ciphertext", q.ciphertext}}}});
  }
  // Ends the phone's input; its exit status, and what it wrote on standard error.
  int finish() {
    process_.close_input();
    return process_.wait();
  }
  std::string error_output() { return process_.error_output(); }

 private:
  ChildProcess process_;
};

// The app with its vault "Personal" unlocked and a relay on a real loopback port.
// `adjust_relay` changes the relay's settings before it starts.
class DesktopApprovals : public ::testing::Test {
 protected:
  virtual void adjust_relay(tovrel_relay::config::RelayConfig&) {}
  // Changes what the app is given before it starts.
  virtual void adjust_deps(desktop::DesktopDeps&) {}

  void SetUp() override {
    relay_.emplace(OnRealPort{}, dir_.path() / "relay", nullptr,
                   [this](tovrel_relay::config::RelayConfig& c) { adjust_relay(c); });
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    origin_ = relay_->origin();
    auto deps = listed_deps();
    adjust_deps(deps);
    h_.emplace(std::move(deps));
    // The relay's links expire by the real clock.
    h_->clocks().set_unix_seconds(static_cast<std::uint64_t>(std::time(nullptr)));
    id_ = open_unlocked(*h_, h_->home() / "v.db", "Personal");
  }
  void TearDown() override {
    if (h_ && h_->app().node_host) h_->app().node_host->stop();
    h_.reset();
    relay_.reset();
  }

  desktop::DesktopApp& app() { return h_->app(); }

  // Whole frames of the window, with the sync poll, until `done` holds; the relay and the
  // node answer on the tasks' threads. Each frame moves the app's clock on by `tick_`.
  template <class F>
  bool frames_until(F&& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      h_->ui_frame();
      app().poll_sync();
      if (done()) return true;
      if (tick_.count() > 0) h_->clocks().advance(tick_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir dir_;
  std::optional<LoopbackRelay> relay_;
  std::string origin_;
  std::optional<DesktopHarness> h_;
  std::string id_;
  std::chrono::milliseconds tick_{0};
};

}  // namespace tovrel::testing
