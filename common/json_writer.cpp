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
  raw("\"");
  std::size_t plain_from = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kEscaped[c]) continue;
    raw(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    std::array<char, 6> spare;
    raw(escape_of(c, spare));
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
