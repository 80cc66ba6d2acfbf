// A strict CBOR cursor for the two structures AutoFill looks into (a new passkey's
// attestation object and its public key): definite lengths and shortest arguments only,
// no tags or simple values when stepping over an item, nesting bounded by a depth.
// Not thread-safe: one reader, one caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel::helpers::autofill {

class CborReader {
 public:
  explicit CborReader(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

  bool at_end() const { return at_ == bytes_.size(); }
  std::size_t position() const { return at_; }
  // The next item's major type and argument.
  std::optional<std::pair<int, std::uint64_t>> head();
  bool head(int major, std::uint64_t argument);
  std::optional<std::vector<std::uint8_t>> string(int major);
  bool text(std::string_view expected);
  bool skip(int depth = 4);

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace tovrel::helpers::autofill
