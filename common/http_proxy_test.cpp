#include "common/http_proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tovrel::http {
namespace {

using Env = std::map<std::string, std::string>;

ProxySettings settings_of(const Env& env) {
  return ProxySettings::from_environment([&env](const char* name) -> const char* {
    auto found = env.find(name);
    return found == env.end() ? nullptr : found->second.c_str();
  });
}

// The proxy chosen for `origin`: "host:port", "direct", or the refusal's text.
std::string chosen(const Env& env, std::string_view origin) {
  auto dest = parse_destination(origin);
  if (!dest) return "bad origin";
  auto proxy = settings_of(env).for_destination(*dest);
  if (!proxy) return proxy.error();
  if (!*proxy) return "direct";
  return (*proxy)->host + ":" + std::to_string((*proxy)->port);
}

TEST(ProxySettings, TheVariablesChooseTheProxyInTheirOrderAndNeverForThisComputer) {
  const std::string relay = "https://relay.example.com";
  struct Case {
    Env env;
    std::string origin;
    std::string proxy;
  };
  const Case cases[] = {
      {{}, relay, "direct"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}, {"ALL_PROXY", "http://all:3"}},
       relay,
       "upper:1"},
      {{{"https_proxy", "http://lower:2"}, {"ALL_PROXY", "http://all:3"}}, relay, "lower:2"},
      {{{"ALL_PROXY", "http://all:3"}, {"all_proxy", "http://small:4"}}, relay, "all:3"},
      {{{"all_proxy", "http://small:4"}}, relay, "small:4"},
      // An empty value counts as unset; a URL without scheme or port is an http proxy on 80.
      {{{"HTTPS_PROXY", " "}, {"ALL_PROXY", "Proxy.Corp"}}, relay, "proxy.corp:80"},
      {{{"HTTPS_PROXY", "http://user:p%40ss@[fd00::1]:3128/"}}, relay, "fd00::1:3128"},
      // HTTP_PROXY would carry plain http, which goes to this computer only.
      {{{"HTTP_PROXY", "http://plain:8080"}, {"http_proxy", "http://plain:8080"}}, relay, "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:8770", "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:8443", "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.2:8443", "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:8443", "direct"},
      // A proxy this client cannot speak fails the request instead of going around it.
      {{{"HTTPS_PROXY", "socks5h://p:1080"}}, relay, "the proxy in HTTPS_PROXY is not an http:// proxy."},
      {{{"all_proxy", "https://p:443"}}, relay, "the proxy in all_proxy is not an http:// proxy."},
      {{{"HTTPS_PROXY", "http://p:99999"}}, relay, "the proxy in HTTPS_PROXY is not a valid URL."},
      {{{"HTTPS_PROXY", "http://p q:1"}}, relay, "the proxy in HTTPS_PROXY is not a valid URL."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + " " + c.origin);
    EXPECT_EQ(chosen(c.env, c.origin), c.proxy);
  }
}

TEST(ProxySettings, NoProxyNamesHostsDomainsAndAddressRangesReachedDirectly) {
  struct Case {
    std::string no_proxy;
    std::string host;
    bool direct;
  };
  const Case cases[] = {
      {"*", "relay.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "relay.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "example.com", true},
      {".example.com", "relay.example.com", true},
      {"other.org, EXAMPLE.com ", "relay.example.com", true},
      {"relay.example.com", "example.com", false},
      {"100.64.0.0/10", "100.64.0.7", true},
      {"100.64.0.0/10", "100.128.0.1", false},
      {"100.64.0.7", "100.64.0.7", true},
      {"100.64.0.7", "100.64.0.8", false},
      {"fd00::/8", "fd00::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "relay.example.com", false},
      {",,", "relay.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_proxy + " " + c.host);
    const std::string origin = c.host.find(':') != std::string::npos ? "https://[" + c.host + "]" : "https://" + c.host;
    EXPECT_EQ(chosen({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", c.no_proxy}}, origin), c.direct ? "direct" : "p:1");
  }
  // NO_PROXY counts when set, even empty; no_proxy only when it is unset.
  EXPECT_EQ(chosen({{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "https://example.com"), "direct");
  EXPECT_EQ(chosen({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "example.com"}}, "https://example.com"),
            "p:1");
}

TEST(ProxySettings, TheUrlsUserAndPasswordBecomeBasicCredentialsForTheProxy) {
  auto dest = parse_destination("https://relay.example.com");
  ASSERT_TRUE(dest);
  auto proxy = settings_of({{"HTTPS_PROXY", "http://ada:p%40ss@proxy:3128"}}).for_destination(*dest);
  ASSERT_TRUE(proxy && *proxy);
  ASSERT_TRUE((*proxy)->authorization);
  EXPECT_EQ((*proxy)->authorization->view(), "Basic YWRhOnBAc3M=");  // "ada:p@ss"
  auto bare = settings_of({{"HTTPS_PROXY", "http://proxy:3128"}}).for_destination(*dest);
  ASSERT_TRUE(bare && *bare);
  EXPECT_FALSE((*bare)->authorization);
}

}  // namespace
}  // namespace tovrel::http
