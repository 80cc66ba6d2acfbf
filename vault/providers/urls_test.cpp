/*
 * Mostly table-driven checks of the URL functions: a case pairs an input with the exact result,
 * and a failure prints the input. They cover splitting one URL, collecting hosts from free text,
 * the comma switch and host lists. The expected hosts also depend on check_host, since a piece it
 * refuses leaves no entry.
 */
#include "vault/providers/urls.hpp"

#include <gtest/gtest.h>

namespace tovrel::vault::providers {
namespace {

using Hosts = std::vector<std::string>;

TEST(ProviderSplitUrl, SplitsSchemeHostPartRestAndUserInfo) {
  struct Case {
    std::string text;
    std::optional<UrlParts> parts;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@db-host:8443/v1?x=1#f", UrlParts{"https", "db-host:8443", "/v1?x=1#f", "user:pw"}},
      {"https://a@b@db-host/p", UrlParts{"https", "db-host", "/p", "a@b"}},
      {"postgres://db.example:5432", UrlParts{"postgres", "db.example:5432", "", std::nullopt}},
      {"mongodb+srv://cluster0.example.net", UrlParts{"mongodb+srv", "cluster0.example.net", "", std::nullopt}},
      {"file:///tmp/x", UrlParts{"file", "", "/tmp/x", std::nullopt}},
      {"https://Ex.COM?q#f", UrlParts{"https", "Ex.COM", "?q#f", std::nullopt}},
      {"https://example.com/@other", std::nullopt},
      {"example.com", std::nullopt},
      {"://example.com", std::nullopt},
      {"1http://example.com", std::nullopt},
      {"ht tp://example.com", std::nullopt},
      {"see https://example.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_url(c.text), c.parts) << c.text;
}

TEST(ProviderUrlHosts, FindsTheHostOfEveryUrlInText) {
  struct Case {
    std::string text;
    Hosts hosts;
  };
  // The literal with "\xbc" is in two pieces because the "c" of "cher" would otherwise be read as
  // part of the hex escape. In the mongodb case the comma ends the authority, and b.example has no
  // "://" of its own, so it is not found.
  const std::vector<Case> cases = {
      {"see https://Docs.Example.com/path and http://a.b.c.", {"docs.example.com", "a.b.c"}},
      {"https://example.com/?next=https://example.net", {"example.com", "example.net"}},
      {"(https://example.com), 'https://example.net'", {"example.com", "example.net"}},
      {"://example.com", {}},
      {" ://example.com", {}},
      {"https://[::1]:8080/", {}},
      {"https://b\xc3\xbc" "cher.example", {}},
      {"https://u:p@db-host:1/", {"db-host"}},
      {"https://a.example https://a.example", {"a.example", "a.example"}},
      {"mongodb://a.example:1,b.example:2/db", {"a.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(url_hosts(c.text), c.hosts) << c.text;
}

TEST(ProviderUrlHosts, ReadsEveryAuthorityAfterASchemeInFreeText) {
  struct Case {
    std::string text;
    Hosts hosts;
  };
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

TEST(ProviderUrlAuthorities, EndsAtACommaOnlyWhenAsked) {
  // The results are views into this string. In both calls the user info "u:p@" is cut off and the
  // ports stay.
  const std::string text = "mongodb://u:p@a.example:1,b.example:2/db";
  EXPECT_EQ(url_authorities(text, true), (std::vector<std::string_view>{"a.example:1"}));
  EXPECT_EQ(url_authorities(text, false), (std::vector<std::string_view>{"a.example:1,b.example:2"}));
}

TEST(ProviderLeadingUrlHosts, ReadsEachCommaSeparatedPiece) {
  struct Case {
    std::string host_part;
    Hosts hosts;
  };
  // "[::1]:5432" is cut to "[" and dropped without ending the scan, so db.example is still
  // returned.
  const std::vector<Case> cases = {
      {"h1.example.com:27017,h2.example.com:27017", {"h1.example.com", "h2.example.com"}},
      {"H1.EXAMPLE.COM.", {"h1.example.com"}},
      {"a.example, b.example", {"a.example"}},
      {"", {}},
      {"[::1]:5432,db.example", {"db.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(leading_url_hosts(c.host_part), c.hosts) << c.host_part;
}

}  // namespace
}  // namespace tovrel::vault::providers
