/*
 * Pins down how failed authentications are counted in 60-second windows and when a client is
 * refused. The counters are driven directly with made-up times, first by address, then by source,
 * then by tunnel stream. A listener is then driven through failure keys, which pick the counter
 * that a failure goes to. The last tests build those keys from a request's inputs and check which
 * input wins when several name a client. The key that records a failure must equal the key that is
 * checked later, so both sides of each test derive it the same way.
 */
#include "relay/front/failures.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::server::http {
namespace {

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// Spreads the low 24 bits of n over the last three octets, so n = 258 gives 10.0.1.2. Numbers
// below 2^24 give distinct addresses; from there on they repeat.
IpAddr nth_v4(std::uint32_t n) {
  return IpAddr::v4({10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                     static_cast<std::uint8_t>(n)});
}

// The base time in seconds. Time is an argument of the counters, so the tests step through a
// window without sleeping.
constexpr std::uint64_t kT = 1'000'000;

TEST(AuthFailures, ARemotePeerIsRefusedAtTwentyWithinItsWindowAndLoopbackAtTwoHundred) {
  AuthFailures failures;
  const IpAddr remote = ip("192.0.2.7");
  // Nineteen failures, one a second from kT to kT + 18, leave the count one short of the limit of
  // 20.
  for (int i = 0; i < 19; ++i) failures.record_for(remote, kT + i);
  EXPECT_FALSE(failures.limited_for(remote, kT + 20));
  failures.record_for(remote, kT + 20);
  // Refused in the last second of the window, 59 seconds after the first failure. The twentieth
  // failure, at kT + 20, must not push the end of the window back.
  EXPECT_TRUE(failures.limited_for(remote, kT + 59));
  // The window began at the first failure and lasts 60 seconds.
  EXPECT_FALSE(failures.limited_for(remote, kT + 60));
  // This failure opens a new window with a count of one. Had the old twenty been carried over, the
  // next check would refuse.
  failures.record_for(remote, kT + 61);
  EXPECT_FALSE(failures.limited_for(remote, kT + 61));

  const IpAddr loopback = ip("127.9.0.1");
  for (int i = 0; i < 199; ++i) failures.record_for(loopback, kT);
  EXPECT_FALSE(failures.limited_for(loopback, kT));
  failures.record_for(loopback, kT);
  EXPECT_TRUE(failures.limited_for(loopback, kT));
  EXPECT_FALSE(failures.limited_for(ip("192.0.2.8"), kT));
}

TEST(AuthFailures, AFloodOfNewAddressesCostsTheOldestWindowsNotTheNewcomers) {
  AuthFailures failures;
  const IpAddr member = ip("192.0.2.7");
  // Twice as many addresses as the map holds, all in the same second. None of these windows has
  // expired, so room can come only from dropping live ones.
  for (std::uint32_t n = 0; n < 2 * kMaxFailureEntries; ++n) failures.record_for(nth_v4(n), kT + 40);
  // A member that never failed is never refused, however full the map is.
  EXPECT_FALSE(failures.limited_for(member, kT + 41));
  // A newcomer that fails is counted under its own address.
  for (std::uint32_t n = 0; n < kPeerThreshold - 1; ++n) failures.record_for(member, kT + 41);
  // One failure below the threshold. The next one tips it, which shows that the member's count was
  // kept from call to call although the map had been filled.
  EXPECT_FALSE(failures.limited_for(member, kT + 41));
  failures.record_for(member, kT + 41);
  EXPECT_TRUE(failures.limited_for(member, kT + 41));
  // The flooder's addresses are still counted one by one.
  const IpAddr flooder = ip("203.0.113.5");
  // Another new address needs room in the full map.
  for (std::uint32_t n = 0; n < kPeerThreshold; ++n) failures.record_for(flooder, kT + 42);
  EXPECT_TRUE(failures.limited_for(flooder, kT + 42));
  // The member's window began at kT + 41, after the flood's at kT + 40, so making room for the
  // later address must not have cost the member its count.
  EXPECT_TRUE(failures.limited_for(member, kT + 42));
}

TEST(AgentAuthFailures, AFullMapStillCountsANewSourceOnItsOwn) {
  AgentAuthFailures failures;
  // Ten more sources than the map holds, all with live windows.
  for (std::uint32_t n = 0; n < kMaxFailureEntries + 10; ++n) failures.record(Source::of(nth_v4(n)), kT);
  const auto newcomer = Source::of(ip("198.51.100.4"));
  // A full map must not put new sources into one common window, or this one would be refused
  // before its first failure.
  EXPECT_FALSE(failures.limited(newcomer, kT + 1));
  for (std::uint32_t n = 0; n < kAgentSourceThreshold; ++n) failures.record(newcomer, kT + 1);
  EXPECT_TRUE(failures.limited(newcomer, kT + 1));
  EXPECT_FALSE(failures.limited(Source::of(ip("198.51.100.5")), kT + 1));
}

TEST(Source, ForwardedAddressesNameAnAddressOrA64BitNetwork) {
  // The last entry of the list counts. Proxies append the address they saw, so entries further
  // left may be whatever the client sent.
  EXPECT_EQ(Source::from_forwarded("10.0.0.1, 192.0.2.7"), Source::of(ip("192.0.2.7")));
  // Spaces around the address are dropped, and both addresses share the first 64 bits,
  // 2001:db8:1:2. One host can change the other 64 bits at will, and would otherwise get a new
  // window each time.
  EXPECT_EQ(Source::from_forwarded(" 2001:db8:1:2:3:4:5:6 "), Source::from_forwarded("2001:db8:1:2:ffff::1"));
  EXPECT_NE(Source::from_forwarded("2001:db8:1:2::1"), Source::from_forwarded("2001:db8:1:3::1"));
  // An IPv4 address written in its IPv6-mapped form is the same source as the plain one. Cut to 64
  // bits instead, all mapped addresses would fall together.
  EXPECT_EQ(Source::from_forwarded("::ffff:192.0.2.7"), Source::of(ip("192.0.2.7")));
  EXPECT_EQ(Source::from_forwarded("not an address"), std::nullopt);
  // The trailing comma makes the last entry empty. The result is no source, not a step back to the
  // entry before it.
  EXPECT_EQ(Source::from_forwarded("192.0.2.7,"), std::nullopt);
  EXPECT_EQ(Source::from_forwarded(std::nullopt), std::nullopt);
}

TEST(AgentAuthFailures, SourcesHaveTheirOwnWindowAndTheRestShareOne) {
  AgentAuthFailures failures;
  const auto source = Source::from_forwarded("192.0.2.7");
  for (int i = 0; i < 20; ++i) failures.record(source, kT);
  EXPECT_TRUE(failures.limited(source, kT));
  EXPECT_FALSE(failures.limited(Source::from_forwarded("192.0.2.8"), kT));

  // Failures without a source share one window with a limit of 600 in place of 20, since many
  // clients may stand behind it.
  for (int i = 0; i < 599; ++i) failures.record(std::nullopt, kT);
  EXPECT_FALSE(failures.limited(std::nullopt, kT));
  failures.record(std::nullopt, kT);
  EXPECT_TRUE(failures.limited(std::nullopt, kT));
  EXPECT_FALSE(failures.limited(Source::from_forwarded("192.0.2.9"), kT));
  // An expired window starts over when it is checked.
  EXPECT_FALSE(failures.limited(std::nullopt, kT + 60));
  EXPECT_FALSE(failures.limited(source, kT + 60));
  // The first failure after the expired window, so the count is 1 of 20 and not 21.
  failures.record(source, kT + 61);
  EXPECT_FALSE(failures.limited(source, kT + 61));
}

TEST(TunnelDeviceFailures, AStreamIsRefusedAtTenAndEveryStreamAtTwelveHundred) {
  TunnelDeviceFailures failures;
  for (int i = 0; i < 10; ++i) failures.record(1, kT);
  EXPECT_EQ(failures.limited(1, kT), TunnelRefusal::Stream);
  EXPECT_EQ(failures.limited(2, kT), TunnelRefusal::None);
  // 1190 streams with one failure each, plus the ten of stream 1, make 1200. No single new stream
  // comes near its own limit of ten.
  for (std::uint64_t s = 100; s < 100 + 1190; ++s) failures.record(s, kT);
  // Stream 2 has no failure of its own and is refused for the total alone.
  EXPECT_EQ(failures.limited(2, kT), TunnelRefusal::Node);
  EXPECT_EQ(failures.limited(2, kT + 60), TunnelRefusal::None);
}

TEST(Listener, CountsAndChecksEachKeyWithItsCounter) {
  Listener counted;
  counted.counters = std::make_unique<FailureCounters>();
  Listener uncounted;
  const FailureKey keys[] = {FailureKey::agent(std::nullopt), FailureKey::of_peer(ip("192.0.2.7")),
                             FailureKey::tunnel_stream(4)};
  for (const auto& key : keys) {
    // 600 is the highest limit among these keys: 600 for the shared window, 20 for a remote peer
    // and 10 for a stream. A listener without counters accepts the same calls and refuses nothing.
    for (int i = 0; i < 600; ++i) {
      counted.record_failure(key, kT);
      uncounted.record_failure(key, kT);
    }
    EXPECT_TRUE(counted.limited(key, kT).refused) << key.bucket();
    EXPECT_FALSE(uncounted.limited(key, kT).refused) << key.bucket();
  }
  // Each peer is a window of its own.
  EXPECT_FALSE(counted.limited(FailureKey::of_peer(ip("192.0.2.8")), kT).refused);
  // The plain tunnel key has no limit here: 2000 failures, more than the 1200 for all streams,
  // still do not refuse it.
  for (int i = 0; i < 2000; ++i) counted.record_failure(FailureKey::tunnel(), kT);
  EXPECT_FALSE(counted.limited(FailureKey::tunnel(), kT).refused);
  // One failure on each of 600 streams joins the 600 of stream 4 and reaches 1200, so stream 9999,
  // which has none, is refused node-wide.
  for (int i = 0; i < 600; ++i) counted.record_failure(FailureKey::tunnel_stream(i + 10), kT);
  EXPECT_TRUE(counted.limited(FailureKey::tunnel_stream(9999), kT).node_wide);

  EXPECT_EQ(FailureKey::agent(Source::from_forwarded("192.0.2.7")).bucket(), "source");
  EXPECT_EQ(FailureKey::agent(std::nullopt).bucket(), "shared");
}

TEST(Window, AWindowNearTheEndOfTimeNeverExpires) {
  // Adding 60 to this start would wrap around to 54, and the window would look long expired.
  Window window{std::numeric_limits<std::uint64_t>::max() - 5, 1};
  EXPECT_FALSE(window.expired(std::numeric_limits<std::uint64_t>::max()));
  Window full{kT, std::numeric_limits<std::uint32_t>::max()};
  // The count stays at its maximum. Wrapping to zero would lift a refusal in the middle of its
  // window.
  full.count_one(kT);
  EXPECT_EQ(full.count, std::numeric_limits<std::uint32_t>::max());
}

// A request's inputs: its scope and path, then what the case adds.
KeyInputs inputs(Scope scope, std::string_view path, std::optional<IpAddr> remote = std::nullopt) {
  KeyInputs in;
  in.scope = scope;
  in.path = path;
  in.remote = remote;
  return in;
}

KeyInputs forwarded(KeyInputs in, std::string_view value, bool trusted) {
  in.forwarded_for = value;
  in.forwarded_trusted = trusted;
  return in;
}

KeyInputs streamed(KeyInputs in, std::uint64_t id) {
  in.tunnel_stream = id;
  return in;
}

KeyInputs fronted(KeyInputs in) {
  in.has_front_addr = true;
  return in;
}

TEST(FailureKey, FollowsTheWayTheRequestCame) {
  const auto remote = ip("192.0.2.7");
  // A tunnel stream gets a key of its own only where the listener has a front address. A trusted
  // forwarded value that does not parse falls into the shared window, although a remote address is
  // known.
  const std::pair<KeyInputs, std::string_view> cases[] = {
      {streamed(inputs(Scope::Node, "/v1/me"), 5), "tunnel"},
      {streamed(inputs(Scope::Public, "/mcp"), 5), "tunnel"},
      {streamed(fronted(inputs(Scope::Tailnet, "/v1/me")), 5), "tunnel_stream"},
      {inputs(Scope::Node, "/v1/me", remote), "source"},
      {inputs(Scope::Public, "/v1/sync/head", remote), "source"},
      {forwarded(inputs(Scope::Node, "/p/key/x", remote), "198.51.100.1", true), "source"},
      {forwarded(inputs(Scope::Node, "/mcp", remote), "garbage", true), "shared"},
      {fronted(inputs(Scope::TailnetFull, "/mcp", remote)), "peer"},
  };
  for (const auto& [in, bucket] : cases) EXPECT_EQ(failure_key(in).bucket(), bucket) << in.path;

  // A client's own X-Forwarded-For names no window: every forged value would get a fresh one.
  EXPECT_EQ(failure_key(forwarded(inputs(Scope::Node, "/mcp", remote), "203.0.113.9", false)).source,
            Source::of(remote));
  EXPECT_EQ(failure_key(forwarded(inputs(Scope::Node, "/mcp"), "203.0.113.9", true)).source,
            Source::of(ip("203.0.113.9")));
  KeyInputs via_front = forwarded(inputs(Scope::Node, "/mcp", ip("127.0.0.1")), "203.0.113.9", false);
  // The peer that the front reports replaces the loopback address of the local connection, which
  // would otherwise be the same for all forwarded clients.
  via_front.front_peer = ip("198.51.100.4");
  EXPECT_EQ(failure_key(via_front).source, Source::of(ip("198.51.100.4")));

  // Behind the edge the network it signed names the client, before any forwarded address.
  KeyInputs signed_in = forwarded(inputs(Scope::Public, "/v1/sync/head", ip("127.0.0.1")), "203.0.113.9", true);
  signed_in.verified_prefix = "198.51.100.0/24";
  EXPECT_EQ(failure_key(signed_in).source, Source::of_prefix("198.51.100.0/24"));
  EXPECT_NE(Source::of_prefix("198.51.100.0/24"), Source::of_prefix("198.51.101.0/24"));

  KeyInputs front = fronted(inputs(Scope::Tailnet, "/v1/me", ip("127.0.0.1")));
  // The front's peer wins over the socket address, and its mapped form is reduced to plain IPv4,
  // so one device has one window in both notations.
  front.front_peer = ip("::ffff:100.64.0.9");
  EXPECT_EQ(failure_key(front).peer, ip("100.64.0.9"));
  EXPECT_EQ(failure_key(fronted(inputs(Scope::Tailnet, "/v1/me", ip("::ffff:100.64.0.8")))).peer, ip("100.64.0.8"));
  EXPECT_EQ(failure_key(fronted(inputs(Scope::Tailnet, "/v1/me"))).peer, IpAddr::v4({0, 0, 0, 0}));
}

// Twenty made-up tokens from one client refused every client of the hosted listener.
TEST(FailureKey, AClientsFailuresNeverRefuseAnotherClient) {
  Listener listener;
  listener.counters = std::make_unique<FailureCounters>();
  // Both edge clients have the same socket address and the same forwarded address. The signed
  // prefix is the one thing that tells them apart.
  KeyInputs edge_a = forwarded(inputs(Scope::Public, "/v1/sync/head", ip("127.0.0.1")), "203.0.113.9", true);
  edge_a.verified_prefix = "203.0.113.0/24";
  KeyInputs edge_b = edge_a;
  edge_b.verified_prefix = "198.51.100.0/24";
  // Each pair is as close as two separate clients can be: neighbouring IPv4 addresses,
  // neighbouring /64 networks, and two signed prefixes.
  const std::pair<KeyInputs, KeyInputs> pairs[] = {
      {inputs(Scope::Public, "/v1/sync/head", ip("192.0.2.7")), inputs(Scope::Public, "/v1/sync/head", ip("192.0.2.8"))},
      {inputs(Scope::Public, "/v1/account", ip("2001:db8:1:2::7")), inputs(Scope::Public, "/v1/account", ip("2001:db8:1:3::7"))},
      {edge_a, edge_b},
  };
  for (const auto& [attacker, bystander] : pairs) {
    for (std::uint32_t i = 0; i < kAgentSourceThreshold; ++i) listener.record_failure(failure_key(attacker), kT);
    EXPECT_TRUE(listener.limited(failure_key(attacker), kT).refused) << attacker.path;
    EXPECT_FALSE(listener.limited(failure_key(bystander), kT).refused) << bystander.path;
  }
}

}  // namespace
}  // namespace tovrel_relay::server::http
