/*
 * Builds and parses WebSocket frames and computes the handshake's accept value. On the way out,
 * `encode_head` writes the header and `append_frame` adds the payload and masks it; `encode` and
 * `close_frame` rest on these. On the way in, bytes enter a FrameBuffer through `append`, or
 * through `room` followed by `filled`, and `parse` takes frames off the front. The free functions
 * keep no state here, while a FrameBuffer keeps its held range between calls.
 */
#include "common/websocket.hpp"

#include <algorithm>
#include <cstring>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"

namespace tovrel::websocket {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Opcodes 3 to 7 and 11 to 15 are reserved by the protocol, so `parse` refuses them.
bool known_opcode(std::uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

}  // namespace

void apply_mask(std::span<std::uint8_t> bytes, const Mask& key) {
  // Eight bytes at a time: a byte loop over `i % 4` made masking the cost of a whole link.
  const std::array<std::uint8_t, 8> pattern{key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  // Pattern and data are loaded with the same memcpy, so the XOR is right in either byte order and
  // needs no alignment.
  std::uint64_t word = 0;
  std::memcpy(&word, pattern.data(), sizeof word);
  std::size_t i = 0;
  for (; i + sizeof word <= bytes.size(); i += sizeof word) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + i, sizeof v);
    v ^= word;
    std::memcpy(bytes.data() + i, &v, sizeof v);
  }
  // The word loop stops at a multiple of 8, and so of 4, which keeps `i % 4` in step with the key.
  // For 11 bytes, bytes 8 to 10 take key[0] to key[2].
  for (; i < bytes.size(); ++i) bytes[i] ^= key[i % 4];
}

std::size_t encode_head(bool fin, std::uint8_t opcode, std::size_t length, std::optional<Mask> mask,
                        std::span<std::uint8_t, kMaxHeader> out) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0f));
  const std::uint8_t m = mask ? 0x80 : 0;
  std::size_t at = 2;
  // Picks the shortest length form: 125 fits in the second byte, 126 is sent as 126, 00, 7E, and
  // 65536 needs marker 127 with eight bytes, high byte first.
  if (length <= 125) {
    out[1] = static_cast<std::uint8_t>(m | length);
  } else if (length <= 65535) {
    out[1] = static_cast<std::uint8_t>(m | 126);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length & 0xff);
    at = 4;
  } else {
    out[1] = static_cast<std::uint8_t>(m | 127);
    for (int i = 7; i >= 0; --i) out[at++] = static_cast<std::uint8_t>((std::uint64_t{length} >> (8 * i)) & 0xff);
  }
  if (mask) {
    std::memcpy(out.data() + at, mask->data(), mask->size());
    at += mask->size();
  }
  return at;
}

SecretBytes encode(bool fin, std::uint8_t opcode, std::span<const std::uint8_t> payload, std::optional<Mask> mask) {
  auto out = SecretBytes::with_capacity(payload.size() + kMaxHeader);
  append_frame(out, fin, opcode, payload, mask);
  return out;
}

void append_frame(SecretBytes& out, bool fin, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                  std::optional<Mask> mask) {
  std::array<std::uint8_t, kMaxHeader> head{};
  out.append(std::span(head).first(encode_head(fin, opcode, payload.size(), mask, head)));
  // Taken after the head is written, so the mask touches only this payload and not the head or
  // frames already in `out`.
  const std::size_t at = out.size();
  out.append(payload);
  // Masked in place after one copy.
  if (mask) apply_mask(out.mutable_bytes().subspan(at), *mask);
}

