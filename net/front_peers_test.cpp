/*
 * Registers loopback connections in the front peer table and looks them up from the server's side,
 * as a client's or as a tunnel's. An entry lasts while its PeerEntry lives, so each case keeps the
 * returned object in a variable through its lookups. The cases share one process-wide table and
 * stay apart by using front ports of their own, 40001 to 40005.
 */
#include "net/front_peers.hpp"

#include <cstring>

#include <netinet/in.h>

#include <gtest/gtest.h>

namespace tovrel::net::front_peers {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid address.
io::SocketAddr addr(std::string_view ip_text, std::uint16_t port) { return IpAddr::parse(ip_text)->with_port(port); }

// Works on its own copy of the address, which must hold an IPv6 socket address for the cast to
// fit.
io::SocketAddr with_scope(io::SocketAddr a, std::uint32_t flow, std::uint32_t scope) {
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  sin6->sin6_flowinfo = flow;
  sin6->sin6_scope_id = scope;
  return a;
}

TEST(FrontPeers, LookupsTakeTheRegisteringOrderAndEndWithTheEntry) {
  auto front = addr("127.0.0.1", 40001);
  auto server = addr("127.0.0.1", 8080);
  {
    auto entry = register_client(front, server, *IpAddr::parse("100.101.1.2"));
    EXPECT_EQ(peer_of(front, server), IpAddr::parse("100.101.1.2"));
    // The key is an ordered pair, so swapped ends find nothing.
    EXPECT_FALSE(peer_of(server, front));
    EXPECT_FALSE(tunnel_stream(front, server));
    EXPECT_FALSE(is_tunnel(front, server));
    // A dual-stack server sees the same connection in mapped form.
    EXPECT_EQ(peer_of(addr("::ffff:127.0.0.1", 40001), addr("::ffff:127.0.0.1", 8080)), IpAddr::parse("100.101.1.2"));
  }
  EXPECT_FALSE(peer_of(front, server));
}

TEST(FrontPeers, Ipv6KeysIgnoreFlowLabelAndScope) {
  auto front = addr("::1", 40002);
  auto server = addr("::1", 8080);
  auto entry = register_client(front, server, *IpAddr::parse("::ffff:100.64.0.7"));
  auto seen = peer_of(with_scope(front, 7, 3), with_scope(server, 1, 2));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->is_v4());  // stored in IPv4 form
  EXPECT_EQ(*seen, IpAddr::parse("100.64.0.7"));
}

TEST(FrontPeers, TunnelEntriesCarryNameAndConsecutiveSequence) {
  auto server = addr("127.0.0.1", 8080);
  auto a = register_tunnel_named(addr("127.0.0.1", 40003), server, "node.example.test");
  auto b = register_tunnel_named(addr("127.0.0.1", 40004), server, std::nullopt);
  auto first = tunnel_stream(addr("127.0.0.1", 40003), server);
  auto second = tunnel_stream(addr("127.0.0.1", 40004), server);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name, "node.example.test");
  EXPECT_FALSE(second->name);
  // Holds only while nothing else in the process draws a sequence number between the two
  // registrations.
  EXPECT_EQ(second->sequence, first->sequence + 1);
  EXPECT_TRUE(is_tunnel(addr("127.0.0.1", 40004), server));
  EXPECT_FALSE(peer_of(addr("127.0.0.1", 40003), server));
}

TEST(FrontPeers, ARegistrationReplacesTheKeysEntry) {
  auto front = addr("127.0.0.1", 40005);
  auto server = addr("127.0.0.1", 8080);
  auto tunnel = register_tunnel_named(front, server, std::nullopt);
  // Both entries are alive here under one key, and the later registration decides the lookups.
  auto client = register_client(front, server, *IpAddr::parse("100.64.0.1"));
  EXPECT_FALSE(is_tunnel(front, server));
  EXPECT_EQ(peer_of(front, server), IpAddr::parse("100.64.0.1"));
}

}  // namespace
}  // namespace tovrel::net::front_peers
