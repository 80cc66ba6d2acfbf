/*
 * Two tables drive Page::parse: one of addresses that must be read, compared through origin(), and
 * one of addresses that must be refused, compared by the exact sentence given. Between them they
 * fix where a host ends, which hosts may use plain http, and the length limit.
 */
#include "common/page_address.hpp"

#include <gtest/gtest.h>

namespace tovrel::browser::site {
namespace {

TEST(PageAddress, ReadsSchemeHostAndPort) {
  struct Case {
    const char* address;
    const char* origin;
  };
  // User info is dropped, and a backslash ends the host just as a slash does, so the text after
  // the "@" in the last row never becomes the host. Plain http passes for localhost, names below
  // it, addresses starting with 127 and [::1].
  const Case cases[] = {
      {"https://Example.COM/login?next=/", "https://example.com"},
      {"HTTPS://example.com:8443/", "https://example.com:8443"},
      {"https://user:pw@example.com/x", "https://example.com"},
      {"http://localhost:3000/", "http://localhost:3000"},
      {"http://app.localhost/", "http://app.localhost"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.255.3.4/", "http://127.255.3.4"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"https://[2001:DB8::1]/", "https://[2001:db8::1]"},
      {"https://example.com\\@evil.example/", "https://example.com"},
  };
  for (const auto& c : cases) {
    auto page = Page::parse(c.address);
    ASSERT_TRUE(page.has_value()) << c.address << ": " << page.error().message;
    EXPECT_EQ(origin(*page), c.origin);
  }
}

TEST(PageAddress, ThreeRefusalsWithTheirSentences) {
  const std::string unreadable = "Tovrel cannot read the address of this page.";
  const std::string not_web = "Tovrel fills logins on web pages only.";
  const std::string not_https = "Tovrel fills logins on https pages only. http works only for localhost.";
  struct Case {
    std::string address;
    std::string message;
  };
  // The http rows near the end only resemble loopback: 127.0.0.1.example.com is a name below
  // example.com, so a prefix match on the host would wrongly accept it. Port 99999 does not fit
  // the 16-bit port.
  const Case cases[] = {
      {"https://" + std::string(kMaxPageAddress, 'a'), unreadable},
      {"https://", unreadable},
      {"https://:443/", unreadable},
      {"https://exa mple.com/", unreadable},
      {"https://example.com:99999/", unreadable},
      {"https://example.com:8x/", unreadable},
      {"https://[::1/", unreadable},
      {"example.com", not_web},
      {"ftp://example.com/", not_web},
      {"javascript://alert(1)", not_web},
      {"http://example.com/", not_https},
      {"http://127.0.0.1.example.com/", not_https},
      {"http://localhost.example.com/", not_https},
      {"http://128.0.0.1/", not_https},
      {"http://[::2]/", not_https},
  };
  for (const auto& c : cases) {
    auto page = Page::parse(c.address);
    ASSERT_FALSE(page.has_value()) << c.address;
    EXPECT_EQ(page.error().message, c.message) << c.address;
  }
  // The bound holds for the whole address, exactly at the limit too.
  const std::string at_limit = "https://e.com/" + std::string(kMaxPageAddress - 14, 'p');
  EXPECT_TRUE(Page::parse(at_limit).has_value());
}

}  // namespace
}  // namespace tovrel::browser::site