SecretBytes close_frame(std::uint16_t code, std::string_view reason, std::optional<Mask> mask) {
  // A control payload holds at most 125 bytes and the code takes two, which leaves 123 for the
  // reason.
  std::size_t cut = std::min(reason.size(), kMaxCloseReason);
  // Cut at a character boundary: never in the middle of a UTF-8 sequence.
  while (cut > 0 && cut < reason.size() && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  SecretBytes payload;
  payload.push_back(static_cast<std::uint8_t>(code >> 8));
  payload.push_back(static_cast<std::uint8_t>(code & 0xff));
  payload.append(reason.substr(0, cut));
  return encode(true, static_cast<std::uint8_t>(Opcode::Close), payload.bytes(), mask);
}

// An empty result means failure, yet an empty mask given to `encode` means an unmasked frame, so
// the caller must check before passing it on.
std::optional<Mask> random_mask() {
  // A mask is public and must only be unpredictable: from the pool that one system call
  // fills for many, as nonces are, where a call per frame cost a tunnel a system call per
  // 16 KiB.
  Mask m{};
  if (!fill_nonce(m)) return std::nullopt;
  return m;
}

std::string accept_key(std::string_view key) {
  std::string joined(key);
  joined += kAcceptGuid;
  auto digest = crypto::sha1(crypto::view(joined));
  return codec::base64_encode(digest);
}

// An empty result means `More`. Nothing is consumed in that case or on a fault, so calling again
// with the same bytes and rules gives the same answer. Each check runs as soon as its bytes are
// there, so a bad header is refused without waiting for the payload.
FrameBuffer::Parsed FrameBuffer::parse(const FrameRules& rules) {
  auto fault = [](FrameFault f) { return Parsed{Step::Fault, {}, f}; };
  auto b = buffer_.bytes().subspan(start_, end_ - start_);
  if (b.size() < 2) return {};
  if ((b[0] & 0x70) != 0) return fault(FrameFault::ReservedBits);
  bool masked = (b[1] & 0x80) != 0;
  if (masked != rules.expect_mask) return fault(FrameFault::MaskMismatch);
  std::uint64_t len = b[1] & 0x7f;
  std::size_t at = 2;
  if (len == 126) {
    if (b.size() < 4) return {};
    len = (std::uint64_t{b[2]} << 8) | b[3];
    at = 4;
    // The 16-bit form is for 126 and up: 126, 00, 05 would carry a length of 5 that fits in the
    // second byte.
    if (rules.shortest_length && len < 126) return fault(FrameFault::NotShortest);
  } else if (len == 127) {
    if (b.size() < 10) return {};
    len = 0;
    for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
    at = 10;
    if (rules.shortest_length && (len >> 63) != 0) return fault(FrameFault::LengthTopBit);
    if (rules.shortest_length && len < 65536) return fault(FrameFault::NotShortest);
  }
  std::uint8_t op = b[0] & 0x0f;
  if (!known_opcode(op)) return fault(FrameFault::UnknownOpcode);
  bool fin = (b[0] & 0x80) != 0;
  if (is_control(op) && !fin) return fault(FrameFault::FragmentedControl);
  if (is_control(op) && len > kMaxControlPayload) return fault(FrameFault::ControlTooLong);
  // Must come before `need` is computed: it bounds `len`, which a peer can set to any 64-bit
  // value, and keeps the caller from buffering towards an oversized frame.
  if (len > rules.limit) return fault(FrameFault::TooLarge);
  // A masked frame of 200 bytes needs 4 + 4 + 200 = 208 bytes.
  std::size_t need = at + (masked ? 4 : 0) + static_cast<std::size_t>(len);
  if (b.size() < need) return {};
  Frame f;
  f.fin = fin;
  f.opcode = op;
  f.payload = SecretBytes(b.subspan(at + (masked ? 4 : 0), static_cast<std::size_t>(len)));
  if (masked) apply_mask(f.payload.mutable_bytes(), Mask{b[at], b[at + 1], b[at + 2], b[at + 3]});
  start_ += need;
  // Once everything is consumed, both offsets go back to 0, so the whole buffer is free again
  // without moving bytes.
  if (start_ == end_) start_ = end_ = 0;
  return Parsed{Step::Frame, std::move(f), {}};
}

// Reads the lengths as `parse` does but applies no rules, so true means only that the bytes are
// there; `parse` may still return a fault.
bool FrameBuffer::holds_frame() const {
  auto b = buffer_.bytes().subspan(start_, end_ - start_);
  if (b.size() < 2) return false;
  std::uint64_t len = b[1] & 0x7f;
  std::size_t at = 2;
  if (len == 126) {
    if (b.size() < 4) return false;
    len = (std::uint64_t{b[2]} << 8) | b[3];
    at = 4;
  } else if (len == 127) {
    if (b.size() < 10) return false;
    len = 0;
    for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
    at = 10;
  }
  const std::size_t head = at + ((b[1] & 0x80) != 0 ? 4 : 0);
  // Subtracts instead of adding `head` to `len`, because a 64-bit length near the maximum would
  // wrap around and look small.
  return b.size() >= head && len <= b.size() - head;
}

// Uses the free tail if it is enough, else slides the held bytes to the front, else moves to a
// larger buffer. With 100 bytes, held range [60, 90) and 20 wanted, the tail has 10, so the 30
// held bytes slide down and 70 are free. The span may be longer than asked, and a later call can
// move the storage, so do not keep it.
std::span<std::uint8_t> FrameBuffer::room(std::size_t size) {
  if (buffer_.size() - end_ >= size) return buffer_.mutable_bytes().subspan(end_);
  const std::size_t kept = end_ - start_;
  if (start_ > 0 && buffer_.size() - kept >= size) {
    if (kept > 0) std::memmove(buffer_.data(), buffer_.data() + start_, kept);
  } else {
    // Doubling at least keeps the number of copies small as the buffer grows.
    auto bigger = SecretBytes::zeroed(std::max(2 * buffer_.size(), kept + size));
    if (kept > 0) std::memcpy(bigger.data(), buffer_.data() + start_, kept);
    buffer_ = std::move(bigger);
  }
  start_ = 0;
  end_ = kept;
  return buffer_.mutable_bytes().subspan(end_);
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(room(bytes.size()).data(), bytes.data(), bytes.size());
  filled(bytes.size());
}

}  // namespace tovrel::websocket
