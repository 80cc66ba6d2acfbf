/*
 * Checks the hand-off inside one process, with a recording sink in place of an HTTP server. No
 * port is opened: the loopback addresses are only lookup keys, so the port numbers merely have to
 * differ. The tests follow an offer from before it exists through use and refusal to its
 * withdrawal, and then the replacement of one offer by another.
 */
#include "net/front_handoff.hpp"

#include <mutex>

#include <gtest/gtest.h>

namespace tovrel::net::front_handoff {
namespace {

// A sink that keeps what it was handed, or refuses everything.
struct Taken {
  std::mutex mutex;
  std::vector<std::pair<io::Socket, Facts>> streams;
  bool refuse = false;

  Sink sink() {
    // The sink captures this object by pointer, so a `Taken` must outlive the offers made from it;
    // the tests declare it first. On refusal the socket parameter closes its end when the call
    // returns.
    return [this](io::Socket socket, Facts facts) {
      std::lock_guard lock(mutex);
      if (refuse) return false;
      streams.emplace_back(std::move(socket), std::move(facts));
      return true;
    };
  }
};

TEST(FrontHandoff, AStreamReachesTheServerOfferedUnderItsAddressWithItsFactsUntilTheOfferIsDropped) {
  const auto address = io::SocketAddr::loopback_v4(40401);
  Taken taken;
  EXPECT_FALSE(open(address, Facts{*IpAddr::parse("100.64.0.9")})) << "nothing offered yet";
  {
    auto offered = offer(address, taken.sink());
    EXPECT_FALSE(open(io::SocketAddr::loopback_v4(40402), Facts{*IpAddr::parse("100.64.0.9")})) << "another port";

    const auto ended = std::make_shared<std::atomic<bool>>(false);
    auto front = open(address, Facts{*IpAddr::parse("::ffff:100.64.0.9"), ended});
    ASSERT_TRUE(front);
    ASSERT_TRUE(*front);
    // The same address in its mapped form finds the same offer.
    auto tunnel = open(IpAddr::parse("::ffff:127.0.0.1")->with_port(40401),
                       Facts{front_peers::tunnel_origin("node.example.test")});
    ASSERT_TRUE(tunnel && *tunnel);
    ASSERT_EQ(taken.streams.size(), 2u);
    // Only the upstream address is made canonical for the lookup; `open` moves the facts on as
    // they were given.
    EXPECT_EQ(std::get<IpAddr>(taken.streams[0].second.origin), IpAddr::parse("::ffff:100.64.0.9"));
    const auto& origin = std::get<front_peers::TunnelOrigin>(taken.streams[1].second.origin);
    EXPECT_EQ(origin.name, "node.example.test");
    // Each tunnel origin takes a fresh number, so two streams can be told apart even under the
    // same name.
    EXPECT_NE(origin.sequence, front_peers::tunnel_origin(std::nullopt).sequence);

    // The two ends are one stream, and the front's word on its client travels with it.
    std::string_view hello = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_TRUE((*front)->write_all({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}));
    std::uint8_t buffer[64];
    (void)taken.streams[0].first.set_read_timeout(std::chrono::seconds(5));
    auto n = taken.streams[0].first.read_some(buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer), *n), hello);
    EXPECT_FALSE(taken.streams[0].second.client_ended->load());
    ended->store(true);
    EXPECT_TRUE(taken.streams[0].second.client_ended->load());

    taken.refuse = true;
    auto refused = open(address, Facts{*IpAddr::parse("100.64.0.9")});
    // The outer optional says that a server is offered, the inner result that it refused. Mixing
    // them up would send a refused connection over TCP.
    ASSERT_TRUE(refused) << "offered, so no TCP fallback";
    EXPECT_FALSE(*refused);
  }
  EXPECT_FALSE(open(address, Facts{*IpAddr::parse("100.64.0.9")})) << "the dropped offer is gone";
}

TEST(FrontHandoff, ALaterOfferUnderTheSameAddressReplacesTheEarlierOne) {
  const auto address = io::SocketAddr::loopback_v4(40403);
  Taken first, second;
  auto a = offer(address, first.sink());
  auto b = offer(address, second.sink());
  ASSERT_TRUE(open(address, Facts{*IpAddr::parse("100.64.0.9")}));
  EXPECT_TRUE(first.streams.empty());
  EXPECT_EQ(second.streams.size(), 1u);
  // The assignment withdraws by number, and the number of `a` left the list when `b` was offered.
  a = Offer();  // dropping the replaced offer leaves the newer one
  EXPECT_TRUE(open(address, Facts{*IpAddr::parse("100.64.0.9")}));
  EXPECT_EQ(second.streams.size(), 2u);
}

}  // namespace
}  // namespace tovrel::net::front_handoff
