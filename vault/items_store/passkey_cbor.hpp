// A CBOR writer for what the authenticator emits (COSE keys and attestation objects):
// definite lengths and the shortest head for every number, as RFC 8949's deterministic
// encoding asks. The caller writes map entries in the order it wants them. Not shared.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tovrel::vault::passkey {

class CborWriter {
 public:
  CborWriter& integer(std::int64_t value);
  CborWriter& bytes(std::span<const std::uint8_t> value);
  CborWriter& text(std::string_view value);
  // The head of a map of `entries` key-value pairs; the pairs follow.
  CborWriter& map(std::uint64_t entries);

  const std::vector<std::uint8_t>& data() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void head(std::uint8_t major, std::uint64_t argument);
  std::vector<std::uint8_t> out_;
};

}  // namespace tovrel::vault::passkey
