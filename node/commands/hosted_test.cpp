#include "node/commands/hosted.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "node/tunnel_link/registration.hpp"

namespace tovrel_relay::node::hosted {
namespace {

CliResult<tovrel_relay::config::RelayConfig> checked(std::string_view file) {
  auto settings = HostedSettings::parse(file, "/srv/relay.json");
  if (!settings) return std::unexpected(settings.error());
  auto config = relay_config("/srv/relay", *settings);
  if (!config) return std::unexpected(NodeCliError::usage(config.error().message));
  if (auto ok = config->check_listeners(); !ok) return std::unexpected(NodeCliError::usage(ok.error().message));
  if (auto ok = config->check_mode(); !ok) return std::unexpected(NodeCliError::usage(ok.error().message));
  return std::move(*config);
}

TEST(HostedSettings, AFileWithThePublicUrlAloneRunsInConnectModeWithTheAccountRoutes) {
  auto config = checked(R"({"public_url": "https://connect.example.com/"})");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->public_url, "https://connect.example.com");
  // The zone this build's Macs register in, so that their names are the service's.
  EXPECT_EQ(config->connect.node_zone, tovrel::node::tunnel::default_zone());
  EXPECT_TRUE(config->connect.connect_mode);
  EXPECT_TRUE(config->connect.account_routes);
  EXPECT_TRUE(config->master_key.empty());
  EXPECT_FALSE(config->push);
  EXPECT_FALSE(config->public_listener || config->tailnet_listener);
  EXPECT_TRUE(config->operator_socket);
  EXPECT_EQ(config->listen.text(), "127.0.0.1:8445");
  EXPECT_EQ(config->accounts_per_day, 1000u);
  EXPECT_EQ(config->accounts_max, 100000u);
  EXPECT_EQ(config->connect_per_day, 1000u);
  EXPECT_EQ(config->connect_teams_max, 100000u);
  EXPECT_EQ(config->connect_sync_bytes, 0u);
  EXPECT_FALSE(config->connect.tunnel);
}

TEST(HostedSettings, EveryMemberIsReadIntoTheRelaySettings) {
  auto config = checked(R"({"public_url": "https://connect.example.com", "listen": "[::1]:9000", "tunnel": true,
    "tunnel_ingress": "0.0.0.0:443", "tunnel_acme": "0.0.0.0:80", "node_zone": "node.example.com",
    "accounts_per_day": 5, "accounts_max": 50, "connect_per_day": 2, "connect_teams_max": 9,
    "connect_sync_bytes": 1048576,
    "tunnel_limits": {"ping_interval_seconds": 20, "nodes_per_account": 3, "stream_window": 65536, "public_share": 40}})");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->listen.text(), "[::1]:9000");
  EXPECT_TRUE(config->connect.tunnel);
  EXPECT_EQ(config->connect.tunnel_ingress->text(), "0.0.0.0:443");
  EXPECT_EQ(config->connect.tunnel_acme->text(), "0.0.0.0:80");
  EXPECT_EQ(config->connect.node_zone, "node.example.com");
  EXPECT_EQ(config->accounts_per_day, 5u);
  EXPECT_EQ(config->accounts_max, 50u);
  EXPECT_EQ(config->connect_per_day, 2u);
  EXPECT_EQ(config->connect_teams_max, 9u);
  EXPECT_EQ(config->connect_sync_bytes, 1048576u);
  EXPECT_EQ(config->connect.tunnel_settings.ping_interval, std::chrono::seconds(20));
  EXPECT_EQ(config->connect.tunnel_settings.nodes_per_account, 3u);
  EXPECT_EQ(config->connect.tunnel_settings.stream_window, 65536u);
  EXPECT_EQ(config->connect.tunnel_settings.public_share, 40u);
  EXPECT_EQ(config->connect.tunnel_settings.link_idle, std::chrono::seconds(90));  // the default stays
}

// Each bad file is refused with a sentence that says what is wrong, before anything listens.
TEST(HostedSettings, BadFilesAreRefusedWithTheirReason) {
  const struct {
    const char* file;
    const char* said;
  } cases[] = {
      {R"({})", "public_url is missing"},
      {R"({"public_url": "connect.example.com"})", "The public URL starts with https://"},
      {R"({"public_url": "https://connect.example.com/path"})", "The public URL is an origin"},
      {R"({"public_url": "https://c.example.com", "colour": 1})", "unknown field `colour`"},
      {R"({"public_url": "https://c.example.com", "listen": "0.0.0.0:8445"})",
       "A relay without the edge listens on loopback addresses only."},
      {R"({"public_url": "https://c.example.com", "listen": "localhost:8445"})", "expected an address"},
      {R"({"public_url": "https://c.example.com", "listen": "127.0.0.1:65536"})", "expected an address"},
      {R"({"public_url": "https://c.example.com", "tunnel_ingress": "0.0.0.0:443"})", "need \"tunnel\": true"},
      {R"({"public_url": "https://c.example.com", "public_origins": ["https://other.example.com"]})",
       "Further public origins need the public listener."},
      {R"({"public_url": "https://c.example.com", "tunnel_limits": {"ping_interval_seconds": 0}})",
       "expected seconds from 1 to 86400"},
      {R"({"public_url": "https://c.example.com", "tunnel_limits": {"public_share": 95}})", "at most 90"},
      {R"({"public_url": "https://c.example.com", "tunnel_limits": {"pings": 1}})", "unknown field `pings`"},
      {R"({"public_url": "https://c.example.com", "public_url": "https://d.example.com"})", "/srv/relay.json"},
  };
  for (const auto& c : cases) {
    auto config = checked(c.file);
    ASSERT_FALSE(config) << c.file;
    EXPECT_NE(config.error().message.find(c.said), std::string::npos) << c.file << ": " << config.error().message;
    EXPECT_EQ(config.error().exit_code, 2) << c.file;
  }
}

TEST(HostedSettings, SocketAddressesAreReadInTheirUsualForms) {
  EXPECT_EQ(socket_address("127.0.0.1:8445")->text(), "127.0.0.1:8445");
  EXPECT_EQ(socket_address("[::1]:0")->text(), "[::1]:0");
  for (const char* bad : {"::1:80", "[127.0.0.1]:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:080", "host:80", "[::1]80"}) {
    EXPECT_FALSE(socket_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovrel_relay::node::hosted

namespace tovrel_relay::node::hosted {
namespace {

TEST(HostedEdgeSecret, OnlyAPrivateFileOfSixtyFourHexCharactersIsTakenAndItOpensOtherListeners) {
  const auto dir = std::filesystem::temp_directory_path() / ("hosted-edge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, std::string_view text, std::filesystem::perms mode) {
    const auto path = dir / name;
    std::ofstream(path) << text;
    std::filesystem::permissions(path, mode);
    return path;
  };
  const std::string good(64, 'a');
  const auto secret = write("good", good + "\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto read = read_edge_secret(secret);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), 64u);

  const auto open = write("open", good, std::filesystem::perms(0644));
  EXPECT_NE(read_edge_secret(open).error().message.find("other users can read it"), std::string::npos);
  const auto short_one = write("short", "abc", std::filesystem::perms(0600));
  EXPECT_NE(read_edge_secret(short_one).error().message.find("not 64 lower-case hex characters"), std::string::npos);
  std::filesystem::create_symlink(secret, dir / "link");
  EXPECT_NE(read_edge_secret(dir / "link").error().message.find("not a plain file"), std::string::npos);

  auto settings = HostedSettings::parse(R"({"public_url": "https://c.example.com", "listen": "0.0.0.0:8445"})", "/r.json");
  ASSERT_TRUE(settings);
  auto config = relay_config("/srv/relay", *settings, std::move(*read));
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->check_listeners());
  EXPECT_TRUE(config->check_mode());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovrel_relay::node::hosted
