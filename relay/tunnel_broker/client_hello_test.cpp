/*
 * Checks the ingress parsers against hand-built input, then the per-address connection limiter and
 * the key, escaping and cutoff helpers of the usage store. The byte builders nest:
 * server_name_extension makes one extension, record wraps extensions in a ClientHello, a handshake
 * and a record header, and tests then damage single bytes of the result. The parser tests are
 * tables in which each row breaks one rule or shows a form that is accepted.
 */
#include "relay/tunnel_broker/client_hello.hpp"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include "relay/tunnel_broker/ingress.hpp"
#include "relay/tunnel_broker/usage_store.hpp"

namespace tovrel_relay::server::ingress {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian, as the parser reads it; a value above 65535 would lose its high bits.
void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// `type` is the name type inside the list, not the extension type, which is fixed at 0. The list
// length is the name plus 3 bytes, for the entry's type and its own length.
Bytes server_name_extension(const std::string& name, std::uint8_t type = 0) {
  Bytes data;
  put16(data, name.size() + 3);
  data.push_back(type);
  put16(data, name.size());
  data.insert(data.end(), name.begin(), name.end());
  Bytes ext;
  put16(ext, 0);
  put16(ext, data.size());
  ext.insert(ext.end(), data.begin(), data.end());
  return ext;
}

// A first record holding a ClientHello with the given extensions.
Bytes record(const Bytes& extensions, std::uint8_t record_minor = 1, bool with_extensions = true) {
  Bytes hello = {0x03, 0x03};
  hello.resize(hello.size() + 32, 0x11);
  hello.push_back(0);           // session id
  put16(hello, 2);              // one cipher suite
  hello.push_back(0x13);
  hello.push_back(0x01);
  hello.push_back(1);           // one compression method
  hello.push_back(0);
  // Without extensions even their length field is left out, so the hello ends after the
  // compression methods; an empty block would still carry two zero bytes.
  if (with_extensions) {
    put16(hello, extensions.size());
    hello.insert(hello.end(), extensions.begin(), extensions.end());
  }
  // The 0 is the top byte of the three-byte handshake length and put16 adds the other two, so the
  // hello must stay below 65536 bytes.
  Bytes handshake = {1, 0};
  put16(handshake, hello.size());
  handshake.insert(handshake.end(), hello.begin(), hello.end());
  Bytes out = {22, 3, record_minor};
  put16(out, handshake.size());
  out.insert(out.end(), handshake.begin(), handshake.end());
  return out;
}

using Outcome = std::variant<std::string, SniOutcome>;

TEST(IngressClientHello, ServerNameOrTheFirstBrokenRule) {
  const Bytes sni = server_name_extension("ABCDEFGH23.Nodes.Example");
  Bytes twice = sni;
  twice.insert(twice.end(), sni.begin(), sni.end());
  Bytes split = record(sni);
  // The record length drops from 80 to 79 while the handshake still claims 76 bytes, one more than
  // the 75 left after its header. Removing the last byte keeps the size equal to the new length;
  // otherwise the record would be Malformed for a trailing byte first.
  split[4] = static_cast<std::uint8_t>(split[4] - 1);  // the handshake runs past the record
  split.pop_back();
  Bytes trailing = record(sni);
  trailing.push_back(0);
  Bytes long_record = record(sni);
  // The length is judged before the size of the span, so the missing payload bytes do not turn
  // this into Incomplete.
  long_record[3] = 0x40;
  long_record[4] = 0x01;  // 16385
  Bytes version_34 = record(sni);
  version_34[2] = 4;
  struct Case {
    std::string_view name;
    Bytes record;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"mixed case name", record(sni), std::string("abcdefgh23.nodes.example")},
      {"no extensions", record({}, 1, false), SniOutcome::NoServerName},
      {"trailing dot", record(server_name_extension("abcdefgh23.nodes.example.")), SniOutcome::BadName},
      {"name type 1", record(server_name_extension("a.example", 1)), SniOutcome::BadName},
      {"label with a leading dash", record(server_name_extension("-a.example")), SniOutcome::BadName},
      {"extension twice", record(twice), SniOutcome::Malformed},
      {"split over records", split, SniOutcome::SplitHandshake},
      {"bytes after the record", trailing, SniOutcome::Malformed},
      {"record length 16385", long_record, SniOutcome::BadLength},
      {"record version 3.4", version_34, SniOutcome::BadVersion},
      {"not a handshake", Bytes{23, 3, 3, 0, 1, 0}, SniOutcome::NotHandshake},
      {"four bytes", Bytes{22, 3, 1, 0}, SniOutcome::Incomplete},
  };
  // The row's name is printed on failure, since the byte vectors alone would not tell which case
  // broke.
  for (const auto& c : cases) EXPECT_EQ(server_name(c.record), c.outcome) << c.name;
}

