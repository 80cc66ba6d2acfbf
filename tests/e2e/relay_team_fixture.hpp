// What the team client's end-to-end tests share: a relay in-process on a free loopback port
// with one team "Platform" whose owner "ada" has the device "laptop", and the team command
// line's settings folder under a temporary XDG_CONFIG_HOME.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "relay/cli_team/settings.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/device/keys.hpp"
#include "relay/directory/directory.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/serving/relay.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::testing {

using tovrel::testing::free_port;

// A relay data directory in a temporary folder, served on a free loopback port.
class LoopbackRelayTest : public ::testing::Test {
 protected:
  config::RelayConfig settings() const {
    config::RelayConfig config;
    config.data_dir = dir_.path() / "relay";
    config.backups_dir = dir_.path() / "backups";
    config.public_url = origin_;
    config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = tovrel::io::SocketAddr::loopback_v4(port_);
    return config;
  }

  tovrel::testing::TempDir dir_;
  // Held for the whole test: the relay listens on it, and no other test's draw takes it
  // while the relay's stores are made.
  tovrel::testing::HeldPort held_ = tovrel::testing::held_free_port();
  std::uint16_t port_ = held_.port;
  std::string origin_ = "http://127.0.0.1:" + std::to_string(port_);
};

class TeamRelayTest : public LoopbackRelayTest {
 protected:

  // The relay's stores with the team made from a code, as its operator would; the relay
  // itself is not started.
  void SetUp() override {
    const auto config = settings();
    auto team = tovrel_relay::server::testing::new_relay_with_team(config, owner_key_.public_key());
    ASSERT_TRUE(team) << team.error().message;
    team_ = team->id;
  }

  // The owner's device as the settings of a member command name it.
  settings::Settings device_settings() const {
    settings::Settings s;
    s.team = team_;
    s.relay_url = origin_;
    s.device_id = 1;
    return s;
  }

  tovrel::testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  tovrel::testing::ScopedEnv no_token_{"TOVREL_TEAM_TOKEN", std::nullopt};
  // Device keys in files of the test's folder, never in a keyring of the session.
  tovrel::testing::ScopedEnv file_store_{"TOVREL_TEAM_KEY_STORE", "file"};
  device::DeviceKey owner_key_ = *device::DeviceKey::generate();
  ids::TeamId team_;
};

}  // namespace tovrel_relay::cli::testing
