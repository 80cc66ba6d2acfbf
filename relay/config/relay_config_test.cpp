/*
 * Checks how relay settings are accepted, normalised and refused, using literal inputs and
 * expected results. Most cases start from one valid set of node inputs, change what they are about
 * and pass the result to RelayConfig::embedded, so a refusal can be put down to that change. Error
 * messages are compared word for word, which makes their wording part of what is tested. The later
 * tests cover further public origins, the connect mode check and the two forms of push setting, a
 * gateway and a worker, without needing a running relay.
 */
#include "relay/config/relay_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace tovrel_relay::config {
namespace {

using tovrel::io::SocketAddr;

// Builds an IPv6 socket address in place: the family, port and address are written through a
// sockaddr_in6 view of the storage, and length must be set to that structure's size to match. The
// port goes through htons because socket addresses hold it in network byte order.
SocketAddr v6(const char* text, std::uint16_t port) {
  SocketAddr addr;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  ::inet_pton(AF_INET6, text, &in6->sin6_addr);
  addr.length = sizeof(sockaddr_in6);
  return addr;
}

// The valid baseline that the tests vary. The master key is exactly 16 bytes, the shortest length
// accepted. The public URL ends in a slash while the node origin does not, so the tests also show
// that the slash is dropped and that the two then count as the same origin. No public listener is
// set, and cases that need one add it themselves.
EmbeddedInputs node_inputs() {
  EmbeddedInputs in;
  in.data_dir = "/data";
  in.master_key = tovrel::SecretText(std::string_view("sixteen bytes ok"));
  in.public_url = "https://100.64.0.7:8444/";
  in.node_origin = "https://100.64.0.7:8444";
  in.tailnet_listener = SocketAddr::loopback_v4(9000);
  in.team_routes = true;
  return in;
}

// Pins what embedded derives from the baseline. The trailing slash of the public URL is gone, the
// backup and team paths hang off the data directory, and the two equal origins appear once in each
// list. A team's database and its sync directory are siblings that share the team id as their
// stem. The closing check_mode call passes although a master key is set, since that key is refused
// only in connect mode.
TEST(RelayConfig, TheDesktopNodesRecord) {
  auto config = RelayConfig::embedded(node_inputs());
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->public_url, "https://100.64.0.7:8444");
  EXPECT_EQ(config->backups_dir, "/data/backups");
  EXPECT_EQ(config->sign_in_origins(), std::vector<std::string>{"https://100.64.0.7:8444"});
  EXPECT_EQ(config->public_origins(), std::vector<std::string>{"https://100.64.0.7:8444"});
  EXPECT_EQ(config->team_path(*ids::TeamId::parse("t_abcdefgh23")), "/data/teams/t_abcdefgh23.db");
  EXPECT_EQ(config->sync_dir(*ids::TeamId::parse("t_abcdefgh23")), "/data/teams/t_abcdefgh23.sync");
  EXPECT_EQ(config->mcp_authorization, "your computer");
  EXPECT_TRUE(config->check_mode());
}

// Each case breaks the valid baseline in one way and names the message it must produce.
TEST(RelayConfig, RefusesImpossibleCombinations) {
  struct Case {
    const char* name;
    std::function<void(EmbeddedInputs&)> change;
    const char* message;
  };
  // Some rules overlap, so the choice of change matters. Removing only the origin or only the
  // listener trips the pairing rule; to reach the team routes rule, both must go while team_routes
  // stays true. The short key is 15 bytes, one under the limit. The mapped address shows that an
  // IPv4 loopback written in IPv6 form does not count as loopback.
  const std::vector<Case> cases = {
      {"short key", [](EmbeddedInputs& in) { in.master_key = tovrel::SecretText(std::string_view("fifteen bytes..")); },
       "The master key must have at least 16 bytes."},
      {"origin alone", [](EmbeddedInputs& in) { in.tailnet_listener.reset(); },
       "A node origin and a tailnet listener go together."},
      {"listener alone", [](EmbeddedInputs& in) { in.node_origin.reset(); },
       "A node origin and a tailnet listener go together."},
      {"routes without origin", [](EmbeddedInputs& in) { in.node_origin.reset(); in.tailnet_listener.reset(); },
       "The team routes and push of a node need its node origin."},
      {"mapped loopback", [](EmbeddedInputs& in) { in.tailnet_listener = v6("::ffff:127.0.0.1", 9000); },
       "The tailnet listener must be on a loopback address: only the TLS front forwards to it."},
      {"bad url", [](EmbeddedInputs& in) { in.public_url = "ftp://relay"; },
       "The public URL starts with https:// (or http:// in tests)."},
      {"url with path", [](EmbeddedInputs& in) { in.public_url = "https://relay.example.com/x"; },
       "The public URL is an origin such as https://relay.example.com."},
      {"origin on 443", [](EmbeddedInputs& in) { in.node_origin = "https://100.64.0.7:443"; },
       "The node origin is https://<Tailscale IPv4>:<port>, such as https://100.64.0.7:8444."},
      {"plain gateway", [](EmbeddedInputs& in) { in.push_gateway = "http://push.example.com"; },
       "A push gateway is an origin such as https://push.example.com, with no path."},
  };
  // The trace names the failing case in the test output. Inputs are rebuilt on each pass because
  // embedded takes them by move, and so no change carries over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddedInputs in = node_inputs();
    c.change(in);
    auto config = RelayConfig::embedded(std::move(in));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().code, "invalid_request");
    EXPECT_EQ(config.error().message, c.message);
  }
}

