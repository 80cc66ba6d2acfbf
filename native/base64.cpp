#include "native/base64.hpp"

#include "common/codec.hpp"

namespace tovrel::native::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return codec::base64_encode(bytes); }

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  // The shared reader wants canonical endings; clearing the unused bits of the last data
  // character first makes it accept what other writers produce.
  std::string copy(text);
  std::size_t pad = 0;
  while (pad < 2 && copy[copy.size() - 1 - pad] == '=') ++pad;
  if (pad > 0) {
    char& last = copy[copy.size() - 1 - pad];
    const auto at = kAlphabet.find(last);
    if (at == std::string_view::npos) return std::nullopt;
    const unsigned mask = pad == 2 ? 0x30u : 0x3cu;
    last = kAlphabet[at & mask];
  }
  return codec::base64_decode(copy);
}

}  // namespace tovrel::native::base64
