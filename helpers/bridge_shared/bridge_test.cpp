/*
 * Pins down the limits and the byte layout the bridge code keeps, for frames read and written, the
 * socket path and base64 text. The header helper builds the length prefix on its own, so an
 * encoder and a reader that agreed on another layout would still fail here.
 */
#include "helpers/bridge_shared/bridge.hpp"

#include <gtest/gtest.h>

namespace tovrel::helpers::bridge {
namespace {

std::string header(std::uint32_t n) {
  // Four bytes, highest first: header(3) is 00 00 00 03. The braces make a list of chars, so the
  // zero bytes stay in the string.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(BridgeFrames, AFrameArrivingByteByByteIsGivenOnlyWhenWhole) {
  FrameReader reader(16);
  const std::string frame = header(3) + "{ }";
  // Stops one byte short: the frame has 4 + 3 = 7 bytes, and the seventh is appended after the
  // loop.
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    auto step = reader.append(frame.substr(i, 1));
    ASSERT_TRUE(step);
    EXPECT_FALSE(*step);
  }
  auto last = reader.append(frame.substr(frame.size() - 1));
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, "{ }");
  // A finished reader gives the same body again for an empty piece, but takes no further byte.
  EXPECT_EQ(**reader.append(""), "{ }");
  EXPECT_EQ(reader.append("x").error(), FrameError::trailing_bytes);
}

TEST(BridgeFrames, HeadersOutsideTheLimitsFailBeforeAnyBody) {
  EXPECT_EQ(FrameReader(16).append(header(0)).error(), FrameError::empty);
  EXPECT_EQ(FrameReader(16).append(header(17)).error(), FrameError::too_large);
  EXPECT_TRUE(FrameReader(16).append(header(16) + std::string(16, 'a')).value().has_value());
  EXPECT_EQ(FrameReader(16).append(header(2) + "abc").error(), FrameError::trailing_bytes);
  EXPECT_EQ(encode_frame("", 16).error(), FrameError::empty);
  EXPECT_EQ(encode_frame(std::string(kMaxRequestBytes + 1, 'a'), kMaxRequestBytes).error(), FrameError::too_large);
  auto frame = encode_frame("{}", 16);
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::string(frame->begin(), frame->end()), header(2) + "{}");
}

TEST(BridgeFrames, TheSocketPathMustStayBelow104Bytes) {
  const std::string tail = "/bridge/cp.sock";
  EXPECT_TRUE(bridge_socket_path("/" + std::string(103 - tail.size() - 1, 'c')));
  EXPECT_FALSE(bridge_socket_path("/" + std::string(104 - tail.size() - 1, 'c')));
}

TEST(WireBytes, OnlyCanonicalPaddedBase64WithinTheLimitDecodes) {
  EXPECT_FALSE(wire_bytes("", 64));
  EXPECT_FALSE(wire_bytes("AQ", 64));
  EXPECT_FALSE(wire_bytes("AR==", 64));  // unused bits set
  EXPECT_FALSE(wire_bytes("AQID\n", 64));
  EXPECT_FALSE(wire_bytes("-_-_", 64));
  // 84 characters are 21 groups of 3 bytes, 63 in all, and "AA==" adds the 64th.
  const std::string b64_64 = std::string(84, 'A') + "AA==";
  EXPECT_EQ(wire_bytes(b64_64, 64)->size(), 64u);
  EXPECT_FALSE(wire_bytes(std::string(84, 'A') + "AAA=", 64));  // 65 bytes
  EXPECT_EQ(*wire_bytes("AQID", 3), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace tovrel::helpers::bridge
