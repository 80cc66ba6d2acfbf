#include "broker/proxy_per_run/network.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "broker/proxy_per_run/base_env.hpp"
#include "broker/proxy_per_run/public_addr.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::proxy::network {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

TEST(RunNetwork, WritesTrustFilesAndTheProxyEnvironment) {
  testing::TempDir tmp;
  auto bundle = tmp / "bundle.pem";
  std::ofstream(bundle) << "SYSTEM ROOTS";  // no line feed at the end
  std::vector<fs::path> bundles{tmp / "missing.pem", bundle};
  SecretText url("http://tovrel:0123@127.0.0.1:4567");
  fs::path dir;
  {
    auto net = RunNetwork::network_for(kPem, url, 4567, true, bundles);
    ASSERT_TRUE(net.has_value()) << net.error().detail;
    dir = net->dir;
    EXPECT_TRUE(dir.filename().string().starts_with("tovrel-run-"));
    EXPECT_EQ(dir.filename().string().size(), 17u);
    EXPECT_EQ(slurp(net->ca_file), kPem);
    EXPECT_EQ(slurp(net->trust_bundle), "SYSTEM ROOTS\n" + kPem);
    std::vector<std::string> names;
    for (const auto& [name, value] : net->env) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                                               "all_proxy", "NO_PROXY", "no_proxy", "NODE_USE_ENV_PROXY",
                                               "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "CURL_CA_BUNDLE",
                                               "REQUESTS_CA_BUNDLE", "GIT_SSL_CAINFO"}));
    EXPECT_EQ(net->env[0].second.view(), url.view());
    EXPECT_EQ(net->env[6].second.view(), "");
    EXPECT_EQ(net->env[9].second.view(), net->ca_file.string());
    EXPECT_EQ(net->env[13].second.view(), net->trust_bundle.string());
    EXPECT_TRUE(net->linux);
    EXPECT_EQ(net->report().dump(), R"({"rule":"netns"})");
    EXPECT_EQ(net->proxy_socket, dir / "proxy.sock");
    EXPECT_FALSE(net->profile.has_value());
  }
  EXPECT_FALSE(fs::exists(dir));  // dropping the network removes its folder

  auto bare = RunNetwork::network_for(kPem, url, 4567, false, std::vector<fs::path>{tmp / "none"});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(slurp(bare->trust_bundle), kPem);
  EXPECT_EQ(bare->report().dump(), R"({"rule":"none"})");
  EXPECT_FALSE(bare->linux);
  bare->fault = NetFault{"d", "r", "f"};
  EXPECT_EQ(bare->report().dump(), R"({"detail":"d","fix":"f","reason":"r","rule":"none"})");
}

TEST(RunNetwork, ConfinedCommandsGoThroughTheSandbox) {
  SecretText url("http://tovrel:x@127.0.0.1:4567");
  auto net = RunNetwork::network_for(kPem, url, 4567, true).value();
  platform::FakeSandbox ok;
  auto cmd = LinuxNet::command(net, ok, "curl", {"-s", "https://api.example.com"}, "/tmp");
  ASSERT_TRUE(cmd.has_value());
  ASSERT_EQ(ok.calls().size(), 1u);
  EXPECT_EQ(ok.calls()[0].proxy_port, 4567);
  EXPECT_EQ(ok.calls()[0].proxy_socket, net.proxy_socket);
  platform::FakeSandbox refusing("The run's network could not be confined.");
  auto refused = LinuxNet::command(net, refusing, "curl", {}, "/tmp");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "The run's network could not be confined.");
}

TEST(PublicAddr, TellsPublicFromSpecialAddresses) {
  for (auto text : {"10.1.2.3", "::ffff:192.168.1.1", "64:ff9b::a00:1", "fe80::1", "fec0::1", "127.0.0.1", "::1", "::",
                    "100.64.0.1", "169.254.1.1", "198.18.0.1", "224.0.0.1", "255.255.255.255", "2001:db8::1",
                    "2002::1", "fc00::1", "ff02::1", "not an address"}) {
    EXPECT_FALSE(public_addr::is_public_ip(text)) << text;
  }
  for (auto text : {"93.184.216.34", "::ffff:93.184.216.34", "2606:4700::1111", "64:ff9b::5db8:d822"}) {
    EXPECT_TRUE(public_addr::is_public_ip(text)) << text;
  }
}

TEST(BaseEnv, SelectsRowsWhoseHostARuleCovers) {
  auto names = [](std::vector<HostRule> rules) {
    std::vector<std::string> out;
    for (const auto& v : base_env::provider_vars(rules)) out.emplace_back(v.name);
    return out;
  };
  EXPECT_EQ(names({*HostRule::parse("openai.com")}), std::vector<std::string>{"OPENAI_BASE_URL"});
  EXPECT_EQ(names({*HostRule::parse("api.github.com")}), std::vector<std::string>{"GITHUB_API_URL"});
  EXPECT_TRUE(names({*HostRule::parse("openai.com:8443")}).empty());
  EXPECT_TRUE(names({*HostRule::parse("example.com")}).empty());
  EXPECT_EQ(base_env::base_var("OPENAI_BASE_URL"), "TOVREL_BASE_OPENAI_BASE_URL");
}

}  // namespace
}  // namespace tovrel::broker::proxy::network
