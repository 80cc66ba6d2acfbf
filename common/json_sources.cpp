#include "common/json_sources.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/json_found.hpp"
#include "common/secret.hpp"
#include "common/utf8.hpp"

namespace tovrel::json {

namespace words {

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(expected));
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, one_of(expected));
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string struct_length(std::string_view record, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", record, fields, fields == 1 ? "" : "s");
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
          // The C1 controls U+0080 to U+009F are escaped too.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          i += 2;
          continue;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string float_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest digits that read back as the value, then laid out as the library does.
  std::array<char, 64> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view sci(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace words

namespace {

// Bytes that end the plain run of a string: the quote, the backslash and the controls.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

bool well_formed_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t maximal = 0;
    const std::size_t length = utf8::sequence_at(text, i, maximal);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a well-formed number's decimal order is below zero (for one out of range, whether
// it is too small rather than too large).
bool below_one(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  long long order = 0;
  bool point = false;
  bool digit = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    const char c = number[i];
    if (c == '.') {
      point = true;
    } else if (!digit && c == '0') {
      if (point) --order;
    } else {
      digit = true;
      if (!point) ++order;
    }
  }
  long long exponent = 0;
  if (i < number.size()) {
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '-' || number[i] == '+') ++i;
    for (; i < number.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (number[i] - '0');
    if (negative) exponent = -exponent;
  }
  return order + exponent < 0;
}

// "integer `5`", "floating point `7.0`": a found number as the library names it.
std::string number_found(bool is_unsigned, std::uint64_t u, bool is_signed, std::int64_t i, double f) {
  if (is_unsigned) return fmt::format("integer `{}`", u);
  if (is_signed) return fmt::format("integer `{}`", i);
  return fmt::format("floating point `{}`", words::float_text(f));
}

}  // namespace

// ---- text ----

TextSource::TextSource(std::string_view text) : text_(text) {}

TextSource::~TextSource() { wipe(scratch_.data(), scratch_.size()); }

Error TextSource::take_fault() {
  Fault fault = fault_ ? std::move(*fault_) : Fault{"EOF while parsing a value", std::nullopt};
  if (!fault.at) return Error{std::string(kReadFault), std::move(fault.message)};
  // The line and column of a place as the library counts them: lines from 1, the column
  // as the number of bytes from the start of the line up to the place.
  const std::size_t at = *fault.at;
  const std::string_view before = text_.substr(0, at);
  const std::size_t last_feed = before.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return Error{std::string(kReadFault), fmt::format("{} at line {} column {}", fault.message, line, at - line_start)};
}

int TextSource::skip_space() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

bool TextSource::end() {
  if (!ok()) return false;
  if (skip_space() >= 0) return peek_error("trailing characters");
  return true;
}

bool TextSource::enter() {
  if (--depth_left_ == 0) {
    ++depth_left_;
    return peek_error("recursion limit exceeded");
  }
  return true;
}

bool TextSource::end_seq(bool report) {
  const int c = skip_space();
  if (c == ']') {
    ++index_;
    return true;
  }
  if (c == ',') {
    ++index_;
    const int after = skip_space();
    return report && peek_error(after == ']' ? "trailing comma" : "trailing characters");
  }
  return report && peek_error(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

bool TextSource::end_map(bool report) {
  const int c = skip_space();
  if (c == '}') {
    ++index_;
    return true;
  }
  if (!report) return false;
  if (c == ',') return peek_error("trailing comma");
  return peek_error(c < 0 ? "EOF while parsing an object" : "trailing characters");
}

bool TextSource::error(std::string_view message) {
  if (!fault_) fault_ = Fault{std::string(message), index_};
  return false;
}

bool TextSource::peek_error(std::string_view message) {
  if (!fault_) fault_ = Fault{std::string(message), std::min(text_.size(), index_ + 1)};
  return false;
}

bool TextSource::placed(std::string message) {
  if (!fault_) fault_ = Fault{std::move(message), index_};
  return false;
}

bool TextSource::custom(std::string message) {
  if (!fault_) fault_ = Fault{std::move(message), std::nullopt};
  return false;
}

bool TextSource::place() {
  if (fault_ && !fault_->at) fault_->at = index_;
  return ok();
}

bool TextSource::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return error("EOF while parsing a value");
    if (text_[index_++] != expected) return error("expected ident");
  }
  return true;
}

bool TextSource::parse_integer(bool positive, Number& out) {
  number_start_ = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return error("EOF while parsing a value");
  const char first = text_[index_++];
  if (first == '0') {
    const int c = peek_or_null();
    if (c >= '0' && c <= '9') return peek_error("invalid number");
    return parse_number(positive, 0, out);
  }
  if (first < '1' || first > '9') return error("invalid number");
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  for (;;) {
    const int c = peek_or_null();
    if (c < '0' || c > '9') return parse_number(positive, significand, out);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return parse_long_integer(positive, out);
    ++index_;
    significand = significand * 10 + digit;
  }
}

bool TextSource::parse_number(bool positive, std::uint64_t significand, Number& out) {
  const int c = peek_or_null();
  if (c == '.') return parse_decimal(positive, out);
  if (c == 'e' || c == 'E') return parse_exponent(positive, out);
  if (positive) {
    out = Number{Kind::u64, significand, 0, 0};
  } else if (significand == 0 || significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    // "-0" and numbers below the 64-bit range are floating point numbers to the library.
    out = Number{Kind::f64, 0, 0, -static_cast<double>(significand)};
  } else {
    out = Number{Kind::i64, 0, static_cast<std::int64_t>(0 - significand), 0};
  }
  return true;
}

bool TextSource::parse_long_integer(bool positive, Number& out) {
  for (;;) {
    const int c = peek_or_null();
    if (c >= '0' && c <= '9') {
      ++index_;
      continue;
    }
    if (c == '.') return parse_decimal(positive, out);
    if (c == 'e' || c == 'E') return parse_exponent(positive, out);
    return finish_float(positive, number_start_, out);
  }
}

bool TextSource::parse_decimal(bool positive, Number& out) {
  ++index_;  // the point
  bool digits = false;
  for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
    ++index_;
    digits = true;
  }
  if (!digits) return peek_error(peek() < 0 ? "EOF while parsing a value" : "invalid number");
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, out);
  return finish_float(positive, number_start_, out);
}

