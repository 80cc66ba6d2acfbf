/*
 * Drives the WebSocket relay over local socket pairs and checks the bytes that come out at each
 * end. The fixture runs relay() on its own thread between two endpoints, while the test keeps the
 * two outer ends, writes raw frames into them and decodes what comes back. Decoding starts only
 * after a side has closed or gone quiet, so a test sends its input first, then drains the peers,
 * then joins the thread, and only then reads the collected reports. The handshake test at the end
 * needs no thread and calls the header checks and the close frame builder directly.
 */
#include "broker/proxy_per_run/ws.hpp"

#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/websocket.hpp"

namespace tovrel::broker::proxy::ws {
namespace {

using namespace std::chrono_literals;
using Mask = std::array<std::uint8_t, 4>;
using websocket::close_frame;
using websocket::encode;
// Frames sent as the program carry this mask and frames sent as the service carry none. Four
// different non-zero bytes make a payload unmasked at the wrong offset come out visibly wrong.
constexpr Mask kMask{1, 2, 3, 4};

// One side of a relay over a plain socket pair.
class SocketEndpoint final : public Endpoint {
 public:
  // A read on a quiet socket gives up after 50 ms, so the relay thread gets control back even when
  // no input comes. The idle test needs this, because it sends nothing at all.
  explicit SocketEndpoint(io::Socket s) : socket_(std::move(s)) { (void)socket_.set_read_timeout(50ms); }
  io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override { return socket_.read_some(out); }
  io::IoResult<void> write_all(std::span<const std::uint8_t> d) override { return socket_.write_all(d); }
  void shutdown() override { socket_.shutdown_both(); }

 private:
  io::Socket socket_;
};

std::pair<io::Socket, io::Socket> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {io::Socket(fds[0]), io::Socket(fds[1])};
}

struct Decoded {
  bool fin;
  std::uint8_t opcode;
  std::string payload;
};

// Reads every frame a side receives until the relay shuts it down.
std::vector<Decoded> frames_of(const io::Socket& s) {
  std::string raw;
  std::vector<std::uint8_t> buf(65536);
  (void)s.set_read_timeout(10s);
  // Ends on an error, on the timeout or on 0 bytes at end of stream. The whole stream is gathered
  // before decoding, so a frame that arrives in several reads needs no special care.
  for (auto n = s.read_some(buf); n && *n > 0; n = s.read_some(buf)) raw.append(reinterpret_cast<char*>(buf.data()), *n);
  std::vector<Decoded> out;
  std::size_t at = 0;
  while (at + 2 <= raw.size()) {
    auto b0 = static_cast<std::uint8_t>(raw[at]), b1 = static_cast<std::uint8_t>(raw[at + 1]);
    std::uint64_t len = b1 & 0x7f;
    std::size_t h = 2;
    // A length up to 125 is in the second byte itself; 126 announces two more length bytes and 127
    // eight, high byte first. For example 7e 01 00 gives 256, with a header of 4 bytes.
    if (len == 126) {
      len = (std::uint64_t(std::uint8_t(raw[at + 2])) << 8) | std::uint8_t(raw[at + 3]);
      h = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | std::uint8_t(raw[at + 2 + i]);
      h = 10;
    }
    bool masked = b1 & 0x80;
    // A masked frame has its four key bytes between the header and the payload, so the payload
    // starts four bytes later.
    std::string payload = raw.substr(at + h + (masked ? 4 : 0), len);
    if (masked) {
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= raw[at + h + i % 4];
    }
    out.push_back({bool(b0 & 0x80), std::uint8_t(b0 & 0x0f), payload});
    at += h + (masked ? 4 : 0) + len;
  }
  return out;
}

// The code is the first two payload bytes, high byte first: 03 e9 is 3 * 256 + 233 = 1001. The
// payload must have at least two bytes, so callers first make sure that there is a close frame to
// read.
std::uint16_t close_code(const Decoded& d) { return std::uint16_t((std::uint8_t(d.payload[0]) << 8) | std::uint8_t(d.payload[1])); }

// Owns both outer ends, both endpoints and the thread between them. The vector of reports has no
// lock: the relay thread appends to it, and the test may read it only after done().
struct Relay {
  explicit Relay(Limits limits = {}) {
    auto [p_in, p_out] = socket_pair();
    auto [s_in, s_out] = socket_pair();
    program_peer = std::move(p_out);
    service_peer = std::move(s_out);
    program = std::make_unique<SocketEndpoint>(std::move(p_in));
    service = std::make_unique<SocketEndpoint>(std::move(s_in));
    secrets.placeholders = {"PLACEHOLDER-0001"};
    secrets.pairs.push_back(echo::Pair{SecretBytes(std::string_view("real/value-00001")),
                                       echo::Bytes(secrets.placeholders[0].begin(), secrets.placeholders[0].end())});
    secrets.names = {"API_KEY"};
    // Started last, because the thread uses the endpoints and the secrets as soon as it runs.
    thread = std::thread([this, limits] {
      relay(*program, *service, {}, {}, secrets, limits, [this](const Report& r) { reports.push_back(r); });
    });
  }
  // Shutting down the peers ends the relay's input, so the join can finish even when a failed
  // ASSERT leaves a test early. After done() the thread is no longer joinable and the join is
  // skipped.
  ~Relay() {
    program_peer.shutdown_both();
    service_peer.shutdown_both();
    if (thread.joinable()) thread.join();
  }
  void from_program(std::span<const std::uint8_t> b) { (void)program_peer.write_all(b); }
  void from_service(std::span<const std::uint8_t> b) { (void)service_peer.write_all(b); }
  void done() { thread.join(); }

