/*
 * Checks address and website parsing, the match between the two, and the field rule, mostly
 * through tables of input and expected outcome. Two helpers fold a parse result, success or
 * failure, into one string, so a row needs just two texts. The tests of the total length use an
 * input exactly at the limit and one a byte past it.
 */
#include "common/site.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovrel::browser::site {
namespace {

// The page's origin, or the error's name, so that one table holds both outcomes.
std::string page_outcome(std::string_view address) {
  const auto page = Page::parse(address);
  if (page) return page->origin();
  switch (page.error()) {
    case PageError::NotWebPage: return "NotWebPage";
    case PageError::PlainHttp: return "PlainHttp";
    case PageError::Unreadable: return "Unreadable";
  }
  return "?";
}

// The website as "host" or "host:port", or "none".
std::string website_outcome(std::string_view text) {
  const auto site = Website::parse(text);
  if (!site) return "none";
  return site->port ? site->host.text() + ":" + std::to_string(*site->port) : site->host.text();
}

TEST(SitePage, ParsesAddressesIntoOriginsOrTheirError) {
  struct Case {
    std::string address;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Example.COM/path", "https://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"https://example.com:", "https://example.com"},
      {"https://example.com:0443", "https://example.com"},
      {"https://example.com:0", "Unreadable"},
      {"https://example.com:65536", "Unreadable"},
      {"https://example.com:004430", "Unreadable"},
      {"https://example.com:8a", "Unreadable"},
      {"https://user@example.com", "Unreadable"},
      {"https://example.com@evil.test", "Unreadable"},
      {"https://example.com\\evil.test", "https://example.com"},
      {"https://example.com?q=1", "https://example.com"},
      {"https://example.com#top", "https://example.com"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://app.localhost", "http://app.localhost"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://localhost:80", "http://localhost"},
      {"http://192.168.0.10", "PlainHttp"},
      {"http://example.com", "PlainHttp"},
      {"http://[0:0:0:0:0:0:0:1]", "PlainHttp"},
      {"http://localhost.example.com", "PlainHttp"},
      {"ftp://example.com", "NotWebPage"},
      {"example.com", "NotWebPage"},
      {"://example.com", "NotWebPage"},
      {"example.com/?next=https://x.test", "NotWebPage"},
      {"https://m\xC3\xBCnchen.de", "https://xn--mnchen-3ya.de"},
      {"https://example.com.", "https://example.com"},
      {"https://example.com..", "Unreadable"},
      {"https://01.002.3.4", "https://1.2.3.4"},
      {"https://1.2.3", "Unreadable"},
      {"https://300.1.1.1", "Unreadable"},
      {"https://1.2.3.4.5", "Unreadable"},
      {"https://0x7f.0.0.1", "https://0x7f.0.0.1"},  // a name, never read as hexadecimal
      {"https://[FE80::1]", "https://[fe80::1]"},
      {"https://[::1", "Unreadable"},
      {"https://[fe80::1%25en0]", "Unreadable"},
      {"https://[::1]x", "Unreadable"},
      {"https://[]", "Unreadable"},
      {"https://[1.2.3.4]", "Unreadable"},
      {"https://", "Unreadable"},
      {"https://:443", "Unreadable"},
      {"https://a_b.example.com", "Unreadable"},
      {"https://-a.example.com", "Unreadable"},
      {"https:// example.com", "Unreadable"},
      {"https://" + std::string(64, 'a') + ".com", "Unreadable"},
      {"https://" + std::string(2048 - 8, 'a'), "Unreadable"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_outcome(c.address), c.outcome) << c.address;
}

TEST(SitePage, LengthLimitCountsTheWholeAddress) {
  // The labels of 60 and the name of 129 bytes stay under their limits, so the address length
  // alone decides.
  const std::string host = std::string(60, 'a') + "." + std::string(60, 'b') + ".example";
  std::string address = "https://" + host + "/";
  address += std::string(2048 - address.size(), 'p');
  EXPECT_EQ(page_outcome(address), "https://" + host);
  EXPECT_EQ(page_outcome(address + "p"), "Unreadable");
}

TEST(SitePage, KeepsTheHostVariant) {
  auto page = Page::parse("https://10.0.0.1:8443/x");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->host, (Host{Ipv4{{10, 0, 0, 1}}}));
  EXPECT_EQ(page->port, 8443);
  EXPECT_FALSE(page->http);
  EXPECT_EQ(page->host_text(), "10.0.0.1");
}

TEST(SiteWebsite, ParsesItemTextOrGivesNone) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Example.COM/path", "example.com"},
      {"example.com", "example.com"},
      {"  example.com/login \t", "example.com"},
      {"\xE3\x80\x80" "example.com", "example.com"},  // ideographic space
      {"example.com:443", "example.com"},
      {"example.com:80", "example.com:80"},
      {"http://example.com", "example.com"},
      {"http://example.com:443", "example.com:443"},
      {"localhost:5173", "localhost:5173"},
      {"localhost", "localhost"},
      {"intranet", "intranet"},
      {"ftp://example.com", "none"},
      {"://example.com", "none"},
      {"example.com/?next=https://x.test", "none"},
      {"com", "none"},
      {"co.uk", "none"},
      {"github.io", "none"},
      {"me.github.io", "me.github.io"},
      {"   ", "none"},
      {"", "none"},
      {"user:pw@example.com", "none"},
      {"[::1]:8080", "[::1]:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(website_outcome(c.text), c.outcome) << c.text;

  // The limit applies after trimming; the path counts, though it is ignored.
  std::string longest = "example.com/";
  // "example.com/" is 12 bytes, so 2036 follow. With the four blanks the text has 2052 bytes and
  // still parses; one more "p" makes 2049 after trimming and gives none.
  longest += std::string(2048 - longest.size(), 'p');
  EXPECT_EQ(website_outcome("  " + longest + "  "), "example.com");
  EXPECT_EQ(website_outcome("  " + longest + "p  "), "none");
}

TEST(SiteWebsite, MatchesPagesOfItsHostAndSubdomains) {
  struct Case {
    std::string website;
    std::string page;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"example.com", "https://example.com", true},
      {"example.com", "https://www.example.com", true},
      {"example.com", "https://a.b.example.com", true},
      {"example.com", "https://badexample.com", false},
      {"example.com", "https://example.com:8443", false},
      {"example.com", "https://example.org", false},
      {"www.example.com", "https://example.com", true},
      {"www.example.com", "https://www.example.com", true},
      {"www.example.com", "https://x.www.example.com", true},
      {"www.example.com", "https://mail.example.com", false},
      {"www.co.uk", "https://co.uk", false},
      {"www.localhost", "http://localhost", false},
      {"localhost:5173", "http://localhost:5173", true},
      {"localhost:5173", "http://app.localhost:5173", false},
      {"localhost:5173", "http://localhost", false},
      {"http://example.com:443", "https://example.com", false},
      {"http://example.com", "https://example.com", true},
      {"example.com:8443", "https://example.com:8443", true},
      {"1.2.3.4", "https://1.2.3.4", true},
      {"1.2.3.4", "https://5.1.2.3.4.example", false},
      {"[::1]", "https://[::1]", true},
      {"[::1]", "https://[0::1]", false},
      {"xn--mnchen-3ya.de", "https://login.m\xC3\xBCnchen.de", true},
  };
  for (const auto& c : cases) {
    const auto site = Website::parse(c.website);
    const auto page = Page::parse(c.page);
    // Both sides must parse, so a false row comes from the match and not from a refused text; a
    // failure here ends the whole test.
    ASSERT_TRUE(site) << c.website;
    ASSERT_TRUE(page) << c.page;
    EXPECT_EQ(site->matches(*page), c.matches) << c.website << " against " << c.page;
  }
}

TEST(SiteFields, WebsiteFieldsByNameOrLabel) {
  EXPECT_TRUE(is_website_field("url", std::nullopt));
  EXPECT_TRUE(is_website_field("website", std::nullopt));
  // The label decides here, after trimming and lower-casing; the prefix is enough, so "Website
  // (old)" and "URL login" pass as well.
  EXPECT_TRUE(is_website_field("notes", " URL "));
  EXPECT_TRUE(is_website_field("custom", "Website (old)"));
  EXPECT_TRUE(is_website_field("custom", "URL login"));
  EXPECT_FALSE(is_website_field("notes", std::nullopt));
  EXPECT_FALSE(is_website_field("custom", "Homepage"));
  EXPECT_FALSE(is_website_field("URL", std::nullopt));
}

TEST(SiteAuthority, EndsAtTheFirstDelimiter) {
  EXPECT_EQ(authority("example.com/a?b#c"), "example.com");
  EXPECT_EQ(authority("example.com\\x"), "example.com");
  EXPECT_EQ(authority("example.com"), "example.com");
  // A delimiter at the very start leaves an empty authority, which parse_authority refuses.
  EXPECT_EQ(authority("#x"), "");
  // The same text gives no port for http and port 80 for https.
  EXPECT_EQ(parse_authority("example.com:80", true), (Authority{Host{Domain{"example.com"}}, std::nullopt}));
  EXPECT_EQ(parse_authority("example.com:80", false), (Authority{Host{Domain{"example.com"}}, 80}));
}

}  // namespace
}  // namespace tovrel::browser::site
