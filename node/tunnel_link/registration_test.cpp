/*
 * Checks the zone and public name rules, the node file on a real temporary folder, the check of
 * the service's answer, and the failure texts with the clock. No service is contacted: answers are
 * built by hand and changed one field at a time, so each expectation points to one rule.
 */
#include "node/tunnel_link/registration.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel::node::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kConnectOrigin = "https://connect.example";
constexpr std::string_view kZone = "nodes.example.net";

TEST(TunnelRegistration, ZoneAndPublicNames) {
  {
    // Spaces, capitals and the final dot are all in one value, which also fixes the order in which
    // they are removed.
    tovrel::testing::ScopedEnv env(std::string(kZoneVariable), "  Nodes.Example.NET.  ");
    EXPECT_EQ(configured_zone(), "nodes.example.net");
  }
  // Only dots, only spaces and an unset variable must all fall back to the built-in zone.
  for (std::optional<std::string> value : {std::optional<std::string>("..."), std::optional<std::string>("   "),
                                           std::optional<std::string>()}) {
    tovrel::testing::ScopedEnv env(std::string(kZoneVariable), value);
    EXPECT_EQ(configured_zone(), default_zone());
  }
  EXPECT_EQ(expected_public_name("node_abcdefghij", "Nodes.Example.NET.."), "abcdefghij.nodes.example.net");
  // In turn: a body of 3 characters, a wrong prefix, and a body of 11 where 10 are needed.
  for (const char* id : {"node_abc", "nodeXabcdefghij", "node_abcdefghijk"}) {
    EXPECT_FALSE(expected_public_name(id, kZone)) << id;
  }
}

// Writes around `write_node_file`, so that a test can choose contents and modes which that
// function would not produce. The explicit `chmod` makes the mode independent of the umask and
// resets it when the file already exists from an earlier case.
void write_raw(const fs::path& node, std::string_view text, mode_t mode = 0600) {
  fs::create_directories(node / "connect");
  std::ofstream(node / "connect" / "node.json") << text;
  ::chmod((node / "connect" / "node.json").c_str(), mode);
}

TEST(TunnelRegistration, NodeFileIsUsableOnlyForItsOriginAndZone) {
  tovrel::testing::TempDir node;
  NodeFile file{std::string(kConnectOrigin), "node_abcdefghij", "abcdefghij.nodes.example.net", std::string(43, 'p'), std::nullopt};
  ASSERT_TRUE(write_node_file(node.path(), file));
  struct stat st {};
  ::stat((node / "connect" / "node.json").c_str(), &st);
  // The mask drops the file type bits, which `st_mode` holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = load_node_file(node.path(), kConnectOrigin, kZone);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->node_id, "node_abcdefghij");
  EXPECT_FALSE(loaded->device_id);
  EXPECT_FALSE(load_node_file(node.path(), "https://other.example", kZone));
  EXPECT_FALSE(load_node_file(node.path(), kConnectOrigin, "other.zone"));

  // The members without the braces, so each case can append one more member and close the object
  // itself.
  const std::string base = R"("origin":"https://connect.example","node_id":"node_abcdefghij",)"
                           R"("public_name":"abcdefghij.nodes.example.net","pin":"p")";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    bool usable;
  };
  // Each refused case departs from a usable file in one respect. Spaces after a JSON text are
  // legal, so in the last case the size alone is what differs. "node_id missing" fails in the
  // parser, before its public name "x" could matter.
  const std::vector<Case> cases = {
      {"with a device id", "{" + base + R"(,"device_id":"dev1"})", 0600, true},
      {"one extra key", "{" + base + R"(,"extra":1})", 0600, false},
      {"node_id missing", R"({"origin":"https://connect.example","public_name":"x","pin":"p"})", 0600, false},
      {"a repeated key", "{" + base + R"(,"pin":"q"})", 0600, false},
      {"group-readable", "{" + base + "}", 0640, false},
      {"65,537 bytes", "{" + base + "}" + std::string(65'537, ' '), 0600, false},
  };
  for (const auto& c : cases) {
    write_raw(node.path(), c.text, c.mode);
    EXPECT_EQ(load_node_file(node.path(), kConnectOrigin, kZone).has_value(), c.usable) << c.name;
  }
}

TEST(TunnelRegistration, AnswerMustBeThisNodesRegistration) {
  tovrel_relay::api::TunnelNodeView answer;
  answer.node_id = "node_abcdefghij";
  answer.device_id = "dev1";
  answer.pin = "pin";
  answer.public_name = "abcdefghij.nodes.example.net";
  EXPECT_TRUE(check_registration(answer, "pin", kZone, "dev1", std::nullopt));
  EXPECT_TRUE(check_registration(answer, "pin", kZone, std::nullopt, "node_abcdefghij"));
  // `Failure` compares its text too, so equality with this value also shows that no hint about the
  // zone was added.
  const Failure wrong{Failure::Kind::WrongRegistration, {}, 0};
  EXPECT_EQ(check_registration(answer, "other pin", kZone, "dev1", std::nullopt).error(), wrong);
  EXPECT_EQ(check_registration(answer, "pin", kZone, "dev2", std::nullopt).error(), wrong);
  // The answer agrees with itself here; it is refused because an earlier registration named
  // another node.
  EXPECT_EQ(check_registration(answer, "pin", kZone, "dev1", "node_zzzzzzzzzz").error(), wrong);
  // This node, named in another zone than this computer's: the refusal says which and what to set.
  answer.public_name = "abcdefghij.other.zone";
  EXPECT_EQ(check_registration(answer, "pin", kZone, "dev1", std::nullopt).error().message(),
            "Tovrel Connect named this computer abcdefghij.other.zone, which is not under the zone " + std::string(kZone) +
                " that this computer expects; set TOVREL_CONNECT_NODE_ZONE to the service's node_zone");
  // The id, pin and device still fit, but a text that is not a name must not be quoted in the
  // hint, so the text stays empty.
  answer.public_name = "not a name";
  EXPECT_EQ(check_registration(answer, "pin", kZone, "dev1", std::nullopt).error(), wrong);
}

TEST(TunnelRegistration, FailureTextsRefusalCodesAndTheClock) {
  EXPECT_EQ(Failure::refused("account_limit", 403).message(), "Tovrel Connect refused the tunnel (403 account_limit)");
  EXPECT_EQ(Failure::offline("no answer").message(), "Tovrel Connect could not be reached: no answer");
  EXPECT_EQ(refusal_code(R"({"error":{"code":"tunnel_limit"}})"), "tunnel_limit");
  EXPECT_EQ(refusal_code(R"({"error":{"code":5}})"), "");
  // A body that cannot be parsed gives an empty code instead of an exception.
  EXPECT_EQ(refusal_code("not json"), "");
  SystemClock clock;
  std::atomic<bool> stop{false};
  EXPECT_TRUE(clock.wait(0ms, stop));
  // With the flag already set, the 10 s wait must return at once; the 5 s bound on the clock's own
  // time would fail if it had slept through.
  stop = true;
  EXPECT_FALSE(clock.wait(10s, stop));
  EXPECT_LE(clock.now(), 5s);
}

}  // namespace
}  // namespace tovrel::node::tunnel