bool TextSource::parse_exponent(bool positive, Number& out) {
  ++index_;  // the e
  const int sign = peek_or_null();
  if (sign == '+' || sign == '-') ++index_;
  if (index_ >= text_.size()) return error("EOF while parsing a value");
  const char first = text_[index_++];
  if (first < '0' || first > '9') return error("invalid number");
  for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) ++index_;
  return finish_float(positive, number_start_, out);
}

bool TextSource::finish_float(bool positive, std::size_t start, Number& out) {
  const std::string_view number = text_.substr(start, index_ - start);
  double value = 0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large is refused.
    if (!below_one(number)) return error("number out of range");
    value = positive ? 0.0 : -0.0;
  } else if (result.ec != std::errc() || std::isinf(value)) {
    return error("number out of range");
  }
  out = Number{Kind::f64, 0, 0, value};
  return true;
}

bool TextSource::number_invalid(const Number& n, std::string_view expecting, bool as_value) {
  const std::string found = number_found(n.kind == Kind::u64, n.u, n.kind == Kind::i64, n.i, n.f);
  return placed(fmt::format("{}: {}, expected {}", as_value ? "invalid value" : "invalid type", found, expecting));
}

bool TextSource::peek_invalid_type(std::string_view expecting) {
  std::string found;
  switch (peek_or_null()) {
    case 'n':
      ++index_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++index_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++index_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      const bool positive = peek_or_null() != '-';
      if (!positive) ++index_;
      Number n;
      if (!parse_integer(positive, n)) return false;
      return number_invalid(n, expecting, false);
    }
    case '"': {
      ++index_;
      std::string_view s;
      if (!parse_str(s)) return false;
      found = "string " + words::quoted(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return peek_error("expected value");
  }
  return placed(fmt::format("invalid type: {}, expected {}", found, expecting));
}

bool TextSource::decode_hex(std::uint16_t& out) {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return error("EOF while parsing a string");
  }
  std::uint16_t value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(text_[index_ + static_cast<std::size_t>(k)]);
    if (digit < 0) valid = false;
    value = static_cast<std::uint16_t>((value << 4) | (digit < 0 ? 0 : digit));
  }
  index_ += 4;
  if (!valid) return error("invalid escape");
  out = value;
  return true;
}

