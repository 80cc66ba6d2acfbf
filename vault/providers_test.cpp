/*
 * Checks, through vault/providers.hpp, that url_hosts pulls hosts out of free text and that
 * check_host accepts or refuses single names.
 */
#include "vault/providers.hpp"

#include <gtest/gtest.h>

namespace tovrel::vault::providers {
namespace {

using Hosts = std::vector<std::string>;

TEST(ProviderUrlHosts, ReadsEveryAuthorityAfterASchemeInFreeText) {
  struct Case {
    std::string text;
    Hosts hosts;
  };
  // In the proxy case the outer authority ends at "/", but the search resumes right after the
  // first "://", so the URL in the query adds a second host.
  const std::vector<Case> cases = {
      {"curl https://User:pw@API.Example.com:8443/x", {"api.example.com"}},
      {"HTTPS://Loud.Example.com/", {"loud.example.com"}},
      {"see (https://a.example/x), then \"http://b.example.\"", {"a.example", "b.example"}},
      {"://nope.example and x://ok.example", {"ok.example"}},
      {"https://$HOST/x https://bad_host.example https://-x.example", {}},
      {"https://a.example\u00a0https://b.example", {"a.example", "b.example"}},
      {"https://proxy.example/?u=https://inner.example/", {"proxy.example", "inner.example"}},
      {"no urls here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(url_hosts(c.text), c.hosts) << c.text;
}

TEST(ProviderCheckHost, AcceptsOnlyPlainLowerCaseHosts) {
  for (const char* good : {"api.example.com", "a-b.c1", "localhost"}) EXPECT_TRUE(check_host(good)) << good;
  // check_host does not normalise: upper case, a trailing dot or a port is refused, so url_hosts
  // has to remove them before asking.
  for (const char* bad : {"", "-a.example", "a.example.", ".a", "a..b", "A.example", "a_b.example", "a:1"}) {
    EXPECT_FALSE(check_host(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovrel::vault::providers
