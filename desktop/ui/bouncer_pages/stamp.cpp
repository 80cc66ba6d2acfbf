/*
 * Turns a sequence of values into one 64-bit number by feeding their bytes through a running hash
 * state. The `add` overloads reduce values to bytes, `bytes_` gathers these into 8-byte words
 * across calls, and `compress_` mixes in each full word. `finish` works on a copy, so more values
 * can be added after it.
 */
#include "desktop/ui/bouncer_pages/stamp.hpp"

#include <bit>

namespace tovrel::desktop::ui::bouncer {

// SipHash with one compression and three finalisation rounds; the keys are zero, so the
// initial state is the algorithm's constants as they are.
void Stamper::round_() {
  v0_ += v1_;
  v1_ = std::rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = std::rotl(v0_, 32);
  v2_ += v3_;
  v3_ = std::rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = std::rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = std::rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = std::rotl(v2_, 32);
}

void Stamper::compress_(std::uint64_t m) {
  v3_ ^= m;
  round_();
  v0_ ^= m;
}

void Stamper::bytes_(const std::uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The first byte goes lowest: 01 then 02 give 0x0201. A partial word waits in `tail_` for the
    // next call.
    tail_ |= static_cast<std::uint64_t>(data[i]) << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      compress_(tail_);
      tail_ = 0;
    }
  }
}

Stamper& Stamper::add(std::uint64_t value) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  bytes_(b, 8);
  return *this;
}

Stamper& Stamper::add(std::string_view text) {
  add(static_cast<std::uint64_t>(text.size()));
  bytes_(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return *this;
}

std::uint64_t Stamper::finish() const {
  Stamper s = *this;
  // At most 7 bytes are pending, so the top byte is free for the length.
  const std::uint64_t last = (static_cast<std::uint64_t>(s.length_ & 0xFF) << 56) | s.tail_;
  s.compress_(last);
  s.v2_ ^= 0xFF;
  s.round_();
  s.round_();
  s.round_();
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

}  // namespace tovrel::desktop::ui::bouncer
