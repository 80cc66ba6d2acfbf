/*
 * Turns tunnel frames into bytes and back, with all numbers big-endian. encode puts the output of
 * header before the payload, and decode checks a whole message and returns a Frame whose payload
 * points into that message, so the message must outlive it.
 */
#include "relay/tunnel_broker/frame.hpp"

namespace tovrel_relay::server::tunnel::frame {

SecretBytes encode(std::uint32_t stream, Kind kind, std::uint8_t flags, std::span<const std::uint8_t> payload) {
  auto out = SecretBytes::with_capacity(kHeader + payload.size());
  out.append(header(stream, kind, flags, payload.size()));
  out.append(payload);
  return out;
}

std::array<std::uint8_t, kHeader> header(std::uint32_t stream, Kind kind, std::uint8_t flags, std::size_t size) {
  // Capped because two bytes would wrap: 65,536 would read as 0. A 70,000-byte payload is marked
  // 65,535, which decode refuses as a mismatch.
  const std::size_t length = std::min<std::size_t>(size, 65'535);
  return {static_cast<std::uint8_t>(stream >> 24), static_cast<std::uint8_t>(stream >> 16),
          static_cast<std::uint8_t>(stream >> 8),  static_cast<std::uint8_t>(stream),
          static_cast<std::uint8_t>(kind),         flags,
          static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length & 0xff)};
}

std::variant<Frame, DecodeError> decode(std::span<const std::uint8_t> m) {
  if (m.size() < kHeader) return DecodeError::Short;
  const std::size_t length = (std::size_t{m[6]} << 8) | m[7];
  // Must match exactly, so a message holds one frame with nothing after it.
  if (length != m.size() - kHeader) return DecodeError::LengthMismatch;
  if (length > kMaxPayload) return DecodeError::TooLong;
  Frame f;
  f.stream = (std::uint32_t{m[0]} << 24) | (std::uint32_t{m[1]} << 16) | (std::uint32_t{m[2]} << 8) | m[3];
  if (f.stream == 0) return DecodeError::ZeroStream;
  if (m[4] < 1 || m[4] > 3) return DecodeError::BadKind;
  f.kind = static_cast<Kind>(m[4]);
  f.flags = m[5];
  f.payload = m.subspan(kHeader);
  if (f.flags > 15) return DecodeError::BadFlags;
  // A reset stands alone, with no other flag and no payload.
  if ((f.flags & kReset) != 0 && (f.flags != kReset || !f.payload.empty())) return DecodeError::BadReset;
  // Flags are at most 15 here, so above 7 means the credit bit is set; it allows no other flag and
  // needs a nonzero four-byte amount.
  if (f.flags > 7) {
    bool zero = f.payload.size() == 4 && f.payload[0] == 0 && f.payload[1] == 0 && f.payload[2] == 0 &&
                f.payload[3] == 0;
    if (f.flags != kCredit || f.payload.size() != 4 || zero) return DecodeError::BadCredit;
  }
  // Only a frame without flags needs payload; an open or end may be empty.
  if (f.flags == kData && f.payload.empty()) return DecodeError::EmptyData;
  return f;
}

// 65,536 becomes 0, 1, 0, 0.
std::array<std::uint8_t, 4> credit_payload(std::uint32_t credit) {
  return {static_cast<std::uint8_t>(credit >> 24), static_cast<std::uint8_t>(credit >> 16),
          static_cast<std::uint8_t>(credit >> 8), static_cast<std::uint8_t>(credit)};
}

}  // namespace tovrel_relay::server::tunnel::frame