bool TextSource::parse_unicode_escape() {
  std::uint16_t n = 0;
  if (!decode_hex(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    append_code_point(scratch_, n);
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const char next : {'\\', 'u'}) {
    if (index_ >= text_.size()) return error("EOF while parsing a string");
    if (text_[index_++] != next) return error("unexpected end of hex escape");
  }
  std::uint16_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
  append_code_point(scratch_, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000);
  return true;
}

bool TextSource::parse_escape() {
  if (index_ >= text_.size()) return error("EOF while parsing a string");
  switch (text_[index_++]) {
    case '"': scratch_ += '"'; break;
    case '\\': scratch_ += '\\'; break;
    case '/': scratch_ += '/'; break;
    case 'b': scratch_ += '\b'; break;
    case 'f': scratch_ += '\f'; break;
    case 'n': scratch_ += '\n'; break;
    case 'r': scratch_ += '\r'; break;
    case 't': scratch_ += '\t'; break;
    case 'u': return parse_unicode_escape();
    default: return error("invalid escape");
  }
  return true;
}

bool TextSource::parse_str(std::string_view& out) {
  // The opening quote is read. A string without escapes is a view of the text itself.
  wipe(scratch_.data(), scratch_.size());
  scratch_.clear();
  bool copied = false;
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size() && !kStringStop[static_cast<unsigned char>(text_[index_])]) ++index_;
    if (index_ >= text_.size()) return error("EOF while parsing a string");
    const char c = text_[index_];
    if (c == '"') {
      std::string_view result;
      if (!copied) {
        result = text_.substr(start, index_ - start);
      } else {
        scratch_.append(text_.substr(start, index_ - start));
        result = scratch_;
      }
      ++index_;
      if (!well_formed_utf8(result)) return error("invalid unicode code point");
      out = result;
      return true;
    }
    if (c == '\\') {
      scratch_.append(text_.substr(start, index_ - start));
      copied = true;
      ++index_;
      if (!parse_escape()) return false;
      start = index_;
      continue;
    }
    ++index_;
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool TextSource::ignore_str() {
  for (;;) {
    while (index_ < text_.size() && !kStringStop[static_cast<unsigned char>(text_[index_])]) ++index_;
    if (index_ >= text_.size()) return error("EOF while parsing a string");
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return true;
    }
    if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
    ++index_;
    if (index_ >= text_.size()) return error("EOF while parsing a string");
    switch (text_[index_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        std::uint16_t ignored = 0;
        if (!decode_hex(ignored)) return false;
        break;
      }
      default: return error("invalid escape");
    }
  }
}

bool TextSource::ignore_integer() {
  const int first = index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : 0;
  if (first == '0') {
    const int c = peek_or_null();
    if (c >= '0' && c <= '9') return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) ++index_;
  } else {
    return error("invalid number");
  }
  const int c = peek_or_null();
  if (c == '.') return ignore_decimal();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return true;
}

bool TextSource::ignore_decimal() {
  ++index_;
  bool digits = false;
  for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
    ++index_;
    digits = true;
  }
  if (!digits) return peek_error("invalid number");
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return true;
}

bool TextSource::ignore_exponent() {
  ++index_;
  const int sign = peek_or_null();
  if (sign == '+' || sign == '-') ++index_;
  const int first = index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : 0;
  if (first < '0' || first > '9') return error("invalid number");
  for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) ++index_;
  return true;
}

bool TextSource::read_u64(std::uint64_t& out, std::string_view expecting) {
  if (!ok()) return false;
  const int c = skip_space();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '-' && (c < '0' || c > '9')) return peek_invalid_type(expecting);
  const bool positive = c != '-';
  if (!positive) ++index_;
  Number n;
  if (!parse_integer(positive, n)) return false;
  if (n.kind == Kind::u64) {
    out = n.u;
    return true;
  }
  return number_invalid(n, expecting, n.kind == Kind::i64);
}

bool TextSource::read_u32(std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!read_u64(wide, "u32")) return false;
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    return placed(fmt::format("invalid value: integer `{}`, expected u32", wide));
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool TextSource::read_bool(bool& out) {
  if (!ok()) return false;
  const int c = skip_space();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c == 't' || c == 'f') {
    ++index_;
    if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
    out = c == 't';
    return true;
  }
  return peek_invalid_type("a boolean");
}

bool TextSource::read_str(std::string_view& out, std::string_view expecting) {
  if (!ok()) return false;
  const int c = skip_space();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '"') return peek_invalid_type(expecting);
  ++index_;
  return parse_str(out);
}

bool TextSource::take_null() {
  if (!ok()) return true;
  if (skip_space() != 'n') return false;
  ++index_;
  (void)parse_ident("ull");  // a fault is kept; the caller asks ok()
  return true;
}

bool TextSource::read_unit() {
  const int c = skip_space();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != 'n') return peek_invalid_type("unit");
  ++index_;
  return parse_ident("ull");
}

