// The tunnel's WebSocket (RFC 6455, version 13, subprotocol "tovrel-tunnel-v1") as both its
// ends speak it: the client's connection and upgrade (the node's link and a device's dial
// both use them), the check of the upgrade answer, the reader that turns the byte stream
// into whole messages, and the writer of single frames. Frames are parsed by
// common/websocket.hpp.
//
// A `Reader` belongs to the one thread that reads its connection; a `ClientStream` is read
// by one thread and written by others, whose whole frames the caller keeps apart.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "common/socket.hpp"
#include "common/tls.hpp"
#include "common/websocket.hpp"

namespace tovrel_relay::server::tunnel::ws {

namespace io = tovrel::io;
namespace websocket = tovrel::websocket;
using tovrel::SecretBytes;

inline constexpr std::string_view kSubprotocol = "tovrel-tunnel-v1";
// The tunnel frame header and the largest tunnel payload.
inline constexpr std::size_t kNodeMessageLimit = 16'392;
inline constexpr std::size_t kMaxHead = 16'384;
inline constexpr std::size_t kMaxRefusalBody = 65'536;

// A byte stream the reader takes from and the writer writes to.
class Readable {
 public:
  virtual ~Readable() = default;
  // One read; 0 at the end of the stream.
  virtual io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
};
class Writable {
 public:
  virtual ~Writable() = default;
  // Writes everything and sends it on.
  virtual io::IoResult<void> write_all(std::span<const std::uint8_t> data) = 0;
};

// Both directions of a client's connection to the relay, plain TCP or TLS. The TLS session's
// lock is never held during a socket read, so writers go on while the reader waits.
class ClientStream final : public Readable, public Writable {
 public:
  explicit ClientStream(io::Socket socket) : stream_(std::move(socket)) {}
  explicit ClientStream(tovrel::tls::Stream stream)
      : stream_(std::make_unique<tovrel::tls::SharedStream>(std::move(stream))) {}

  io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override;
  io::IoResult<void> write_all(std::span<const std::uint8_t> data) override;
  // Sends a TLS close notify when the session is free at once, then shuts the socket down
  // in both directions, so a blocked reader or writer returns. Any thread may call it.
  void shutdown();
  const io::Socket& socket() const;

 private:
  std::variant<io::Socket, std::unique_ptr<tovrel::tls::SharedStream>> stream_;
};

struct Head {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HandshakeError {
  enum class Kind : std::uint8_t { Io, Protocol, Refused };
  Kind kind = Kind::Io;
  io::IoError io;
  std::string message;  // Protocol
  std::uint16_t status = 0;
  std::string body;     // Refused: at most 65,536 bytes
};

namespace client {

// The complete upgrade request head.
std::string request(std::string_view host, std::string_view path, std::string_view key,
                    std::optional<std::string_view> bearer_token);
// Reads the answer head byte by byte, so nothing after it is taken from the stream.
io::IoResult<Head> read_head(Readable& stream);
// Reads and checks the answer to a request sent with `key`.
std::expected<void, HandshakeError> finish(Readable& stream, std::string_view key);
// The whole upgrade of an open connection to the WebSocket on `path`: the request with a
// fresh key and the bearer token (its copy of the token is wiped once sent), then `finish`.
// The connection's own time limits bound the wait for the answer.
std::expected<void, HandshakeError> upgrade(Readable& reader, Writable& writer, std::string_view host,
                                            std::string_view path, std::optional<std::string_view> bearer_token);

}  // namespace client

// A key of 16 fresh random bytes in standard base64.
std::optional<std::string> fresh_key();

using websocket::accept_key;
using websocket::Opcode;

// One final frame.
SecretBytes encode_frame(Opcode opcode, std::span<const std::uint8_t> payload,
                         std::optional<websocket::Mask> mask);
io::IoResult<void> write_frame(Writable& stream, Opcode opcode, std::span<const std::uint8_t> payload,
                               std::optional<websocket::Mask> mask);
// Appends `payload` to `wire` as a client's binary messages of at most `each` bytes, each
// masked with a key of its own, so that one write carries them all.
void append_masked_messages(SecretBytes& wire, std::span<const std::uint8_t> payload, std::size_t each);

struct Message {
  enum class Kind : std::uint8_t { Binary, Text, Ping, Pong, Close };
  Kind kind = Kind::Binary;
  SecretBytes bytes;                          // Binary, Ping, Pong
  std::optional<std::uint16_t> close_code;    // Close
};

struct ReadError {
  enum class Kind : std::uint8_t { Io, Protocol, TooLarge };
  Kind kind = Kind::Io;
  io::IoError io;
  std::string_view message;  // Protocol: one of the fixed texts
};

class Reader {
 public:
  // Bytes asked of the source in one read unless the reader is told otherwise: several
  // largest frames, since a read per frame was a system call per 16 KiB.
  static constexpr std::size_t kReadChunk = 65'536;

  // `source` outlives the reader; `limit` bounds a whole message, fragments counted together;
  // `read_chunk` is the most one read of the source may bring.
  Reader(Readable& source, std::size_t limit, bool expect_mask, std::size_t read_chunk = kReadChunk)
      : source_(source), limit_(limit), expect_mask_(expect_mask), read_chunk_(read_chunk) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next message; control frames come out at once, also between fragments.
  std::expected<Message, ReadError> read_message();
  // Whether the next message's first frame is already held, so that reading it waits for
  // nothing.
  bool holds_frame() const { return frames_.holds_frame(); }

 private:
  std::expected<websocket::Frame, ReadError> next_frame(std::size_t room);

  Readable& source_;
  std::size_t limit_;
  bool expect_mask_;
  std::size_t read_chunk_;
  websocket::FrameBuffer frames_;
  std::optional<std::uint8_t> open_opcode_;
  SecretBytes assembled_;
};

}  // namespace tovrel_relay::server::tunnel::ws
