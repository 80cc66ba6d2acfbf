/*
 * Reads CBOR items in sequence from a byte buffer, with at_ as the only state that moves. The
 * other readers all build on the first head, which checks the bounds and steps over an item's
 * head. A failed read does not put the cursor back, so another reading cannot be tried from the
 * same place.
 */
#include "helpers/autofill/cbor.hpp"

namespace tovrel::helpers::autofill {

std::optional<std::pair<int, std::uint64_t>> CborReader::head() {
  if (at_ >= bytes_.size()) return std::nullopt;
  const std::uint8_t initial = bytes_[at_++];
  // The top three bits are the major type, the low five the argument or its size. 0x58 0x20 gives
  // major 2, info 24, one more byte and the argument 32; 0x58 0x10 is refused, because 16 fits in
  // the first byte.
  const int major = initial >> 5;
  const int info = initial & 0x1F;
  if (info < 24) return std::pair{major, static_cast<std::uint64_t>(info)};
  if (info > 27) return std::nullopt;
  const std::size_t size = std::size_t{1} << (info - 24);
  if (bytes_.size() - at_ < size) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes_[at_ + i];
  // Only the shortest form is accepted: a longer one could hide a second reading.
  static constexpr std::uint64_t kSmallest[] = {24, 256, 65'536, std::uint64_t{1} << 32};
  if (value < kSmallest[info - 24]) return std::nullopt;
  at_ += size;
  return std::pair{major, value};
}

bool CborReader::head(int major, std::uint64_t argument) {
  auto h = head();
  return h && h->first == major && h->second == argument;
}

std::optional<std::vector<std::uint8_t>> CborReader::string(int major) {
  auto h = head();
  if (!h || h->first != major) return std::nullopt;
  // Written as a subtraction because at_ plus a length near 2^64 would wrap; at_ is at most the
  // size here, so this side cannot.
  if (bytes_.size() - at_ < h->second) return std::nullopt;
  std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                                bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + h->second));
  at_ += static_cast<std::size_t>(h->second);
  return out;
}

bool CborReader::text(std::string_view expected) {
  auto s = string(3);
  return s && std::string_view(reinterpret_cast<const char*>(s->data()), s->size()) == expected;
}

bool CborReader::skip(int depth) {
  // With the default depth of 4, [[[1]]] passes and [[[[1]]]] fails at its integer.
  if (depth <= 0) return false;
  auto h = head();
  if (!h) return false;
  const auto [major, argument] = *h;
  switch (major) {
    case 0:
    case 1:
      return true;
    case 2:
    case 3:
      if (bytes_.size() - at_ < argument) return false;
      at_ += static_cast<std::size_t>(argument);
      return true;
    case 4:
    case 5: {
      // An item takes at least one byte, so a count above the bytes left cannot be met. The check
      // also keeps argument * 2 from overflowing.
      if (bytes_.size() - at_ < argument) return false;
      const std::uint64_t items = major == 4 ? argument : argument * 2;
      for (std::uint64_t i = 0; i < items; ++i)
        if (!skip(depth - 1)) return false;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace tovrel::helpers::autofill
