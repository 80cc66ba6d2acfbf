/*
 * Appends CBOR items to one buffer in the order of the calls, each starting with a head that packs
 * its major type with a number, length or entry count.
 */
#include "vault/items_store/passkey_cbor.hpp"

namespace tovrel::vault::passkey {
namespace {

constexpr std::uint8_t kUnsigned = 0;
constexpr std::uint8_t kNegative = 1;
constexpr std::uint8_t kByteString = 2;
constexpr std::uint8_t kTextString = 3;
constexpr std::uint8_t kMap = 5;

}  // namespace

// The major type takes the top three bits. An argument below 24 fits in the low five; otherwise 24
// to 27 there announce 1, 2, 4 or 8 big-endian bytes. The unsigned number 500 becomes 19 01 F4 in
// hex.
void CborWriter::head(std::uint8_t major, std::uint64_t argument) {
  const auto first = static_cast<std::uint8_t>(major << 5);
  auto big_endian = [&](int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
  };
  if (argument < 24) {
    out_.push_back(static_cast<std::uint8_t>(first | argument));
  } else if (argument <= 0xff) {
    out_.push_back(first | 24);
    big_endian(1);
  } else if (argument <= 0xffff) {
    out_.push_back(first | 25);
    big_endian(2);
  } else if (argument <= 0xffffffffULL) {
    out_.push_back(first | 26);
    big_endian(4);
  } else {
    out_.push_back(first | 27);
    big_endian(8);
  }
}

// A negative n is stored as the argument -1 - n, so -7 becomes 6 and is written as the single byte
// 26 hex.
CborWriter& CborWriter::integer(std::int64_t value) {
  if (value >= 0) {
    head(kUnsigned, static_cast<std::uint64_t>(value));
  } else {
    // -1 - n without overflow for the smallest value.
    head(kNegative, ~static_cast<std::uint64_t>(value));
  }
  return *this;
}

CborWriter& CborWriter::bytes(std::span<const std::uint8_t> value) {
  head(kByteString, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
  return *this;
}

CborWriter& CborWriter::text(std::string_view value) {
  head(kTextString, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
  return *this;
}

CborWriter& CborWriter::map(std::uint64_t entries) {
  head(kMap, entries);
  return *this;
}

}  // namespace tovrel::vault::passkey
