#include "common/json_writer.hpp"

#include <charconv>

namespace tovrel::json {

void SecretWriter::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  raw("\"");
  std::size_t plain_from = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view escape;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      default:
        if (c >= 0x20) continue;  // everything else, non-ASCII included, goes as its own bytes
        break;
    }
    raw(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    if (!escape.empty()) {
      raw(escape);
    } else {
      const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      raw(std::string_view(unicode, sizeof unicode));
    }
  }
  raw(text.substr(plain_from));
  raw("\"");
}

void SecretWriter::number(std::uint64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void SecretWriter::number(std::int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

}  // namespace tovrel::json