  io::Socket program_peer, service_peer;
  std::unique_ptr<SocketEndpoint> program, service;
  RelaySecrets secrets;
  std::vector<Report> reports;
  std::thread thread;
};

// The defaults give a complete masked text frame, as the program sends it. Opcode 0 makes a
// continuation, and an empty mask makes a frame of the service.
SecretBytes text_frame(std::string_view s, bool fin = true, std::uint8_t op = 1, std::optional<Mask> mask = kMask) {
  return encode(fin, op, codec::as_bytes(s), mask);
}

// Each case sends one bad frame from one side and expects one close frame on both. The sender gets
// the code for its fault (1002 or 1009); the other side gets 1001 when the program was at fault
// and 1014 when the service was.
TEST(WsRelay, ProtocolFaultsCloseBothSides) {
  struct Case {
    std::string name;
    SecretBytes frame;
    bool from_program;
    std::uint16_t program_code;
    std::uint16_t service_code;
    std::string reason;
  };
  auto reserved = text_frame("x");
  // Sets the first reserved bit: the leading byte 0x81 of a final text frame becomes 0xc1.
  reserved.mutable_bytes()[0] |= 0x40;
  std::vector<Case> cases;
  cases.push_back({"unmasked from the program", text_frame("x", true, 1, std::nullopt), true, 1002, 1001,
                   "the frame is not masked"});
  cases.push_back({"masked from the service", text_frame("x"), false, 1014, 1002, "the frame is masked"});
  // One byte over the limit of 125 for control frames; the next test shows that a ping of exactly
  // 125 passes.
  cases.push_back({"ping of 126", encode(true, 9, std::vector<std::uint8_t>(126, 'p'), kMask), true, 1002, 1001,
                   "a control frame is fragmented or longer than 125 bytes"});
  cases.push_back({"reserved bit", std::move(reserved), true, 1002, 1001,
                   "a reserved bit is set (a compressed frame), and no extension was agreed"});
  cases.push_back({"too large", encode(true, 2, std::vector<std::uint8_t>(kFrameLimit + 1, 'b'), kMask), true, 1009,
                   1001, "the frame is larger than the limit of 1 MiB"});
  cases.push_back({"lone continuation", text_frame("x", true, 0), true, 1002, 1001,
                   "a continuation frame without a message"});
  for (auto& c : cases) {
    Relay r;
    if (c.from_program) {
      r.from_program(c.frame.bytes());
    } else {
      r.from_service(c.frame.bytes());
    }
    auto to_program = frames_of(r.program_peer);
    auto to_service = frames_of(r.service_peer);
    r.done();
    ASSERT_EQ(to_program.size(), 1u) << c.name;
    ASSERT_EQ(to_service.size(), 1u) << c.name;
    EXPECT_EQ(close_code(to_program[0]), c.program_code) << c.name;
    EXPECT_EQ(close_code(to_service[0]), c.service_code) << c.name;
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_NE(r.reports[0].message.find(c.reason), std::string::npos) << r.reports[0].message;
  }
}

TEST(WsRelay, FramesPassWithRealValuesReplacedAndPlaceholdersRefused) {
  {
    Relay r;
    r.from_program(encode(true, 9, std::vector<std::uint8_t>(125, 'p'), kMask).bytes());  // a ping of 125 passes
    r.from_program(text_frame("hello").bytes());
    // A real value split over two frames of one message reaches the program as the placeholder.
    r.from_service(text_frame("echo real/val", false, 1, std::nullopt).bytes());
    // "real/val" and "ue-00001" join to "real/value-00001", so neither frame alone shows the
    // value.
    r.from_service(text_frame("ue-00001 end", true, 0, std::nullopt).bytes());
    r.from_program(close_frame(1000, "bye", kMask).bytes());
    r.from_service(close_frame(1000, "bye", std::nullopt).bytes());
    auto to_service = frames_of(r.service_peer);
    auto to_program = frames_of(r.program_peer);
    r.done();
    ASSERT_EQ(to_service.size(), 3u);
    EXPECT_EQ(to_service[0].payload, std::string(125, 'p'));
    EXPECT_EQ(to_service[1].payload, "hello");
    std::string message;
    // Joins the data frames (opcodes 0 to 2) before comparing, so the test doesn't depend on where
    // the relay cuts the text into frames.
    for (const auto& f : to_program) {
      if (f.opcode <= 2) message += f.payload;
    }
    EXPECT_EQ(message, "echo PLACEHOLDER-0001 end");
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].kind, Report::Kind::Replaced);
  }
  {
    Relay r;  // a placeholder split over two frames of the program
    r.from_program(text_frame("send PLACEHOL", false).bytes());
    r.from_program(text_frame("DER-0001", true, 0).bytes());
    auto to_program = frames_of(r.program_peer);
    auto to_service = frames_of(r.service_peer);
    r.done();
    ASSERT_EQ(to_program.size(), 1u);
    EXPECT_EQ(close_code(to_program[0]), 1008);
    EXPECT_EQ(to_program[0].payload.substr(2), "Tovrel: a frame has the placeholder of API_KEY.");
    // Only the last frame is checked, so the test holds whether or not the first fragment was
    // already passed on.
    ASSERT_FALSE(to_service.empty());
    EXPECT_EQ(close_code(to_service.back()), 1001);
  }
  {
    Relay r;  // a real value split over two messages of the service
    r.from_service(text_frame("first real/val", true, 1, std::nullopt).bytes());
    r.from_service(text_frame("ue-00001 second", true, 1, std::nullopt).bytes());
    auto to_program = frames_of(r.program_peer);
    r.done();
    ASSERT_FALSE(to_program.empty());
    EXPECT_EQ(close_code(to_program.back()), 1008);
    EXPECT_EQ(to_program.back().payload.substr(2), "Tovrel: the service split a real value over two messages.");
    EXPECT_EQ(r.reports.back().kind, Report::Kind::ServiceRefused);
  }
}

