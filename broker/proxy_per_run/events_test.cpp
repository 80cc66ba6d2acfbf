/*
 * Checks how a host rule is parsed, printed and matched, and how a proxy event records a request.
 * The rule tests feed text through the parser and compare fields, printed form and error text. The
 * event tests build events through the two factories and compare single fields or the whole JSON
 * text, so the order of the keys and the absence of unset ones are checked too.
 */
#include "broker/proxy_per_run/events.hpp"

#include <gtest/gtest.h>

namespace tovrel::broker::proxy {
namespace {

TEST(HostRule, ParsesDisplaysAndRefuses) {
  struct Case {
    std::string text, host, shown;
    std::uint16_t port;
  };
  for (const auto& c : std::vector<Case>{{"api.example.com", "api.example.com", "api.example.com", 443},
                                         {" api.example.com:8080 ", "api.example.com", "api.example.com:8080", 8080},
                                         {"api.example.com:443", "api.example.com", "api.example.com", 443},
                                         {"example.org:+8443", "example.org", "example.org:8443", 8443}}) {
    auto r = HostRule::parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->to_string(), c.shown);
    // The printed form has to parse back to an equal rule, so a dropped ":443" must return as the
    // default port.
    EXPECT_EQ(HostRule::parse(r->to_string()), r);
  }
  // The ports sit on the edges: 0 is refused, 65536 is one past 16 bits, and a lone "+" has no
  // digits.
  for (auto bad : {"API.example.com", "a_b.example.com", ".example.com", "example-", "a..b", "example.com:0",
                   "example.com:65536", "example.com:", "example.com:+", ""}) {
    auto r = HostRule::parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "A host is a lowercase name such as api.example.com, with an optional port.");
  }
}

TEST(HostRule, CoversSubdomainsOnTheSamePortOnly) {
  auto rule = *HostRule::parse("example.org");
  EXPECT_TRUE(rule.covers("example.org", 443));
  EXPECT_TRUE(rule.covers("api.example.org", 443));
  // The name ends in "example.org" but has no dot before it, so a bare suffix comparison would
  // wrongly match.
  EXPECT_FALSE(rule.covers("badexample.org", 443));
  EXPECT_FALSE(rule.covers("api.example.org", 8443));
}

TEST(ProxyEvent, PathIsMaskedCutAndWithoutQuery) {
  std::vector<ProxySecret> secrets;
  secrets.push_back({"API_KEY", "tvk_placeholder1", SecretBytes("real-value-0001"), {}});
  // The placeholder stands in both path and query, so the expected text shows masking and the cut
  // at "?" together.
  auto e = ProxyEvent::for_request("api.example.com", 443, "GET", "/v1/tvk_placeholder1/x?key=tvk_placeholder1",
                                   secrets);
  EXPECT_EQ(e.path, "/v1/[tovrel:API_KEY]/x");
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.outcome, ProxyOutcome::Passed);

  // 300 characters go in and 120 come out.
  auto long_path = ProxyEvent::for_request("h", 443, "GET", "/" + std::string(299, 'a'), secrets);
  EXPECT_EQ(long_path.path->size(), 120u);
  std::string accented;
  for (int i = 0; i < 130; ++i) accented += "\xc3\xa9";  // "é", two bytes each
  auto wide = ProxyEvent::for_request("h", 443, "GET", accented, secrets);
  EXPECT_EQ(wide.path->size(), 240u);  // 120 characters, not 120 bytes
}

TEST(ProxyEvent, JsonLeavesOutWhatIsAbsentAndErasedEventsKeepNoHost) {
  auto bare = ProxyEvent::make("api.example.com", 443, ProxyOutcome::Tunneled);
  EXPECT_EQ(bare.to_json().dump(), R"({"host":"api.example.com","port":443,"outcome":"tunneled"})");

  auto full = ProxyEvent::for_request("api.example.com", 8443, "POST", "/v1", {});
  full.status = 201;
  full.secrets = {"API_KEY"};
  full.with_reason(ProxyOutcome::Swapped, "The key was put in.");
  EXPECT_EQ(full.to_json().dump(),
            R"({"host":"api.example.com","port":8443,"method":"POST","path":"/v1","status":201,)"
            R"("outcome":"swapped","secrets":["API_KEY"],"reason":"The key was put in."})");
  // Port, status and outcome survive the erasing; host, method, path, secret names and reason do
  // not.
  full.erase_details();
  EXPECT_EQ(full.to_json().dump(), R"({"host":"","port":8443,"status":201,"outcome":"swapped"})");
}

}  // namespace
}  // namespace tovrel::broker::proxy
