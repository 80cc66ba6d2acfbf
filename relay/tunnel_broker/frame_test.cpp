/*
 * Checks the frame codec's byte layout and the order of its refusals, then the rules the sequencer
 * holds between a stream's opener and its acceptor. The codec cases are built by hand with header
 * and message, so decode is judged on bytes that encode did not produce. Each sequencer test
 * starts with a new Table, and the order of its calls matters: earlier calls set the ids, windows
 * and ends by which later ones are judged.
 */
#include "relay/tunnel_broker/frame.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::server::tunnel::frame {
namespace {

// Writes the stream id and the length highest byte first, with kind and flags between them.
// Nothing is checked, so a case can state a length that its bytes do not have. A length above
// 65,535 would lose its upper bits here.
std::vector<std::uint8_t> header(std::uint32_t id, std::uint8_t kind, std::uint8_t flags, std::size_t length) {
  return {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id), kind, flags, static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length & 0xff)};
}

std::vector<std::uint8_t> message(std::uint32_t id, std::uint8_t kind, std::uint8_t flags,
                                  std::vector<std::uint8_t> payload) {
  auto m = header(id, kind, flags, payload.size());
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

TEST(TunnelFrame, DecodeRefusesInRuleOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<DecodeError> error;
  };
  // One byte over the limit. The length field can still state 16,385 (0x40 0x01), so the length
  // agrees with the payload and the size rule is what refuses it.
  auto too_long = message(1, 1, 0, std::vector<std::uint8_t>(16'385, 'x'));
  // Where an input breaks two rules, the expected error fixes which comes first: stream 0 with
  // kind 9 must give ZeroStream. Flags add up as bits, so 6 is reset (4) with end (2). The last
  // three cases mark the accepted edges, among them exactly 16,384 bytes.
  const std::vector<Case> cases = {
      {"seven bytes", {0, 0, 0, 1, 1, 0, 0}, DecodeError::Short},
      {"length field says more", header(1, 1, 0, 3), DecodeError::LengthMismatch},
      {"payload over 16 KiB", too_long, DecodeError::TooLong},
      {"stream 0 (also bad kind)", message(0, 9, 0, {1}), DecodeError::ZeroStream},
      {"kind 4", message(1, 4, 0, {1}), DecodeError::BadKind},
      {"flags 16", message(1, 1, 16, {1}), DecodeError::BadFlags},
      {"reset with data", message(1, 1, 4, {1}), DecodeError::BadReset},
      {"reset with end", message(1, 1, 6, {}), DecodeError::BadReset},
      {"credit of 0", message(1, 1, 8, {0, 0, 0, 0}), DecodeError::BadCredit},
      {"credit of 3 bytes", message(1, 1, 8, {0, 0, 1}), DecodeError::BadCredit},
      {"empty data", message(1, 1, 0, {}), DecodeError::EmptyData},
      {"empty open", message(1, 1, 1, {}), std::nullopt},
      {"empty end", message(1, 1, 2, {}), std::nullopt},
      {"16 KiB of data", message(1, 3, 0, std::vector<std::uint8_t>(16'384, 'x')), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode(c.bytes);
    if (c.error) {
      // Stops the test here on the wrong alternative, because the std::get below would throw.
      ASSERT_TRUE(std::holds_alternative<DecodeError>(got)) << c.name;
      EXPECT_EQ(std::get<DecodeError>(got), *c.error) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<Frame>(got)) << c.name;
    }
  }
}

TEST(TunnelFrame, EncodeWritesTheHeaderAndDecodesBack) {
  std::vector<std::uint8_t> payload = {'h', 'i'};
  auto bytes = encode(0x01020304, Kind::Public, kOpen | kEnd, payload);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.bytes().begin(), bytes.bytes().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 2, 3, 0, 2, 'h', 'i'}));
  auto f = std::get<Frame>(decode(bytes.bytes()));
  EXPECT_EQ(f.stream, 0x01020304u);
  EXPECT_EQ(f.kind, Kind::Public);
  // A payload of 65,536 bytes or more writes 65,535 in the length field.
  auto big = encode(1, Kind::Device, 0, std::vector<std::uint8_t>(70'000, 0));
  // Bytes 6 and 7 are the length field. Plain truncation of 70,000 would leave 4,464 (0x11 0x70),
  // which would pass for a real length.
  EXPECT_EQ(big.bytes()[6], 0xff);
  EXPECT_EQ(big.bytes()[7], 0xff);
}

// One sequencer with shorthands for its two sides. The callback numbers the streams 1, 2, 3 as
// they open, and that int is the value the sequencer is instantiated with.
struct Table {
  Sequencer<int> seq;
  int opened = 0;
  Applied<int> opener(std::uint32_t id, std::uint8_t flags, std::size_t bytes = 0, Kind kind = Kind::Device) {
    std::vector<std::uint8_t> p(bytes, 'x');
    return seq.apply_parts(Direction::FromOpener, id, kind, flags, p, [&](std::uint32_t, Kind) { return ++opened; });
  }
  Applied<int> acceptor(std::uint32_t id, std::uint8_t flags, std::vector<std::uint8_t> p = {}) {
    return seq.apply_parts(Direction::FromAcceptor, id, Kind::Device, flags, p, [&](std::uint32_t, Kind) { return ++opened; });
  }
};

// Gives nothing for Ignored as well as for Opened and Existing, so a test that must tell those
// apart looks at the variant itself.
std::optional<SequenceError> error_of(const Applied<int>& a) {
  if (const auto* e = std::get_if<SequenceError>(&a)) return *e;
  return std::nullopt;
}

TEST(TunnelSequencer, OpensOnlyNewIdsFromTheOpener) {
  Table t;
  EXPECT_EQ(error_of(t.acceptor(1, kOpen)), SequenceError::OpenNotAllowed);
  EXPECT_TRUE(std::holds_alternative<Opened<int>>(t.opener(5, kOpen, 10)));
  EXPECT_EQ(t.seq.find(5)->window_from_opener, 65'536u - 10);
  EXPECT_EQ(error_of(t.opener(5, kOpen)), SequenceError::AlreadyOpen);
  EXPECT_EQ(error_of(t.opener(3, kOpen)), SequenceError::IdNotIncreasing);
  // Id 9 is above the highest opened so far, 5, so data on it is an error; data on an id already
  // used and removed is not.
  EXPECT_EQ(error_of(t.opener(9, 0, 1)), SequenceError::NotOpened);
  EXPECT_EQ(error_of(t.opener(5, 0, 1, Kind::Acme)), SequenceError::KindMismatch);
  // An id below the highest that is no longer in the table is ignored.
  EXPECT_TRUE(std::holds_alternative<Opened<int>>(t.opener(7, kOpen)));
  // The reset takes 7 out of the table, which leaves stream 5 as the one counted at the end.
  EXPECT_TRUE(std::holds_alternative<Existing<int>>(t.opener(7, kReset)));
  EXPECT_TRUE(std::holds_alternative<Ignored>(t.opener(7, 0, 1)));
  EXPECT_EQ(t.seq.size(), 1u);
}

TEST(TunnelSequencer, WindowsAndEndsAreHeldInBothDirections) {
  Table t;
  ASSERT_TRUE(std::holds_alternative<Opened<int>>(t.opener(1, kOpen)));
  // Receive window: 65,536 bytes, then the node's credit widens it.
  EXPECT_FALSE(error_of(t.opener(1, 0, 65'536)));
  EXPECT_EQ(error_of(t.opener(1, 0, 1)), SequenceError::WindowExceeded);
  auto credit = credit_payload(196'608);
  // The first 65,536 bytes used up the window, so this credit leaves 196,608, and the 16,384 bytes
  // that follow bring it to 180,224.
  EXPECT_FALSE(error_of(t.acceptor(1, kCredit, {credit.begin(), credit.end()})));
  EXPECT_FALSE(error_of(t.opener(1, 0, 16'384)));
  // A window above 16 MiB is refused.
  auto huge = credit_payload(16'777'216);
  EXPECT_EQ(error_of(t.seq.apply_parts(Direction::FromOpener, 1, Kind::Device, kCredit, huge,
                                       [](std::uint32_t, Kind) { return 0; })),
            SequenceError::WindowExceeded);
  // Ends: data after the peer's end is refused; both ends remove the stream.
  EXPECT_FALSE(error_of(t.opener(1, kEnd)));
  // The refusal leaves the stream in the table, so the acceptor's end below still finds it and
  // completes the removal.
  EXPECT_EQ(error_of(t.opener(1, 0, 1)), SequenceError::AfterEnd);
  auto last = t.acceptor(1, kEnd);
  ASSERT_TRUE(std::holds_alternative<Existing<int>>(last));
  EXPECT_TRUE(std::get<Existing<int>>(last).removed);
  EXPECT_EQ(t.seq.size(), 0u);
}

TEST(TunnelSequencer, OpeningPayloadAboveTheWindowIsRefused) {
  Table t;
  // One byte more than a new stream's window. The refused open must leave no entry behind.
  EXPECT_EQ(error_of(t.opener(1, kOpen, 65'537)), SequenceError::WindowExceeded);
  EXPECT_EQ(t.seq.size(), 0u);
  auto opened = t.opener(2, kOpen | kEnd, 3);
  ASSERT_TRUE(std::holds_alternative<Opened<int>>(opened));
  EXPECT_TRUE(t.seq.find(2)->opener_ended);
}

}  // namespace
}  // namespace tovrel_relay::server::tunnel::frame
