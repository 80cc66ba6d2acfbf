#include "common/json_writer.hpp"

#include <array>
#include <charconv>

namespace tovrel::json {
namespace {

// The bytes a JSON string cannot hold as they are: the quote, the backslash and the
// control characters. Everything else, non-ASCII included, goes as its own bytes.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

}  // namespace

template <class Buffer>
void BasicWriter<Buffer>::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  raw("\"");
  std::size_t plain_from = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kEscaped[c]) continue;
    raw(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"': raw("\\\""); break;
      case '\\': raw("\\\\"); break;
      case '\b': raw("\\b"); break;
      case '\t': raw("\\t"); break;
      case '\n': raw("\\n"); break;
      case '\f': raw("\\f"); break;
      case '\r': raw("\\r"); break;
      default: {
        const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        raw(std::string_view(unicode, sizeof unicode));
      }
    }
  }
  raw(text.substr(plain_from));
  raw("\"");
}

template <class Buffer>
void BasicWriter<Buffer>::number(std::uint64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

template <class Buffer>
void BasicWriter<Buffer>::number(std::int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

template class BasicWriter<SecretBytes>;
template class BasicWriter<std::string>;

}  // namespace tovrel::json
