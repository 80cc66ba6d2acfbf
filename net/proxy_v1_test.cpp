/*
 * Runs the parser over tables of literal header lines, with one test for each kind of answer: an
 * address, no address, or a refusal. The lines go through a small helper that views their text as
 * bytes, so the tests touch the public function alone.
 */
#include "net/proxy_v1.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tovrel::net::tls_front {
namespace {

ProxyHeader parse(std::string_view line) {
  return parse_proxy_v1({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

TEST(ProxyV1, ReadsTheSourceAddressOfValidHeaders) {
  struct Case {
    std::string_view line;
    std::string_view source;
  } cases[] = {
      {"PROXY TCP4 100.101.1.2 127.0.0.1 50000 443\r\n", "100.101.1.2"},
      {"PROXY TCP4 203.0.113.7 127.0.0.1 1 65535\r\n", "203.0.113.7"},
      {"PROXY TCP6 fd7a:115c:a1e0::9 ::1 50000 443\r\n", "fd7a:115c:a1e0::9"},
      {"PROXY TCP6 ::ffff:100.64.0.3 ::1 50000 443\r\n", "100.64.0.3"},
  };
  for (const auto& c : cases) {
    // Names the header line in a failure, since all cases share the assertions of this loop.
    SCOPED_TRACE(c.line);
    auto header = parse(c.line);
    // An ASSERT, because std::get below would throw if the header held another alternative.
    ASSERT_TRUE(std::holds_alternative<IpAddr>(header));
    EXPECT_EQ(std::get<IpAddr>(header), *IpAddr::parse(c.source));
  }
}

// The second line has six fields, as a TCP header does, yet x, y and z are not judged because
// UNKNOWN is answered first.
TEST(ProxyV1, UnknownNamesNoAddressWhateverFollows) {
  for (std::string_view line : {"PROXY UNKNOWN\r\n", "PROXY UNKNOWN ffff::1 x y z\r\n"}) {
    EXPECT_TRUE(std::holds_alternative<ProxyNoAddress>(parse(line))) << line;
  }
}

// With a doubled CR LF, one pair is removed and the other stays in the last field, where the digit
// check refuses it.
TEST(ProxyV1, RefusesMalformedHeaders) {
  std::string_view cases[] = {
      "",
      "\r\n",
      "PROXY\r\n",
      "PROXY TCP4 100.101.1.2 127.0.0.1 50000 443",         // no CR LF
      "PROXY TCP4 100.101.1.2 127.0.0.1 50000 443\n",       // LF alone
      "PROXY TCP4 100.101.1.2 127.0.0.1 50000 443 9\r\n",   // three ports
      "PROXY TCP4 100.101.1.2 127.0.0.1 50000\r\n",         // one port
      "PROXY TCP4 fd7a:115c:a1e0::9 127.0.0.1 50000 443\r\n",  // TCP4 with IPv6
      "PROXY TCP6 100.101.1.2 ::1 50000 443\r\n",           // TCP6 with IPv4
      "PROXY TCP4 100.101.1.2 ::1 50000 443\r\n",           // families mixed
      "PROXY TCP4 100.101.1.2 127.0.0.1 65536 443\r\n",     // port too large
      "PROXY TCP4 100.101.1.2 127.0.0.1 -1 443\r\n",
      "PROXY TCP4 100.101.1.2 127.0.0.1 +5 443\r\n",
      "PROXY TCP4  100.101.1.2 127.0.0.1 50000 443\r\n",    // double space
      "PROXY UDP4 100.101.1.2 127.0.0.1 50000 443\r\n",
      "proxy TCP4 100.101.1.2 127.0.0.1 50000 443\r\n",
      "PROXY TCP4 100.101.1 127.0.0.1 50000 443\r\n",
      "PROXY TCP4 100.101.1.2 127.0.0.1 50000 443\r\n\r\n",
      "PROXY TCP4 \xff.1.1.1 127.0.0.1 50000 443\r\n",       // not UTF-8
  };
  for (auto line : cases) EXPECT_TRUE(std::holds_alternative<ProxyInvalid>(parse(line))) << line;
}

}  // namespace
}  // namespace tovrel::net::tls_front
