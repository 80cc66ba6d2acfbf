// WebSocket base framing (RFC 6455): the one frame reader and encoder of the system, used by
// the run proxy's relay and by the node's tunnel. The reader takes bytes as they arrive and
// hands out whole frames, unmasked; each caller words its own refusals from `FrameFault`.
//
// A `FrameBuffer` belongs to one reading thread; the free functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::websocket {

using Mask = std::array<std::uint8_t, 4>;

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxCloseReason = 123;
// The largest frame header: 2 bytes, an 8-byte length and a mask key.
inline constexpr std::size_t kMaxHeader = 14;

inline bool is_control(std::uint8_t opcode) { return opcode >= 8; }

// XORs `bytes` with the mask key, the key's first byte at the span's first byte.
void apply_mask(std::span<std::uint8_t> bytes, const Mask& key);
// Writes the head of a frame whose payload is `length` bytes (the mask key last, if any) and
// returns how many bytes it took.
std::size_t encode_head(bool fin, std::uint8_t opcode, std::size_t length, std::optional<Mask> mask,
                        std::span<std::uint8_t, kMaxHeader> out);
// Frame bytes, never fragmented unless `fin` is false; with a mask the payload is masked with
// it. Reserved bits are always 0.
SecretBytes encode(bool fin, std::uint8_t opcode, std::span<const std::uint8_t> payload, std::optional<Mask> mask);
// The same frame appended to `out`, so that several frames go out in one write.
void append_frame(SecretBytes& out, bool fin, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                  std::optional<Mask> mask);
// A close frame with the code and the reason, cut to 123 bytes at a character boundary.
SecretBytes close_frame(std::uint16_t code, std::string_view reason, std::optional<Mask> mask);
// A fresh mask key from the system's random source, or nothing when the source fails.
std::optional<Mask> random_mask();
// The "Sec-WebSocket-Accept" value that answers the key text.
std::string accept_key(std::string_view key);

// Why a frame was refused, in the order the reader checks.
enum class FrameFault : std::uint8_t {
  ReservedBits,
  MaskMismatch,
  NotShortest,
  LengthTopBit,
  UnknownOpcode,
  FragmentedControl,
  ControlTooLong,
  TooLarge,
};

struct FrameRules {
  bool expect_mask = false;
  std::size_t limit = 0;          // the largest payload of one frame
  bool shortest_length = false;   // refuse lengths not in shortest form and a set top bit
};

struct Frame {
  bool fin = false;
  std::uint8_t opcode = 0;
  SecretBytes payload;
};

class FrameBuffer {
 public:
  explicit FrameBuffer(SecretBytes ahead = {}) : buffer_(std::move(ahead)), end_(buffer_.size()) {}

  enum class Step : std::uint8_t { Frame, More, Fault };
  struct Parsed {
    Step step = Step::More;
    Frame frame;
    FrameFault fault = FrameFault::ReservedBits;
  };

  // The next whole frame, `More` while its bytes have not all arrived, or the first fault.
  // A frame's length is checked against the limit before its payload is held.
  Parsed parse(const FrameRules& rules);
  void append(std::span<const std::uint8_t> bytes);
  // At least `size` bytes of room after the held bytes, for a read straight into the buffer;
  // `filled` then takes the bytes that the read put there.
  std::span<std::uint8_t> room(std::size_t size);
  void filled(std::size_t count) { end_ += count; }
  std::size_t held() const { return end_ - start_; }
  // Whether the held bytes hold a whole next frame, so that `parse` needs no more bytes.
  bool holds_frame() const;

 private:
  // The held bytes are [start_, end_); a parsed frame moves start_ on instead of copying the
  // rest, which made every frame cost a copy of all the frames read after it.
  SecretBytes buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tovrel::websocket