// With a public listener set, the public URL joins the node origin among the sign-in origins, but
// only if it differs from it. The node origin comes first in the list. The inputs are assigned
// afresh before the second half because the first call moved them away.
TEST(RelayConfig, SignInOriginsListThePublicUrlOnce) {
  EmbeddedInputs in = node_inputs();
  in.public_listener = SocketAddr::loopback_v4(8443);
  auto same = RelayConfig::embedded(std::move(in));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->sign_in_origins(), std::vector<std::string>{"https://100.64.0.7:8444"});
  in = node_inputs();
  in.public_listener = SocketAddr::loopback_v4(8443);
  in.public_url = "https://relay.example.com";
  in.push_gateway = "https://push.example.com";
  auto other = RelayConfig::embedded(std::move(in));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->sign_in_origins(), (std::vector<std::string>{"https://100.64.0.7:8444", "https://relay.example.com"}));
  ASSERT_TRUE(other->push);
  EXPECT_EQ(other->push->gateways, std::vector<std::string>{"https://push.example.com"});
}

// Further origins that merely repeat the public URL, with or without a trailing slash, are
// dropped, so they are accepted even without a public listener. An origin that is really new needs
// that listener.
TEST(RelayConfig, FurtherPublicOriginsAndTheirHosts) {
  EmbeddedInputs in = node_inputs();
  in.public_url = "https://relay.example.com";
  auto base = RelayConfig::embedded(std::move(in));
  ASSERT_TRUE(base);
  auto only_self = RelayConfig::with_public_origins(std::move(*base), {"https://relay.example.com", "https://relay.example.com/"});
  ASSERT_TRUE(only_self);
  EXPECT_TRUE(only_self->public_origins_list.empty());
  auto refused = RelayConfig::with_public_origins(std::move(*only_self), {"https://other.example.com"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Further public origins need the public listener.");

  in = node_inputs();
  in.public_url = "https://relay.example.com";
  in.public_listener = SocketAddr::loopback_v4(8443);
  auto listening = RelayConfig::embedded(std::move(in));
  ASSERT_TRUE(listening);
  auto both = RelayConfig::with_public_origins(std::move(*listening), {"https://Other.example.com:8443"});
  ASSERT_TRUE(both);
  // The public URL counts as well, so one further origin makes two.
  EXPECT_EQ(both->public_origins().size(), 2u);
  // The lookup takes a host without its port, ignores letter case and drops trailing dots, yet
  // returns the origin as it was configured, capital letter and port included. A name made only of
  // dots matches nothing.
  EXPECT_EQ(both->public_origin_named("OTHER.example.com.."), "https://Other.example.com:8443");
  EXPECT_FALSE(both->public_origin_named("..."));
}

// Clears the obstacles one by one to pin the order of the checks: master key, then shared team
// vaults, then the MCP authorization flow. The last two are on in a default RelayConfig, which is
// why the test must switch them off. Reordering the checks would change which message an operator
// sees first.
TEST(RelayConfig, ConnectModeRefusesWhatItCannotRunWith) {
  RelayConfig config;
  config.connect.connect_mode = true;
  config.connect.account_routes = true;
  config.master_key = tovrel::SecretText(std::string_view("a key"));
  EXPECT_EQ(config.check_mode().error().message,
            "TOVREL_RELAY_MODE=connect cannot run with a master key (docs/SPEC.md section 37).");
  config.master_key.clear();
  EXPECT_EQ(config.check_mode().error().message,
            "TOVREL_RELAY_MODE=connect cannot run with shared team vaults (docs/SPEC.md section 37).");
  config.shared_team_vaults = false;
  EXPECT_EQ(config.check_mode().error().message,
            "TOVREL_RELAY_MODE=connect cannot run with the MCP authorization flow (docs/SPEC.md section 37).");
  config.mcp_authorization.reset();
  EXPECT_TRUE(config.check_mode());
  // Starts from a configuration that has just passed, so the account routes are the only thing
  // that can be refused here.
  config.connect.account_routes = false;
  EXPECT_EQ(config.check_mode().error().message,
            "TOVREL_RELAY_MODE=connect cannot run with the account routes off (docs/SPEC.md section 37).");
}

TEST(PushGateway, AcceptsOriginsOnly) {
  EXPECT_TRUE(checked_gateway(" https://push.example.com:8443 "));
  EXPECT_TRUE(checked_gateway("http://127.0.0.1:9000"));
  EXPECT_FALSE(checked_gateway("https://push.example.com/v1"));
  EXPECT_FALSE(checked_gateway("https://push.example.com:08443"));
  EXPECT_FALSE(checked_gateway("https://a:1:2"));
  EXPECT_EQ(PushConfig::gateway({}).error().message, "A node with push names a push gateway.");
}

// Unlike a gateway, a worker URL may have a path, and the letter case of that path is kept.
TEST(PushWorkerSetting, TakesAWorkerUrlAnAppIdASecretAndShortDurations) {
  using namespace std::chrono_literals;
  const std::string secret(40, 'k');
  const auto make = [&](std::string_view url, std::string_view bundle, std::string_view key, std::chrono::seconds request,
                        std::chrono::seconds retry) {
    return PushConfig::through_worker(url, bundle, tovrel::SecretText(key), request, retry);
  };
  auto good = make(" https://push-worker.example.com:8443/v1/Push ", "com.example.Tovrel", secret, 10s, 1s);
  ASSERT_TRUE(good) << good.error().message;
  ASSERT_TRUE(good->worker);
  EXPECT_EQ(good->worker->url, "https://push-worker.example.com:8443/v1/Push");
  EXPECT_EQ(good->worker->bundle_id, "com.example.Tovrel");
  EXPECT_TRUE(good->gateways.empty());
  const PushConfig copy = *good;  // a copy holds its own secret
  EXPECT_EQ(copy.worker->secret.view(), secret);
  // Both durations sit on their upper limit of 60 seconds, which is still accepted.
  EXPECT_TRUE(make("http://127.0.0.1:9000", "app", secret, 60s, 60s));

  const std::string url_error =
      "A push worker URL is https://host[:port] with an optional path, such as https://push-worker.example.com/v1/push.";
  // Every row keeps the other fields valid, so the message belongs to the bad one. The second
  // secret is 34 characters long, within the length range, and fails because of its space. The
  // times 61 and 0 lie just outside the range of 1 to 60. The retry unit is not varied; the loop
  // passes 1 second.
  const std::tuple<std::string, std::string, std::string, std::chrono::seconds, std::string> refused[] = {
      {"http://push-worker.example.com/v1", "app", secret, 10s, url_error},
      {"https://push-worker.example.com/v1?key=1", "app", secret, 10s, url_error},
      {"https://push-worker.example.com/v 1", "app", secret, 10s, url_error},
      {"https://Push-Worker.example.com/v1", "app", secret, 10s, url_error},
      {"https://user@push-worker.example.com/v1", "app", secret, 10s, url_error},
      {"https://push-worker.example.com", ".app", secret, 10s, "The push bundle id is an app id such as com.example.tovrel."},
      {"https://push-worker.example.com", "com/app", secret, 10s, "The push bundle id is an app id such as com.example.tovrel."},
      {"https://push-worker.example.com", "app", std::string(31, 'k'), 10s,
       "The push worker secret is 32 to 256 visible ASCII characters."},
      {"https://push-worker.example.com", "app", std::string(32, 'k') + " k", 10s,
       "The push worker secret is 32 to 256 visible ASCII characters."},
      {"https://push-worker.example.com", "app", secret, 61s, "The push request time and retry unit are 1 to 60 seconds."},
      {"https://push-worker.example.com", "app", secret, 0s, "The push request time and retry unit are 1 to 60 seconds."},
  };
  for (const auto& [url, bundle, key, request, message] : refused) {
    auto made = make(url, bundle, key, request, 1s);
    ASSERT_FALSE(made) << url << " " << bundle;
    EXPECT_EQ(made.error().code, "invalid_request");
    EXPECT_EQ(made.error().message, message);
  }
}

}  // namespace
}  // namespace tovrel_relay::config