bool TextSource::read_enum(std::span<const std::string_view> names, std::size_t& index) {
  if (!ok()) return false;
  const int c = skip_space();
  if (c < 0) return peek_error("EOF while parsing a value");
  const auto word = [&] {
    std::string_view text;
    if (!read_str(text, "variant identifier")) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        index = i;
        return true;
      }
    }
    return placed(words::unknown_variant(text, names));
  };
  if (c == '"') return word();
  if (c != '{') return peek_error("expected value");
  // {"word": null}: the word as the only key, its value null, nothing after.
  if (!enter()) return false;
  ++index_;
  bool read = word();
  if (read) {
    const int colon = skip_space();
    if (colon == ':') {
      ++index_;
      read = read_unit();
    } else {
      read = peek_error(colon < 0 ? "EOF while parsing an object" : "expected `:`");
    }
  }
  leave();
  if (!read) return false;
  const int close = skip_space();
  if (close == '}') {
    ++index_;
    return true;
  }
  return error(close < 0 ? "EOF while parsing an object" : "expected value");
}

bool TextSource::read_any_at(Json& out) {
  const int c = skip_space();
  if (c < 0) return peek_error("EOF while parsing a value");
  switch (c) {
    case 'n':
      ++index_;
      out = nullptr;
      return parse_ident("ull");
    case 't':
    case 'f':
      ++index_;
      out = c == 't';
      return parse_ident(c == 't' ? "rue" : "alse");
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      const bool positive = c != '-';
      if (!positive) ++index_;
      Number n;
      if (!parse_integer(positive, n)) return false;
      if (n.kind == Kind::u64) {
        out = n.u;
      } else if (n.kind == Kind::i64) {
        out = n.i;
      } else {
        out = n.f;
      }
      return true;
    }
    case '"': {
      ++index_;
      std::string_view s;
      if (!parse_str(s)) return false;
      out = std::string(s);
      return true;
    }
    case '[': {
      out = Json::array();
      struct Elements {
        TextSource& source;
        Json& array;
        bool visit_seq(Seq& seq) {
          while (seq.next()) {
            Json element;
            if (!source.read_any_at(element)) return false;
            array.push_back(std::move(element));
          }
          return true;
        }
        bool visit_map(Map&) { return false; }
      } elements{*this, out};
      return read_container("any value", elements, true, false);
    }
    case '{': {
      out = Json::object();
      struct Members {
        TextSource& source;
        Json& object;
        bool visit_seq(Seq&) { return false; }
        bool visit_map(Map& map) {
          std::string_view key;
          while (map.next_key(key)) {
            std::string name(key);
            Json value;
            if (!map.colon() || !source.read_any_at(value)) return false;
            object[std::move(name)] = std::move(value);
          }
          return true;
        }
      } members{*this, out};
      return read_container("any value", members, false, true);
    }
    default: return peek_error("expected value");
  }
}

bool TextSource::read_any(Json& out) {
  if (!ok()) return false;
  return read_any_at(out) && place();
}

bool TextSource::skip() {
  if (!ok()) return false;
  // Iterative, with the open containers on a stack of their own, as deep as the limit.
  std::string open;
  for (;;) {
    int c = skip_space();
    if (c < 0) return peek_error("EOF while parsing a value");
    bool opened = false;
    switch (c) {
      case 'n': ++index_; if (!parse_ident("ull")) return false; break;
      case 't': ++index_; if (!parse_ident("rue")) return false; break;
      case 'f': ++index_; if (!parse_ident("alse")) return false; break;
      case '-': ++index_; if (!ignore_integer()) return false; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        if (!ignore_integer()) return false;
        break;
      case '"': ++index_; if (!ignore_str()) return false; break;
      case '[':
      case '{':
        if (!enter()) return false;
        ++index_;
        open += static_cast<char>(c);
        opened = true;
        break;
      default: return peek_error("expected value");
    }
    // After a value (or an opening bracket): close what ends here, or find the next member.
    bool accept_comma = !opened;
    for (;;) {
      if (open.empty()) return true;
      const char frame = open.back();
      c = skip_space();
      if (c < 0) return peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++index_;
        open.pop_back();
        leave();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        if (c != ',') return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++index_;
      }
      break;
    }
    if (open.back() == '{') {
      c = skip_space();
      if (c < 0) return peek_error("EOF while parsing a value");
      if (c != '"') return peek_error("key must be a string");
      ++index_;
      if (!ignore_str()) return false;
      c = skip_space();
      if (c < 0) return peek_error("EOF while parsing an object");
      if (c != ':') return peek_error("expected `:`");
      ++index_;
    }
  }
}

