#include "node/embedded/embedded.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <functional>

#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::embedded {
namespace {

using tovrel::node::backend::NodeConfig;
using tovrel::node::backend::NodeTailnet;

NodeConfig settings(const std::filesystem::path& dir, std::string_view key = std::string(64, 'a')) {
  NodeConfig config;
  config.dir = dir;
  config.key = tovrel::SecretText(key);
  config.origin = "https://100.64.0.7:8444";
  return config;
}

TEST(EmbeddedRelay, InitialisesAnEmptyDirectoryThenOpensTheSameRelayAgain) {
  tovrel::testing::TempDir dir;
  const EmbeddedRelay backend;
  auto node = backend.start(settings(dir.path()));
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_TRUE((*node)->node_addr().is_loopback());
  EXPECT_NE((*node)->node_addr().port(), 0);
  EXPECT_FALSE((*node)->tailnet_addr());
  EXPECT_FALSE((*node)->public_addr());
  for (const char* team : {"", "not a team", "t_aaaaaaaaaa"}) EXPECT_FALSE((*node)->has_team(team)) << team;
  (*node)->stop();
  EXPECT_TRUE(std::filesystem::exists(dir / "relay.db"));
  auto again = backend.start(settings(dir.path()));
  ASSERT_TRUE(again) << again.error().message;
  (*again)->stop();
}

TEST(EmbeddedRelay, RefusesSettingsTheRelayCannotRunWith) {
  struct Case {
    const char* name;
    std::function<void(NodeConfig&, std::optional<NodeTailnet>&)> change;
    std::string message;  // empty: it starts
  };
  const Case cases[] = {
      {"15-byte key", [](NodeConfig& c, auto&) { c.key = tovrel::SecretText(std::string(15, 'k')); },
       "The master key must have at least 16 bytes."},
      {"16-byte key", [](NodeConfig& c, auto&) { c.key = tovrel::SecretText(std::string(16, 'k')); }, ""},
      {"repeated origins collapse",
       [](NodeConfig& c, auto&) {
         c.origins = {"https://100.64.0.7:8444", "https://100.64.0.7:8444/"};
       },
       ""},
      {"a second origin without the public listener",
       [](NodeConfig& c, auto&) { c.origins = {"https://node.example.com"}; },
       "Further public origins need the public listener."},
      {"a tailnet listener off loopback",
       [](NodeConfig&, std::optional<NodeTailnet>& t) {
         t = NodeTailnet{"https://100.64.0.7:8444", std::nullopt, tovrel::io::SocketAddr{}, false};
         t->listen.storage.ss_family = AF_INET;
         t->listen.length = sizeof(sockaddr_in);
       },
       "The tailnet listener must be on a loopback address: only the TLS front forwards to it."},
  };
  for (const auto& c : cases) {
    tovrel::testing::TempDir dir;
    auto config = settings(dir.path());
    std::optional<NodeTailnet> tailnet;
    c.change(config, tailnet);
    auto node = EmbeddedRelay().start_on_tailnet(std::move(config), tailnet);
    if (c.message.empty()) {
      ASSERT_TRUE(node) << c.name << ": " << node.error().message;
      (*node)->stop();
    } else {
      ASSERT_FALSE(node) << c.name;
      EXPECT_EQ(node.error().message, c.message) << c.name;
    }
  }
}

TEST(EmbeddedRelay, StartsOnTheTailnetWithALoopbackListener) {
  tovrel::testing::TempDir dir;
  auto node = EmbeddedRelay().start_on_tailnet(
      settings(dir.path()),
      NodeTailnet{"https://100.64.0.7:8444", std::nullopt, tovrel::io::SocketAddr::loopback_v4(0), true});
  ASSERT_TRUE(node) << node.error().message;
  ASSERT_TRUE((*node)->tailnet_addr());
  EXPECT_TRUE((*node)->tailnet_addr()->is_loopback());
  EXPECT_NE((*node)->tailnet_addr()->port(), 0);
  (*node)->stop();
}

}  // namespace
}  // namespace tovrel_relay::embedded
