/*
 * Drives the client upgrade, the frame reader and the frame writer against byte strings in memory,
 * without a socket. `Script` plays the other end and hands out its bytes in pieces of a chosen
 * size, so heads and frames arrive split across reads, and `left()` tells how far the code under
 * test has read. `frame` builds frames by hand, so the tests of the reader's rules do not lean on
 * `encode_frame`; later tests feed the writer's output back through a `Reader`. A reader keeps its
 * state between calls, so the expectations follow the order of the scripted frames.
 */
#include "relay/tunnel_broker/ws.hpp"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "relay/tunnel_broker/frame.hpp"

namespace tovrel_relay::server::tunnel::ws {
namespace {

namespace codec = tovrel::codec;

// RFC 6455's own example key and its accept value.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string str(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Bytes given up front, read in small pieces.
class Script final : public Readable {
 public:
  explicit Script(std::string bytes, std::size_t piece = 5) : bytes_(std::move(bytes)), piece_(piece) {}
  io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    // The smallest of the three wins, so `at_` never passes the end; once the bytes are used up n
    // is 0, which a `Readable` means as the end of the stream.
    std::size_t n = std::min({out.size(), bytes_.size() - at_, piece_});
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// A server frame written by hand from RFC 6455's layout.
std::string frame(std::uint8_t first, std::string payload, int length_code = -1, bool masked = false) {
  std::string out(1, static_cast<char>(first));
  std::size_t n = payload.size();
  // Left at -1, the code is the shortest that fits. A forced code writes a longer form on purpose:
  // 100 bytes under code 126 get the length bytes 00 64.
  int code = length_code >= 0 ? length_code : (n < 126 ? static_cast<int>(n) : n < 65536 ? 126 : 127);
  out.push_back(static_cast<char>((masked ? 0x80 : 0) | code));
  if (code == 126) {
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else if (code == 127) {
    // Eight bytes, highest first: 65,535 becomes 00 00 00 00 00 00 ff ff.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((std::uint64_t{n} >> (8 * i)) & 0xff));
  }
  // Masking is an exclusive or with the key, so an all-zero key leaves the payload as it stands
  // and only the mask bit matters to the test.
  if (masked) out += std::string(4, '\0');
  return out + payload;
}

TEST(TunnelWsClient, RequestHeadHasEveryLineInOrder) {
  EXPECT_EQ(client::request("relay.example", "/v1/tunnel/node", kKey, "tok"),
            "GET /v1/tunnel/node HTTP/1.1\r\nHost: relay.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Protocol: tovrel-tunnel-v1\r\nAuthorization: Bearer tok\r\n\r\n");
  EXPECT_EQ(accept_key(kKey), kAccept);
}

TEST(TunnelWsClient, FinishChecksTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    HandshakeError::Kind kind;
    std::string message;
  };
  // The header name is in lower case and the good answer below still passes, so names match in any
  // case, while the first case shows that the subprotocol's value must match exactly.
  const std::string ok_accept = fmt::format("sec-websocket-accept: {}\r\n", kAccept);
  const std::vector<Case> cases = {
      {"upper-case subprotocol", "HTTP/1.1 101 Switching\r\n" + ok_accept + "Sec-WebSocket-Protocol: TOVREL-TUNNEL-V1\r\n\r\n",
       HandshakeError::Kind::Protocol, "wrong subprotocol"},
      {"no accept", "HTTP/1.1 101 Switching\r\nSec-WebSocket-Protocol: tovrel-tunnel-v1\r\n\r\n",
       HandshakeError::Kind::Protocol, "wrong Sec-WebSocket-Accept"},
      {"letters for status", "HTTP/1.1 abc Nope\r\n\r\n", HandshakeError::Kind::Io, "no status"},
      {"endless head", "HTTP/1.1 200 OK\r\n" + std::string(20'000, 'x'), HandshakeError::Kind::Io, "head too long"},
  };
  for (const auto& c : cases) {
    Script s(c.answer, 64);
    auto r = client::finish(s, kKey);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // A head that cannot be read is an Io error with its text in `io.detail`; a readable head with
    // a wrong value is a Protocol error with its text in `message`.
    EXPECT_EQ(c.kind == HandshakeError::Kind::Io ? r.error().io.detail : r.error().message, c.message) << c.name;
  }
  // A server may send frames right behind its answer. The five bytes of AFTER stand for them and
  // must stay in the stream for the reader that takes over.
  Script good("HTTP/1.1 101 Switching\r\n" + ok_accept + "Sec-WebSocket-Protocol: tovrel-tunnel-v1\r\n\r\nAFTER");
  EXPECT_TRUE(client::finish(good, kKey));
  EXPECT_EQ(good.left(), 5u);  // nothing after the head was taken
}

TEST(TunnelWsClient, RefusalBodyIsBoundedAndOptional) {
  // The announced length is above the 65,536 bound, so the body is cut there instead of failing
  // the refusal. Pieces of 70,000 are larger than the bound too, so the cut cannot come from the
  // script's piece size.
  Script big("HTTP/1.1 403 Forbidden\r\nContent-Length: 100000\r\n\r\n" + std::string(100'000, 'b'), 70'000);
  auto r = client::finish(big, kKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HandshakeError::Kind::Refused);
  EXPECT_EQ(r.error().status, 403);
  EXPECT_EQ(r.error().body.size(), 65'536u);
  Script none("HTTP/1.1 403 Forbidden\r\n\r\n");
  auto e = client::finish(none, kKey);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().body, "");
}

TEST(TunnelWsReader, RefusesFramesThatBreakTheRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view message;  // empty: TooLarge
  };
  // In the first byte 0x80 marks the final frame, 0x70 covers the reserved bits and the low four
  // bits are the opcode, so 0x09 is a ping that is not final. Close codes are two bytes, high one
  // first: 03 ed is 1005. The 65,535-byte case is also over the message limit yet expects the
  // length-form text, so that check has to come before the limit. The last case adds 16,000 and
  // 393 to 16,393, one byte over the limit.
  const std::vector<Case> cases = {
      {"reserved bit", frame(0xC2, "x"), "reserved bits set"},
      {"masked from the server", frame(0x82, "x", -1, true), "server frame masked"},
      {"126 with 100", frame(0x82, std::string(100, 'x'), 126), "length not in shortest form"},
      {"127 with 65,535", frame(0x82, std::string(65'535, 'x'), 127), "length not in shortest form"},
      {"127 with the top bit", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10), "length top bit set"},
      {"opcode 3", frame(0x83, "x"), "unknown opcode"},
      {"fragmented ping", frame(0x09, "x"), "fragmented control frame"},
      {"ping of 126", frame(0x89, std::string(126, 'p')), "control frame too long"},
      {"continuation first", frame(0x80, "x"), "continuation without a message"},
      {"new message inside", frame(0x02, "a") + frame(0x82, "b"), "new message inside a fragmented one"},
      {"close of one byte", frame(0x88, "\x03"), "close payload of one byte"},
      {"close 1005", frame(0x88, "\x03\xed"), "invalid close code"},
      {"close 2000", frame(0x88, "\x07\xd0"), "invalid close code"},
      {"close reason not UTF-8", frame(0x88, "\x03\xe8\xff"), "close reason is not UTF-8"},
      {"16,393 bytes", frame(0x82, std::string(16'393, 'x')), ""},
      {"fragments of 16,393 bytes", frame(0x02, std::string(16'000, 'x')) + frame(0x80, std::string(393, 'x')), ""},
  };
  for (const auto& c : cases) {
    Script s(c.bytes, 1000);
    Reader reader(s, kNodeMessageLimit, false);
    // One call also serves the two-frame cases: a first fragment gives no message, so the reader
    // goes straight on to the frame that breaks the rule.
    auto m = reader.read_message();
    ASSERT_FALSE(m) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(m.error().kind, ReadError::Kind::TooLarge) << c.name;
    } else {
      EXPECT_EQ(m.error().kind, ReadError::Kind::Protocol) << c.name;
      EXPECT_EQ(m.error().message, c.message) << c.name;
    }
  }
}

TEST(TunnelWsReader, ControlFramesComeOutBetweenFragments) {
  Script s(frame(0x02, "first ") + frame(0x89, "ping!") + frame(0x80, "second") + frame(0x82, std::string(16'392, 'z')) +
           frame(0x81, "dropped") + frame(0x88, "") + frame(0x88, "\x03\xe8ok"));
  Reader reader(s, kNodeMessageLimit, false);
  // The ping overtakes the message whose first fragment was read before it, and that fragment has
  // to survive until the next call.
  auto ping = reader.read_message();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, Message::Kind::Ping);
  EXPECT_EQ(str(ping->bytes.bytes()), "ping!");
  auto joined = reader.read_message();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->kind, Message::Kind::Binary);
  EXPECT_EQ(str(joined->bytes.bytes()), "first second");
  // Exactly the limit is allowed. It also shows that the count starts afresh for each message:
  // with the 12 bytes of the joined one still counted, the total would be 16,404 and too large.
  auto limit = reader.read_message();
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->bytes.size(), 16'392u);
  auto text = reader.read_message();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, Message::Kind::Text);
  EXPECT_TRUE(text->bytes.empty());
  // A close without a payload is valid and has no code. The reader does not stop at it; the next
  // call reads on, so ending the connection is left to the caller.
  auto empty_close = reader.read_message();
  ASSERT_TRUE(empty_close);
  EXPECT_EQ(empty_close->kind, Message::Kind::Close);
  EXPECT_FALSE(empty_close->close_code);
  auto close = reader.read_message();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->close_code, 1000);
}

// A reader holds its next frame only once the frame's last byte is read, whatever the
// length code, the mask and the size of the source's reads: a caller that takes it for held
// too early waits on a quiet socket with frames it has not passed on.
TEST(TunnelWsReader, HoldsTheNextFrameOnlyOnceItsLastByteIsRead) {
  for (const bool masked : {false, true}) {
    std::string wire;
    std::vector<std::size_t> ends;
    // The sizes cross each change of length form: 125 is the last in one byte, 126 the first in
    // two, and 70,000 needs eight and is more than one default read can bring.
    for (const std::size_t size : {1, 125, 126, 300, 16'392, 70'000, 2}) {
      const auto mask = masked ? std::optional(websocket::Mask{9, 8, 7, 6}) : std::nullopt;
      wire += str(encode_frame(Opcode::Binary, std::vector<std::uint8_t>(size, 'f'), mask).bytes());
      // The offset just past each frame. Unmasked, the first three are 3, 130 and 260: headers of
      // 2, 2 and 4 bytes plus the payloads.
      ends.push_back(wire.size());
    }
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1'000}, wire.size()}) {
      Script s(wire, piece);
      // The limit of 1,048,576 is far above the largest frame, so size never ends the run.
      Reader reader(s, 1 << 20, masked);
      EXPECT_FALSE(reader.holds_frame());
      for (std::size_t i = 0; i < ends.size(); ++i) {
        ASSERT_TRUE(reader.read_message()) << "frame " << i << ", pieces of " << piece;
        const std::size_t read = wire.size() - s.left();
        // The next frame is held exactly when the bytes drawn from the script reach its end. With
        // 1,000 unmasked bytes drawn, the frames ending at 130, 260 and 564 are complete, but the
        // one ending at 16,960 is not. After the last frame there is no next one, so the answer
        // must be false.
        const bool whole = i + 1 < ends.size() && read >= ends[i + 1];
        EXPECT_EQ(reader.holds_frame(), whole) << "after frame " << i << ", pieces of " << piece << ", masked " << masked;
      }
    }
  }
}

TEST(TunnelWsFrames, EncodeUsesTheShortestLengthCode) {
  struct Case {
    std::size_t size;
    std::uint8_t code;
    std::size_t header;
  };
  for (auto c : {Case{125, 125, 2}, Case{126, 126, 4}, Case{65'536, 127, 10}}) {
    auto bytes = encode_frame(Opcode::Binary, std::vector<std::uint8_t>(c.size, 'x'), std::nullopt);
    EXPECT_EQ(bytes.bytes()[0], 0x82);
    EXPECT_EQ(bytes.bytes()[1], c.code);
    EXPECT_EQ(bytes.size(), c.size + c.header);
  }
  // The second byte is the mask bit 0x80 plus length 2. Each payload byte is combined with its key
  // byte: 0x61 with 1 and 0x62 with 2 both give 0x60.
  auto masked = encode_frame(Opcode::Ping, codec::as_bytes("ab"), websocket::Mask{1, 2, 3, 4});
  EXPECT_EQ(str(masked.bytes()), std::string("\x89\x82\x01\x02\x03\x04\x60\x60", 8));
}

// A dial's bytes cut into masked messages for one write: a server reads them back as
// messages of at most the given size, in order, each under a key of its own.
TEST(TunnelWsFrames, MaskedMessagesForOneWriteReadBackInOrder) {
  std::vector<std::uint8_t> payload(40'000);
  // `i * 13` alone repeats every 256 bytes, and 16,384 is a multiple of that, so the first two
  // messages would be equal and a swap would go unseen. The slow `i / 251` term makes them differ.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  SecretBytes wire;
  append_masked_messages(wire, payload, 16'384);
  append_masked_messages(wire, std::span(payload).first(5), 16'384);
  append_masked_messages(wire, {}, 16'384);
  Script s(str(wire.bytes()), 4'096);
  Reader reader(s, 16'392, true);
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> got;
  // The script may be drained while the reader still holds frames, so both are asked; a further
  // read after that would meet the end of the stream.
  while (s.left() > 0 || reader.holds_frame()) {
    auto m = reader.read_message();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, Message::Kind::Binary);
    sizes.push_back(m->bytes.size());
    got.insert(got.end(), m->bytes.bytes().begin(), m->bytes.bytes().end());
  }
  // 40,000 is twice 16,384 plus 7,232. The 5 comes from the second append, and the empty third one
  // adds no message.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16'384, 16'384, 7'232, 5}));
  payload.insert(payload.end(), payload.begin(), payload.begin() + 5);
  EXPECT_TRUE(got == payload);
  // The keys differ: the first two messages carry the same length, so their heads would
  // otherwise match.
  const auto key = [&](std::size_t at) { return str(wire.bytes().subspan(at + 4, 4)); };
  // The first frame takes 8 bytes of header (2, a two-byte length and the key) plus 16,384 of
  // payload, so the second starts at 16,392.
  EXPECT_NE(key(0), key(8 + 16'384));
}

}  // namespace
}  // namespace tovrel_relay::server::tunnel::ws