bool TextSource::Seq::next() {
  TextSource& s = source_;
  if (!s.ok()) return false;
  const int c = s.skip_space();
  if (c < 0) return s.peek_error("EOF while parsing a list");
  if (c == ']') return false;
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return s.peek_error("expected `,` or `]`");
  ++s.index_;
  const int after = s.skip_space();
  if (after == ']') return s.peek_error("trailing comma");
  if (after < 0) return s.peek_error("EOF while parsing a value");
  return true;
}

bool TextSource::Map::next_key(std::string_view& key) {
  TextSource& s = source_;
  if (!s.ok()) return false;
  int c = s.skip_space();
  if (c == '}') return false;
  if (c < 0) return s.peek_error("EOF while parsing an object");
  if (c == ',' && !first_) {
    ++s.index_;
    c = s.skip_space();
  } else if (first_) {
    first_ = false;
  } else {
    return s.peek_error("expected `,` or `}`");
  }
  if (c == '"') {
    ++s.index_;
    return s.parse_str(key);
  }
  if (c == '}') return s.peek_error("trailing comma");
  if (c < 0) return s.peek_error("EOF while parsing a value");
  return s.peek_error("key must be a string");
}

bool TextSource::Map::colon() {
  TextSource& s = source_;
  if (!s.ok()) return false;
  const int c = s.skip_space();
  if (c == ':') {
    ++s.index_;
    return true;
  }
  return s.peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

// ---- parsed document ----

namespace words {

std::string found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return number_found(true, v.get<std::uint64_t>(), false, 0, 0);
    case Json::value_t::number_integer: {
      const auto n = v.get<std::int64_t>();
      if (n >= 0) return number_found(true, static_cast<std::uint64_t>(n), false, 0, 0);
      return number_found(false, 0, true, n, 0);
    }
    case Json::value_t::number_float: return number_found(false, 0, false, 0, v.get<double>());
    case Json::value_t::string: return "string " + words::quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& found_value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(found_value), expected);
}

}  // namespace words

Error ValueSource::take_fault() {
  return Error{std::string(kReadFault), fault_ ? std::move(*fault_) : std::string("invalid value")};
}

bool ValueSource::custom(std::string message) {
  if (!fault_) fault_ = std::move(message);
  return false;
}

bool ValueSource::invalid_type(std::string_view expecting) { return custom(words::invalid_type(*current_, expecting)); }

bool ValueSource::read_u64(std::uint64_t& out, std::string_view expecting) {
  if (!ok()) return false;
  const Json& v = *current_;
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) {
      out = static_cast<std::uint64_t>(n);
      return true;
    }
    return custom(fmt::format("invalid value: {}, expected {}", words::found(v), expecting));
  }
  return invalid_type(expecting);
}

bool ValueSource::read_u32(std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!read_u64(wide, "u32")) return false;
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    return custom(fmt::format("invalid value: integer `{}`, expected u32", wide));
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool ValueSource::read_bool(bool& out) {
  if (!ok()) return false;
  if (!current_->is_boolean()) return invalid_type("a boolean");
  out = current_->get<bool>();
  return true;
}

bool ValueSource::read_str(std::string_view& out, std::string_view expecting) {
  if (!ok()) return false;
  if (!current_->is_string()) return invalid_type(expecting);
  out = current_->get_ref<const std::string&>();
  return true;
}

bool ValueSource::take_null() { return !ok() || current_->is_null(); }

bool ValueSource::read_enum(std::span<const std::string_view> names, std::size_t& index) {
  if (!ok()) return false;
  const Json& v = *current_;
  std::string_view word;
  if (v.is_string()) {
    word = v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    if (v.size() != 1) return custom("invalid value: map, expected map with a single key");
    word = v.begin().key();
  } else {
    return invalid_type("string or map");
  }
  const auto known = std::find(names.begin(), names.end(), word);
  if (known == names.end()) return custom(words::unknown_variant(word, names));
  if (v.is_object() && !v.begin().value().is_null()) {
    current_ = &v.begin().value();
    return invalid_type("unit");
  }
  index = static_cast<std::size_t>(known - names.begin());
  return true;
}

bool ValueSource::read_any(Json& out) {
  if (!ok()) return false;
  out = *current_;
  return true;
}

bool ValueSource::Seq::next() {
  if (!source_.ok() || taken_ >= array_.size()) return false;
  source_.current_ = &array_[taken_++];
  return true;
}

bool ValueSource::Map::next_key(std::string_view& key) {
  if (!source_.ok() || it_ == end_) return false;
  key = it_.key();
  source_.current_ = &it_.value();
  ++it_;
  return true;
}

}  // namespace tovrel::json
