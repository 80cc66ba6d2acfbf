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

template <class Writer>
void write_string(Writer& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.raw("\"");
  std::size_t plain_from = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kEscaped[c]) continue;
    out.raw(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"': out.raw("\\\""); break;
      case '\\': out.raw("\\\\"); break;
      case '\b': out.raw("\\b"); break;
      case '\t': out.raw("\\t"); break;
      case '\n': out.raw("\\n"); break;
      case '\f': out.raw("\\f"); break;
      case '\r': out.raw("\\r"); break;
      default: {
        const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.raw(std::string_view(unicode, sizeof unicode));
      }
    }
  }
  out.raw(text.substr(plain_from));
  out.raw("\"");
}

template <class Writer, class Number>
void write_number(Writer& out, Number value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

}  // namespace

void SecretWriter::string(std::string_view text) { write_string(*this, text); }
void SecretWriter::number(std::uint64_t value) { write_number(*this, value); }
void SecretWriter::number(std::int64_t value) { write_number(*this, value); }

void TextWriter::string(std::string_view text) { write_string(*this, text); }
void TextWriter::number(std::uint64_t value) { write_number(*this, value); }
void TextWriter::number(std::int64_t value) { write_number(*this, value); }

}  // namespace tovrel::json
