#include "net/address.hpp"

#include <gtest/gtest.h>

#include "tests/support/hostile_json.hpp"

namespace tovrel::net {
namespace {

// For texts known to parse: the result is dereferenced without a check.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

TEST(IpAddr, ClassesJudgeMappedAddressesByTheirIpv4Form) {
  struct Case {
    std::string_view text;
    bool tailnet;
    bool loopback;
  } cases[] = {
      {"100.64.0.1", true, false},      {"100.127.255.255", true, false}, {"100.128.0.1", false, false},
      {"100.63.255.255", false, false}, {"::ffff:100.64.0.1", true, false}, {"fd7a:115c:a1e0::1", true, false},
      {"fd7a:115c:a1e1::1", false, false}, {"127.0.0.1", false, true},    {"127.9.9.9", false, true},
      {"::1", false, true},             {"::ffff:127.0.0.1", false, true}, {"10.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = IpAddr::parse(c.text);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->is_tailnet(), c.tailnet);
    EXPECT_EQ(tailnet::is_tailnet_peer(*a), c.tailnet);
    EXPECT_EQ(a->is_loopback(), c.loopback);
  }
}

TEST(IpAddr, ParsesOnlyUsualTextForms) {
  // Ports, brackets, zone names and a trailing blank belong to other notations, so a caller has to
  // strip them before parsing.
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4 ", "01.2.3.4.5", "100.64.0.1:80", "[::1]", "fe80::1%eth0", "x"}) {
    EXPECT_FALSE(IpAddr::parse(bad)) << bad;
  }
  // Equality includes the family flag, so this holds only if canonical() really yields an IPv4
  // value.
  EXPECT_EQ(ip("::ffff:1.2.3.4").canonical(), ip("1.2.3.4"));
  EXPECT_EQ(ip("fd7a:115c:a1e0::1").text(), "fd7a:115c:a1e0::1");
}

TEST(TailscaleStatus, KeepsTailnetAddressesIpv4FirstWithoutRepeats) {
  auto self = tailnet::parse_status(R"({"BackendState":"Running","Self":{"TailscaleIPs":
      ["fd7a:115c:a1e0::5","10.1.2.3","100.101.1.2",7,"100.101.1.2","not an ip","fd7a:115c:a1e0::5"]}})");
  EXPECT_TRUE(self.running);
  ASSERT_EQ(self.addresses.size(), 2u);
  EXPECT_EQ(self.addresses[0], ip("100.101.1.2"));
  EXPECT_EQ(self.addresses[1], ip("fd7a:115c:a1e0::5"));
  EXPECT_EQ(self.ipv4(), ip("100.101.1.2"));
  EXPECT_EQ(self.ipv6(), ip("fd7a:115c:a1e0::5"));
}

TEST(TailscaleStatus, ADeepStatusIsUnreadableAndAWideOneReadsAsRunning) {
  for (const auto& input : testing::hostile_json("Self")) {
    // Dropping the first character, the opening brace, lets the hostile members continue the
    // object begun here.
    const std::string text = R"({"BackendState":"Running",)" + input.text.substr(1);
    auto self = tailnet::parse_status(text);
    EXPECT_EQ(self.running, !input.deep) << input.name;
    EXPECT_TRUE(self.addresses.empty()) << input.name;
  }
}

TEST(TailscaleStatus, AnythingButARunningBackendGivesNoAddresses) {
  for (std::string_view text : {"", "not json", "[]", R"({"BackendState":"Stopped","Self":{"TailscaleIPs":["100.64.0.1"]}})",
                                R"({"BackendState":1})"}) {
    auto self = tailnet::parse_status(text);
    EXPECT_FALSE(self.running) << text;
    EXPECT_TRUE(self.addresses.empty()) << text;
  }
  // Running and having addresses are separate answers: without Self the first is true and the list
  // is empty.
  auto bare = tailnet::parse_status(R"({"BackendState":"Running"})");
  EXPECT_TRUE(bare.running);
  EXPECT_TRUE(bare.addresses.empty());
}

TEST(TailnetAddresses, KeepStatusOrderOfAssignedTailnetAddresses) {
  // 127.0.0.1 binds here but is no tailnet address; 100.64.0.9 is not assigned here.
  auto here = tailnet::assigned({ip("127.0.0.1"), ip("0.0.0.0"), ip("100.64.0.9")});
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0], ip("127.0.0.1"));
  auto kept = tailnet::addresses({ip("100.64.0.2"), ip("100.64.0.1"), ip("10.0.0.1")},
                                 {ip("100.64.0.1"), ip("10.0.0.1"), ip("100.64.0.2")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], ip("100.64.0.2"));
  EXPECT_EQ(kept[1], ip("100.64.0.1"));
}

}  // namespace
}  // namespace tovrel::net
