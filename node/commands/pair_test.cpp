/*
 * Checks the pairing helpers on fixed inputs, and `make` on the refusals it gives without a
 * running node. The helpers are tested in the order in which `make` uses their results: host and
 * alternatives, name, then the joined link. The QR test takes the drawing apart again to check its
 * shape, not the encoded data.
 */
#include "node/commands/pair.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "node/commands/control.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::node::pair {
namespace {

TEST(PairingLink, KeepsOnlyAlternativesADeviceCanUse) {
  const std::string host = origin_host("https://100.64.0.7:8444");
  EXPECT_EQ(host, "100.64.0.7");
  EXPECT_EQ(origin_host("https://[fd7a:115c:a1e0::7]:8444"), "[fd7a:115c:a1e0::7]");
  // The refused entries each break one rule: the host itself, loopback, link-local or unspecified
  // addresses, a mapped IPv4 address, a spelling other than the standard one, a port, or a
  // malformed or single-label name. "[fd7a:0:0::7]" is a correct address whose standard text is
  // fd7a::7.
  const std::pair<const char*, bool> cases[] = {
      {"node.example.ts.net", true},
      {"[fd7a:115c:a1e0::7]", true},
      {"100.64.0.8", true},
      {"100.64.0.7", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"0.0.0.0", false},
      {"100.064.0.8", false},
      {"[fe80::1]", false},
      {"[::1]", false},
      {"[::]", false},
      {"[::ffff:100.64.0.8]", false},
      {"[FD7A::7]", false},
      {"[fd7a:0:0::7]", false},
      {"Node.ts.net", false},
      {"node_1.ts.net", false},
      {"node.ts.net.", false},
      {"node.ts.net:8444", false},
      {"localhost", false},
      {"-node.ts.net", false},
      {"", false},
  };
  for (const auto& [candidate, accepted] : cases) EXPECT_EQ(is_alternative(candidate, host), accepted) << candidate;
}

TEST(PairingLink, EncodesTheNameForTheFragment) {
  EXPECT_EQ(encode_name("Caf\u00e9 Node"), "Caf%C3%A9%20Node");
  // Only controls, a line separator and spaces: nothing is left, so there is no name at all
  // instead of an empty one.
  EXPECT_EQ(encode_name("  \t\u0085 \u2028 "), std::nullopt);
  EXPECT_EQ(encode_name(std::string(50, 'n')), std::string(40, 'n'));
  // The 40th code point is the first of the two spaces, so this needs the second trim after the
  // cut.
  EXPECT_EQ(encode_name(std::string(39, 'n') + "  x"), std::string(39, 'n'));
  // The newline is dropped, not turned into a space, and "~" needs no escape.
  EXPECT_EQ(encode_name("a\nb~c"), "ab~c");
}

TEST(PairingLink, BuildsTheFragmentInOrderAndRefusesATooLongLink) {
  const std::string code = "tovrel_tcd_" + std::string(64, 'a');
  EXPECT_EQ(pair_link("https://100.64.0.7:8444", code, "PIN", {"node.ts.net", "[fd7a::7]"}, std::string("N")).value(),
            "https://100.64.0.7:8444/pair#" + code + "&pin=PIN&alt=node.ts.net,[fd7a::7]&name=N");
  EXPECT_EQ(pair_link("https://100.64.0.7:8444", code, "PIN", {}, std::nullopt).value(),
            "https://100.64.0.7:8444/pair#" + code + "&pin=PIN");
  EXPECT_EQ(pair_link("https://100.64.0.7:8444", code, std::string(3000, 'p'), {}, std::nullopt).error().message,
            "The pairing link is too long.");
  const Pairing pairing{"L", "O", "P", 7, {}};
  EXPECT_EQ(to_json(pairing).dump(), R"({"expires_at":7,"link":"L","origin":"O","pin":"P"})");
}

TEST(PairingLink, IsRefusedWhileNoNodeAnswers) {
  tovrel::testing::TempDir dir;
  auto none = make(dir.path(), 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().exit_code, 3);
  EXPECT_EQ(none.error().code, "not_running");
  // A state file that a killed node left behind, with nobody on its socket.
  serve::ServeState state;
  state.key_source = "file";
  // The temporary stream closes at the end of the statement, so the whole file is there when
  // `make` reads it.
  std::ofstream(dir / "state.json") << state.to_json();
  EXPECT_EQ(make(dir.path(), 10).error().code, "not_running");
  // The node is still not running here, so this message shows that the minutes are checked first.
  EXPECT_EQ(make(dir.path(), 11).error().message, "--minutes is a number from 1 to 10.");
}

TEST(PairingQrCode, DrawsAQuietZoneOfFullBlocksInOddWidth) {
  const auto drawing = qr::render("https://100.64.0.7:8444/pair#" + std::string(120, 'a'));
  ASSERT_TRUE(drawing);
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < drawing->size(); ++i) {
    // Splitting by bytes is sound because a newline byte never occurs inside a multi-byte UTF-8
    // character.
    if ((*drawing)[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back((*drawing)[i]);
    }
  }
  // The smallest QR code has 21 modules; with two quiet modules on either side that is 25 rows, or
  // 13 lines.
  ASSERT_GE(lines.size(), 13u);
  const std::string block = "\u2588";
  // Dividing bytes by the block's three bytes gives the columns only because the first line
  // consists of full blocks alone, which is checked below.
  const std::size_t columns = lines.front().size() / block.size();
  EXPECT_EQ(columns % 2, 1u);
  EXPECT_EQ(lines.size(), (columns + 1) / 2);
  std::string full;
  for (std::size_t i = 0; i < columns; ++i) full += block;
  EXPECT_EQ(lines.front(), full);
  // The last line has only a top row, of the quiet zone, whose missing bottom counts as light.
  EXPECT_EQ(lines.back(), full);
  // More bytes than the largest QR code can hold.
  EXPECT_FALSE(qr::render(std::string(8000, 'x')));
}

}  // namespace
}  // namespace tovrel_relay::node::pair