TEST(IngressClientHello, AcmeHostOfAWellFormedChallengeHeadOnly) {
  // Already ends in CRLF, so adding one more CRLF gives a complete head with no headers. The
  // "/other/path" row below is 46 bytes long, above the minimum of 42, so that it fails on its
  // prefix and not on its length.
  const std::string line = "GET /.well-known/acme-challenge/tok-1_A HTTP/1.1\r\n";
  struct Case {
    std::string head;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {line + "Host: ABCDEFGH23.nodes.example:80\r\nUser-Agent: x\r\n\r\n", "abcdefgh23.nodes.example"},
      {line + "host: \t a.example \r\n\r\n", "a.example"},
      {line + "\r\n", std::nullopt},
      {line + "Host: a.example\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {line + "Host: a.example\r\nHost: a.example\r\n\r\n", std::nullopt},
      // A check on another port names it in the Host (RFC 9110 7.2): the name is still the node's.
      {line + "Host: a.example:8080\r\n\r\n", "a.example"},
      {line + "Host: a.example:5002\r\n\r\n", "a.example"},
      {line + "Host: a.example:\r\n\r\n", std::nullopt},
      {line + "Host: a.example:0\r\n\r\n", std::nullopt},
      {line + "Host: a.example:080\r\n\r\n", std::nullopt},
      {line + "Host: a.example:65536\r\n\r\n", std::nullopt},
      {line + "Host: a.example:80:80\r\n\r\n", std::nullopt},
      {line + "Host: [::1]:80\r\n\r\n", std::nullopt},
      {line + "Bad Name: x\r\nHost: a.example\r\n\r\n", std::nullopt},
      {line + "Host: a.example\n\r\n\r\n", std::nullopt},
      {"GET /.well-known/acme-challenge/a/b HTTP/1.1\r\nHost: a.example\r\n\r\n", std::nullopt},
      {"GET /other/path/that/is/long/enough/x HTTP/1.1\r\nHost: a.example\r\n\r\n", std::nullopt},
      {"POST /.well-known/acme-challenge/tok HTTP/1.1\r\nHost: a.example\r\n\r\n", std::nullopt},
      {line + "Host: a.example\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(acme_host(c.head), c.host) << c.head;
}

TEST(IngressLimiter, ThirtyConnectionsPerAddressAndMinuteWithIpv6ByPrefix) {
  AddressLimiter limiter(IngressOptions{});
  const auto v4 = tovrel::io::SocketAddr::loopback_v4(1000);
  // The second argument is the minute: thirty calls in minute 7 use up the allowance, the next is
  // refused, and minute 8 starts afresh.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(limiter.allow_at(v4, 7));
  EXPECT_FALSE(limiter.allow_at(v4, 7));
  EXPECT_TRUE(limiter.allow_at(v4, 8));
  // ::1 and ::2 share their /64.
  auto one = tovrel::io::SocketAddr::loopback_v6(1);
  auto two = one;
  // Changes only the last of the 16 address bytes, leaving the first eight, the /64, equal.
  reinterpret_cast<sockaddr_in6*>(&two.storage)->sin6_addr.s6_addr[15] = 2;
  // The two addresses alternate, 15 calls each. Counted apart, neither would reach 30 and the call
  // after the loop would pass.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(limiter.allow_at(i % 2 ? one : two, 7));
  EXPECT_FALSE(limiter.allow_at(one, 7));
}

}  // namespace
}  // namespace tovrel_relay::server::ingress

namespace tovrel_relay::server::tunnel {
namespace {

TEST(TunnelUsageStore, KeysBelongToTheirAccountAndItsDialsOnly) {
  // A dial key matches the account at either end, but by the whole id: "acc_a" must not match
  // "acc_ab", of which it is a prefix.
  EXPECT_TRUE(names_any("acc_b/dial/acc_a", {"acc_a"}));
  EXPECT_TRUE(names_any("acc_b/dial/acc_a", {"acc_b"}));
  EXPECT_FALSE(names_any("acc_b/dial/acc_ab", {"acc_a"}));
  EXPECT_TRUE(names_any("acc_a/ingress", {"acc_a"}));
  // The two LIKE wildcards and the backslash itself each gain a backslash, so an id containing "_"
  // matches only itself.
  EXPECT_EQ(like_escaped(R"(a_b%c\d)"), R"(a\_b\%c\\d)");
  // In a January the cutoff is the January before; in a December, the December before.
  EXPECT_EQ(prune_cutoff(1'799'000'000), 202601u);  // 2027-01
  // One second before 2027 begins in UTC, so the month is still December 2026. The result is year
  // times 100 plus month, one year back.
  EXPECT_EQ(prune_cutoff(1'798'761'599), 202512u);  // 2026-12-31
}

}  // namespace
}  // namespace tovrel_relay::server::tunnel