TEST(WsRelay, IdleRelayIsClosed) {
  // The limit of 200 ms is far below the 10 s read timeout of frames_of, so the close frame
  // arrives before the reader gives up.
  Limits quick;
  quick.idle = 200ms;
  Relay r(quick);
  auto to_program = frames_of(r.program_peer);
  r.done();
  ASSERT_EQ(to_program.size(), 1u);
  EXPECT_EQ(close_code(to_program[0]), 1001);
  EXPECT_EQ(to_program[0].payload.substr(2), "Tovrel closed the WebSocket: no frame for too long.");
}

TEST(WsHandshake, AcceptChecksAndCloseReasons) {
  auto accept = [](std::string head) { return check_accept(codec::as_bytes(head)); };
  EXPECT_FALSE(accept("HTTP/1.1 101 Switching\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\n\r\n"));
  EXPECT_EQ(accept("HTTP/1.1 101 Switching\r\nUpgrade: h2c\r\n\r\n"),
            "The service switched to a protocol other than WebSocket.");
  EXPECT_EQ(accept("HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n"),
            "The service turned on a WebSocket extension that Tovrel did not offer, so Tovrel could not check its "
            "frames.");
  http1::Headers h{{"Host", "x"}, {"Sec-WebSocket-Extensions", "permessage-deflate"}, {"Upgrade", "websocket"}};
  handshake_request(h);
  EXPECT_EQ(h.size(), 2u);

  std::string reason(122, 'r');
  reason += "\xc3\xa9";  // a two-byte character across the 123-byte limit
  // The reason has 122 + 2 = 124 bytes, one too many. The cut drops the whole last character
  // instead of half of it, which leaves 2 header bytes, 2 code bytes and 122 of text.
  auto frame = close_frame(1000, reason, std::nullopt);
  EXPECT_EQ(frame.size(), 2u + 2u + 122u);
}

}  // namespace
}  // namespace tovrel::broker::proxy::ws
