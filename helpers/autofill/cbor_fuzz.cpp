// Feeds arbitrary bytes to the CBOR cursor: a skip never moves past the input, and a
// successful skip of the whole input ends exactly at its end or before it.
// libFuzzer flags: -max_len=70000
#include <cstddef>
#include <cstdint>
#include <span>

#include "helpers/autofill/cbor.hpp"

using tovrel::helpers::autofill::CborReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CborReader reader(std::span<const std::uint8_t>(data, size));
  (void)reader.skip(4);
  if (reader.position() > size) __builtin_trap();
  CborReader strings(std::span<const std::uint8_t>(data, size));
  while (strings.string(2) || strings.text("fmt")) {
    if (strings.position() > size) __builtin_trap();
  }
  return 0;
}
