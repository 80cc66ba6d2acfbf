/*
 * Speaks WebSocket over a byte stream: the client's opening handshake, frame writing, and a reader
 * that turns frames into whole messages. A client calls upgrade, which sends the request and
 * checks the answer against the same key; after that the stream carries frames. Reader keeps its
 * unparsed bytes and a half-assembled message between calls, so one Reader must stay with its
 * stream. ClientStream lets the same code run over a plain socket or TLS.
 */
#include "relay/tunnel_broker/ws.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace tovrel_relay::server::tunnel::ws {
namespace {

namespace ascii = tovrel::ascii;
namespace codec = tovrel::codec;
namespace text = tovrel::text;

io::IoError invalid(std::string detail) { return io::IoError{io::IoKind::invalid_data, false, false, std::move(detail)}; }

// Returns the first match, ignoring case. The view points into head, which must outlive it.
std::optional<std::string_view> header(const Head& head, std::string_view name) {
  for (const auto& [n, v] : head.headers) {
    if (ascii::iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Takes the field between the first and second space, or up to the end when no reason phrase
// follows: "HTTP/1.1 101 Switching Protocols" gives 101. A field such as "101x", or a number too
// large for 16 bits, gives nothing.
std::optional<std::uint16_t> parse_status(std::string_view status_line) {
  auto first = status_line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = status_line.substr(first + 1);
  auto field = rest.substr(0, rest.find(' '));
  std::uint16_t code = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), code);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return code;
}

// Refuses 1004 to 1006 and 1015 to 2999. Of these, 1005, 1006 and 1015 are reserved for local
// reporting and may not be sent in a close frame.
bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

ReadError protocol(std::string_view message) { return ReadError{ReadError::Kind::Protocol, {}, message}; }

std::string_view fault_text(websocket::FrameFault fault, bool expect_mask) {
  using F = websocket::FrameFault;
  switch (fault) {
    case F::ReservedBits: return "reserved bits set";
    case F::MaskMismatch: return expect_mask ? "client frame not masked" : "server frame masked";
    case F::NotShortest: return "length not in shortest form";
    case F::LengthTopBit: return "length top bit set";
    case F::UnknownOpcode: return "unknown opcode";
    case F::FragmentedControl: return "fragmented control frame";
    case F::ControlTooLong: return "control frame too long";
    // next_frame turns this fault into its own error kind before asking for a text.
    case F::TooLarge: break;
  }
  return {};
}

}  // namespace

namespace client {

std::string request(std::string_view host, std::string_view path, std::string_view key,
                    std::optional<std::string_view> bearer_token) {
  std::string head = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Protocol: {}\r\n",
      path, host, key, kSubprotocol);
  constexpr std::string_view kBearer = "Authorization: Bearer ";
  // Sized once, so no copy of the token is left behind in a buffer given back unwiped.
  head.reserve(head.size() + (bearer_token ? kBearer.size() + bearer_token->size() + 2 : 0) + 2);
  if (bearer_token) head.append(kBearer).append(*bearer_token).append("\r\n");
  head.append("\r\n");
  return head;
}

// Reads one byte at a time so that nothing beyond the blank line is taken: a refusal body, or
// frames sent directly after the 101, must still be in the stream for the next reader.
io::IoResult<Head> read_head(Readable& stream) {
  std::string held;
  for (;;) {
    std::uint8_t byte = 0;
    auto n = stream.read_some({&byte, 1});
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(io::IoError{io::IoKind::unexpected_eof, false, false, "end of stream"});
    held.push_back(static_cast<char>(byte));
    if (held.size() >= 4 && held.ends_with("\r\n\r\n")) break;
    // Tested after the end marker, so a head that is complete at exactly kMaxHead bytes is still
    // accepted.
    if (held.size() >= kMaxHead) return std::unexpected(invalid("head too long"));
  }
  std::string text = text::to_valid_utf8(held);
  std::string_view rest = text;
  auto line_end = rest.find("\r\n");
  auto status = parse_status(rest.substr(0, line_end));
  if (!status) return std::unexpected(invalid("no status"));
  Head head{*status, {}};
  rest.remove_prefix(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = line.find(':');
    // Skips the closing blank line and lines without a colon. The split is at the first colon, so
    // "Host: a:8080" keeps "a:8080" as its value.
    if (line.empty() || colon == std::string_view::npos) continue;
    head.headers.emplace_back(std::string(ascii::trim(line.substr(0, colon))),
                              std::string(ascii::trim(line.substr(colon + 1))));
  }
  return head;
}

// Succeeds on a 101 with the right accept value and subprotocol. Any other status becomes Refused
// with the status and body, a bad 101 becomes Protocol, and a failed or early ended read becomes
// Io.
std::expected<void, HandshakeError> finish(Readable& stream, std::string_view key) {
  auto head = read_head(stream);
  if (!head) return std::unexpected(HandshakeError{HandshakeError::Kind::Io, head.error(), {}, 0, {}});
  auto protocol_error = [](std::string message) {
    return std::unexpected(HandshakeError{HandshakeError::Kind::Protocol, {}, std::move(message), 0, {}});
  };
  if (head->status == 101) {
    auto accept = header(*head, "Sec-WebSocket-Accept");
    // The accept value is derived from the key sent, so a match shows that the answer belongs to
    // this handshake and not to an ordinary or cached response.
    if (!accept || *accept != accept_key(key)) return protocol_error("wrong Sec-WebSocket-Accept");
    auto sub = header(*head, "Sec-WebSocket-Protocol");
    if (!sub || *sub != kSubprotocol) return protocol_error("wrong subprotocol");
    return {};
  }
  std::size_t length = 0;
  if (auto value = header(*head, "Content-Length")) {
    // A missing or unreadable length counts as 0, which gives an empty body instead of waiting for
    // the server to close.
    length = static_cast<std::size_t>(ascii::parse_decimal(*value, UINT64_MAX).value_or(0));
  }
  length = std::min(length, kMaxRefusalBody);
  std::string body(length, '\0');
  std::size_t got = 0;
  // A read may return less than asked for, so it repeats until the length is reached. A stream
  // that ends earlier is reported as Io, and the status is lost with it.
  while (got < length) {
    auto n = stream.read_some({reinterpret_cast<std::uint8_t*>(body.data()) + got, length - got});
    if (!n) return std::unexpected(HandshakeError{HandshakeError::Kind::Io, n.error(), {}, 0, {}});
    if (*n == 0) {
      return std::unexpected(HandshakeError{
          HandshakeError::Kind::Io, io::IoError{io::IoKind::unexpected_eof, false, false, "end of stream"}, {}, 0, {}});
    }
    got += *n;
  }
  return std::unexpected(HandshakeError{HandshakeError::Kind::Refused, {}, {}, head->status, std::move(body)});
}

std::expected<void, HandshakeError> upgrade(Readable& reader, Writable& writer, std::string_view host,
                                            std::string_view path, std::optional<std::string_view> bearer_token) {
  // A failing random source still gives a valid key; the key protects nothing.
  const std::string key = fresh_key().value_or(codec::base64_encode(std::array<std::uint8_t, 16>{}));
  std::string head = request(host, path, key, bearer_token);
  auto written = writer.write_all({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
  // Wiped before the write result is looked at, so the failure path leaves no token behind either.
  tovrel::wipe(head.data(), head.size());  // it holds the bearer token
  if (!written) return std::unexpected(HandshakeError{HandshakeError::Kind::Io, written.error(), {}, 0, {}});
  return finish(reader, key);
}

}  // namespace client

// The variant holds either a plain socket or an owned TLS stream, and the methods here try the
// socket first. The TLS pointer is dereferenced without a test, so it must not be null.
io::IoResult<std::size_t> ClientStream::read_some(std::span<std::uint8_t> out) {
  if (auto* plain = std::get_if<io::Socket>(&stream_)) return plain->read_some(out);
  return std::get<std::unique_ptr<tovrel::tls::SharedStream>>(stream_)->read_some(out);
}

io::IoResult<void> ClientStream::write_all(std::span<const std::uint8_t> data) {
  if (auto* plain = std::get_if<io::Socket>(&stream_)) return plain->write_all(data);
  return std::get<std::unique_ptr<tovrel::tls::SharedStream>>(stream_)->write_all(data);
}

void ClientStream::shutdown() {
  if (auto* plain = std::get_if<io::Socket>(&stream_)) return plain->shutdown_both();
  std::get<std::unique_ptr<tovrel::tls::SharedStream>>(stream_)->shutdown();
}

// The reference is valid as long as this stream lives.
const io::Socket& ClientStream::socket() const {
  if (const auto* plain = std::get_if<io::Socket>(&stream_)) return *plain;
  return std::get<std::unique_ptr<tovrel::tls::SharedStream>>(stream_)->socket();
}

// The protocol asks for 16 random bytes in base64, which makes 24 characters.
std::optional<std::string> fresh_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (!tovrel::fill_random(bytes)) return std::nullopt;
  return codec::base64_encode(bytes);
}

// Sets the final bit on the frame, so what is written here is a whole message and not a fragment.
// Clients must pass a mask and servers must not.
SecretBytes encode_frame(Opcode opcode, std::span<const std::uint8_t> payload, std::optional<websocket::Mask> mask) {
  return websocket::encode(true, static_cast<std::uint8_t>(opcode), payload, mask);
}

io::IoResult<void> write_frame(Writable& stream, Opcode opcode, std::span<const std::uint8_t> payload,
                               std::optional<websocket::Mask> mask) {
  auto bytes = encode_frame(opcode, payload, mask);
  return stream.write_all(bytes.bytes());
}

// Cuts the payload into separate complete messages, not fragments of one: 10 bytes with each = 4
// become messages of 4, 4 and 2, with a mask drawn per frame. An empty payload appends nothing.
// The size must be above zero, or the loop makes no progress.
void append_masked_messages(SecretBytes& wire, std::span<const std::uint8_t> payload, std::size_t each) {
  while (!payload.empty()) {
    const auto piece = payload.first(std::min(each, payload.size()));
    // A failing random source still gives a valid frame.
    websocket::append_frame(wire, true, static_cast<std::uint8_t>(Opcode::Binary), piece,
                            websocket::random_mask().value_or(websocket::Mask{}));
    payload = payload.subspan(piece.size());
  }
}

std::expected<websocket::Frame, ReadError> Reader::next_frame(std::size_t room) {
  const websocket::FrameRules rules{.expect_mask = expect_mask_, .limit = room, .shortest_length = true};
  for (;;) {
    // Parses before reading, since one read may have brought several frames; reading first could
    // block while a complete frame is already held.
    auto parsed = frames_.parse(rules);
    if (parsed.step == websocket::FrameBuffer::Step::Frame) return std::move(parsed.frame);
    if (parsed.step == websocket::FrameBuffer::Step::Fault) {
      // Kept apart from protocol faults so that the caller can tell an oversized message from a
      // malformed one.
      if (parsed.fault == websocket::FrameFault::TooLarge) return std::unexpected(ReadError{ReadError::Kind::TooLarge, {}, {}});
      return std::unexpected(protocol(fault_text(parsed.fault, expect_mask_)));
    }
    auto n = source_.read_some(frames_.room(read_chunk_).first(read_chunk_));
    if (!n) return std::unexpected(ReadError{ReadError::Kind::Io, n.error(), {}});
    if (*n == 0) {
      return std::unexpected(
          ReadError{ReadError::Kind::Io, io::IoError{io::IoKind::unexpected_eof, false, false, "end of stream"}, {}});
    }
    frames_.filled(*n);
  }
}

// Collects fragments until the final one. A control frame may arrive between fragments and is
// returned at once; assembled_ and open_opcode_ keep the partial message, and the next call goes
// on with it.
std::expected<Message, ReadError> Reader::read_message() {
  for (;;) {
    // What the limit still allows: with a limit of 100 and 90 bytes assembled, 10 are left.
    const std::size_t room = limit_ > assembled_.size() ? limit_ - assembled_.size() : 0;
    // Control frames have their own bound; the room bounds data frames only.
    auto frame = next_frame(std::max(room, websocket::kMaxControlPayload));
    if (!frame) return std::unexpected(frame.error());
    const std::uint8_t op = frame->opcode;
    if (websocket::is_control(op)) {
      if (op == static_cast<std::uint8_t>(Opcode::Ping)) return Message{Message::Kind::Ping, std::move(frame->payload), {}};
      if (op == static_cast<std::uint8_t>(Opcode::Pong)) return Message{Message::Kind::Pong, std::move(frame->payload), {}};
      auto p = frame->payload.bytes();
      // A close without payload is legal and carries no code. Otherwise the payload starts with a
      // two-byte code, so a single byte is an error.
      if (p.empty()) return Message{Message::Kind::Close, {}, std::nullopt};
      if (p.size() == 1) return std::unexpected(protocol("close payload of one byte"));
      // High byte first: 0x03 0xE8 is 1000.
      const auto code = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
      if (!valid_close_code(code)) return std::unexpected(protocol("invalid close code"));
      // The reason is checked but not handed on; the message carries just the code.
      if (!text::is_valid_utf8({reinterpret_cast<const char*>(p.data()) + 2, p.size() - 2})) {
        return std::unexpected(protocol("close reason is not UTF-8"));
      }
      return Message{Message::Kind::Close, {}, code};
    }
    // Opcode 0 continues an open message and other data opcodes start one, so messages cannot
    // interleave.
    if (op != 0 && open_opcode_) return std::unexpected(protocol("new message inside a fragmented one"));
    if (op == 0 && !open_opcode_) return std::unexpected(protocol("continuation without a message"));
    // Needed because next_frame was given at least the control bound: with 10 bytes of room, a
    // larger data frame can get past it and is stopped here.
    if (frame->payload.size() > room) return std::unexpected(ReadError{ReadError::Kind::TooLarge, {}, {}});
    // No message can be open here, as the check above refused a non-zero opcode in that case.
    if (op == static_cast<std::uint8_t>(Opcode::Binary) && frame->fin) {
      return Message{Message::Kind::Binary, std::move(frame->payload), {}};  // whole in one frame: no copy
    }
    // Continuations carry opcode 0, so the type has to be remembered from the first frame.
    if (!open_opcode_) open_opcode_ = op;
    assembled_.append(frame->payload.bytes());
    if (!frame->fin) continue;
    const auto kind = *open_opcode_ == static_cast<std::uint8_t>(Opcode::Binary) ? Message::Kind::Binary : Message::Kind::Text;
    open_opcode_.reset();
    // Leaves assembled_ empty, so the next message starts with the full limit.
    auto bytes = std::exchange(assembled_, SecretBytes());
    // Text is reported by kind alone and its bytes are dropped.
    if (kind == Message::Kind::Text) return Message{Message::Kind::Text, {}, {}};
    return Message{Message::Kind::Binary, std::move(bytes), {}};
  }
}

}  // namespace tovrel_relay::server::tunnel::ws
