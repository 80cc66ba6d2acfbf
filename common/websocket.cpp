#include "common/websocket.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"

namespace tovrel::websocket {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool known_opcode(std::uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

}  // namespace

SecretBytes encode(bool fin, std::uint8_t opcode, std::span<const std::uint8_t> payload, std::optional<Mask> mask) {
  auto out = SecretBytes::with_capacity(payload.size() + kMaxHeader);
  out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  std::uint8_t m = mask ? 0x80 : 0;
  auto n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n <= 65535) {
    out.push_back(static_cast<std::uint8_t>(m | 126));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n & 0xff));
  } else {
    out.push_back(static_cast<std::uint8_t>(m | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((std::uint64_t{n} >> (8 * i)) & 0xff));
  }
  if (!mask) {
    out.append(payload);
    return out;
  }
  out.append(std::span<const std::uint8_t>(mask->data(), 4));
  // Masked in place after one copy: a call per byte made masking the cost of a whole link.
  const std::size_t at = out.size();
  out.append(payload);
  auto masked = out.mutable_bytes().subspan(at);
  for (std::size_t i = 0; i < n; ++i) masked[i] ^= (*mask)[i % 4];
  return out;
}

SecretBytes close_frame(std::uint16_t code, std::string_view reason, std::optional<Mask> mask) {
  std::size_t cut = std::min(reason.size(), kMaxCloseReason);
  // Cut at a character boundary: never in the middle of a UTF-8 sequence.
  while (cut > 0 && cut < reason.size() && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  SecretBytes payload;
  payload.push_back(static_cast<std::uint8_t>(code >> 8));
  payload.push_back(static_cast<std::uint8_t>(code & 0xff));
  payload.append(reason.substr(0, cut));
  return encode(true, static_cast<std::uint8_t>(Opcode::Close), payload.bytes(), mask);
}

std::optional<Mask> random_mask() {
  Mask m{};
  if (!fill_random(m)) return std::nullopt;
  return m;
}

std::string accept_key(std::string_view key) {
  std::string joined(key);
  joined += kAcceptGuid;
  auto digest = crypto::sha1(crypto::view(joined));
  return codec::base64_encode(digest);
}

FrameBuffer::Parsed FrameBuffer::parse(const FrameRules& rules) {
  auto fault = [](FrameFault f) { return Parsed{Step::Fault, {}, f}; };
  auto b = buffer_.bytes();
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
  if (len > rules.limit) return fault(FrameFault::TooLarge);
  std::size_t need = at + (masked ? 4 : 0) + static_cast<std::size_t>(len);
  if (b.size() < need) return {};
  Frame f;
  f.fin = fin;
  f.opcode = op;
  f.payload = SecretBytes(b.subspan(at + (masked ? 4 : 0), static_cast<std::size_t>(len)));
  if (masked) {
    auto key = b.subspan(at, 4);
    auto p = f.payload.mutable_bytes();
    for (std::size_t i = 0; i < p.size(); ++i) p[i] ^= key[i % 4];
  }
  buffer_ = SecretBytes(b.subspan(need));
  return Parsed{Step::Frame, std::move(f), {}};
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
  if (buffer_.capacity() - buffer_.size() < bytes.size()) {
    auto bigger = SecretBytes::with_capacity(2 * (buffer_.size() + bytes.size()));
    bigger.append(buffer_.bytes());
    buffer_ = std::move(bigger);
  }
  buffer_.append(bytes);
}

}  // namespace tovrel::websocket
