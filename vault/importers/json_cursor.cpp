/*
 * Reads JSON text from front to back, with one position shared by all the readers. peek skips
 * white space and classifies the next value by its first character, and the reader for that type
 * then checks the whole value and moves past it. Containers are opened with begin_object or
 * begin_array and stepped through with next_member or next_element, which also consume commas,
 * colons and closing brackets. The first fault is sticky: it fixes the reported line and column,
 * and peek answers Bad from then on.
 */
#include "vault/importers/json_cursor.hpp"

#include <cstring>

#include "common/text.hpp"

namespace tovrel::import {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3
// A9. string_body refuses lone surrogates before it calls this, so they are not checked here.
template <class Out>
void put_utf8(Out& out, char32_t cp) {
  char buf[4];
  std::size_t n = 0;
  if (cp < 0x80) {
    buf[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out.append(std::string_view(buf, n));
}

}  // namespace

void JsonCursor::mark_position() {
  // Lines and columns are counted only when an error needs them.
  line_ = 1;
  column_ = 1;
  const std::size_t end = std::min(pos_, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
      // UTF-8 continuation bytes are not counted, so a column is a code point and the two bytes of
      // "é" advance it by one.
      ++column_;
    }
  }
}

// Returns false so that a reader can end with `return fail()`. Later calls leave the first
// position alone.
bool JsonCursor::fail() {
  if (!failed_) {
    failed_ = true;
    mark_position();
  }
  return false;
}

void JsonCursor::skip_space() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Looks at one character only, so "nope" is classed as Null and read_null must check the spelling.
// It leaves the position on that character, which the readers rely on.
JsonCursor::Type JsonCursor::peek() {
  if (failed_) return Type::Bad;
  skip_space();
  if (pos_ >= text_.size()) return Type::End;
  switch (text_[pos_]) {
    case 'n': return Type::Null;
    case 't': case 'f': return Type::Bool;
    case '"': return Type::String;
    case '[': return Type::Array;
    case '{': return Type::Object;
    default: return (text_[pos_] == '-' || is_digit(text_[pos_])) ? Type::Number : Type::Bad;
  }
}

bool JsonCursor::expect(char c) {
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return fail();
}

bool JsonCursor::read_null() {
  if (peek() != Type::Null || text_.substr(pos_, 4) != "null") return fail();
  pos_ += 4;
  return true;
}

bool JsonCursor::read_bool(bool& out) {
  if (peek() != Type::Bool) return fail();
  if (text_.substr(pos_, 4) == "true") {
    out = true;
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    out = false;
    pos_ += 5;
    return true;
  }
  return fail();
}

// Follows the JSON number grammar. After a leading zero the integer part ends, so "007" reads as
// "0" and the next expected comma, bracket or end of text fails on the rest.
bool JsonCursor::read_number(std::string& out) {
  if (peek() != Type::Number) return fail();
  const std::size_t start = pos_;
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail();
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail();
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail();
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  out.assign(text_.substr(start, pos_ - start));
  return true;
}

namespace {

// Multiplying by this copies a byte into all eight lanes: 0x20 becomes 0x2020202020202020.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any byte of the word is below `n` (n at most 128); a word test of the classic
// bit tricks, exact about whether such a byte exists.
constexpr bool has_byte_below(std::uint64_t word, std::uint8_t n) { return ((word - kOnes * n) & ~word & kHighBits) != 0; }
// The XOR turns a matching byte into zero, the one value below 1.
constexpr bool has_byte(std::uint64_t word, char c) {
  return has_byte_below(word ^ (kOnes * static_cast<std::uint8_t>(c)), 1);
}

// Eight bytes that may hold the string's end, an escape or a control character; the byte
// loop takes over from there. Long values are scanned a word at a time.
constexpr bool ends_plain_run(std::uint64_t word) {
  return has_byte(word, '"') || has_byte(word, '\\') || has_byte_below(word, 0x20);
}

// The words are written with the first character in the lowest byte, but the test gives the same
// answer in either byte order.
static_assert(!ends_plain_run(0x6867666564636261ULL));  // "abcdefgh"
static_assert(ends_plain_run(0x6867666522636261ULL));   // a quote
static_assert(ends_plain_run(0x686766655c636261ULL));   // a backslash
static_assert(ends_plain_run(0x686766650a636261ULL));   // a line feed
// Bytes of 0x80 and above must not count as low: 0xC3 - 0x20 = 0xA3 has its high bit set, and the
// mask with ~word clears it.
static_assert(!ends_plain_run(0xa9c3a9c3a9c3a9c3ULL));  // "éééé"

}  // namespace

// Exactly one of the two targets must be given. Each round copies a plain run and then handles the
// closing quote or one escape. On failure the target keeps what was decoded so far.
bool JsonCursor::string_body(SecretBytes* secret, std::string* plain) {
  struct Sink {
    SecretBytes* secret;
    std::string* plain;
    void append(std::string_view s) {
      if (secret) secret->append(s);
      else plain->append(s);
    }
  } sink{secret, plain};
  if (peek() != Type::String) return fail();
  ++pos_;
  while (true) {
    std::size_t run = pos_;
    std::uint64_t wide = 0;
    while (run + 8 <= text_.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text_.data() + run, 8);
      if (ends_plain_run(word)) break;
      wide |= word;
      run += 8;
    }
    // Records whether the run holds a non-ASCII byte, so that pure ASCII runs need no UTF-8 check.
    unsigned char seen = (wide & kHighBits) != 0 ? 0x80 : 0;
    while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' &&
           static_cast<unsigned char>(text_[run]) >= 0x20) {
      seen |= static_cast<unsigned char>(text_[run]);
      ++run;
    }
    // Checking run by run is enough: quotes and backslashes are ASCII and cannot fall inside a
    // valid multi-byte character.
    const std::string_view chunk = text_.substr(pos_, run - pos_);
    // JSON text is UTF-8; a string with a stray byte is not valid data.
    if ((seen & 0x80) != 0 && !text::is_valid_utf8(chunk)) return fail();
    sink.append(chunk);
    pos_ = run;
    // The run stopped at the end of the text, where the string was never closed, or at a raw
    // control character, which JSON allows only as an escape.
    if (pos_ >= text_.size() || static_cast<unsigned char>(text_[pos_]) < 0x20) return fail();
    if (text_[pos_] == '"') {
      ++pos_;
      return true;
    }
    ++pos_;  // the backslash
    if (pos_ >= text_.size()) return fail();
    const char e = text_[pos_++];
    switch (e) {
      case '"': sink.append("\""); break;
      case '\\': sink.append("\\"); break;
      case '/': sink.append("/"); break;
      case 'b': sink.append("\b"); break;
      case 'f': sink.append("\f"); break;
      case 'n': sink.append("\n"); break;
      case 'r': sink.append("\r"); break;
      case 't': sink.append("\t"); break;
      case 'u': {
        // Reads four hex digits and moves on only if all are valid, so a fault is reported at the
        // start of the digits.
        auto unit = [&](char32_t& v) {
          if (pos_ + 4 > text_.size()) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex_value(text_[pos_ + i]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<char32_t>(h);
          }
          pos_ += 4;
          return true;
        };
        char32_t cp = 0;
        if (!unit(cp)) return fail();
        // A high surrogate must be followed at once by an escaped low one: D83D and DD11 give
        // 0x10000 + (0x3D << 10) + 0x111 = 0x1F511.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u") return fail();
          pos_ += 2;
          if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return fail();
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail();
        }
        put_utf8(sink, cp);
        break;
      }
      default:
        return fail();
    }
  }
}

bool JsonCursor::read_string(SecretText& out) {
  out.clear();
  return string_body(&out.bytes(), nullptr);
}

bool JsonCursor::read_key_string(std::string& out) {
  out.clear();
  return string_body(nullptr, &out);
}

// Called once the opening bracket has been seen. depth_ and first_ grow together here and shrink
// together at the closing bracket. With a limit of 128, the 129th nested bracket fails.
bool JsonCursor::enter() {
  if (depth_ >= max_depth_) return fail();
  ++depth_;
  first_.push_back(1);
  ++pos_;
  return true;
}

bool JsonCursor::begin_object() {
  if (peek() != Type::Object) return fail();
  return enter();
}

bool JsonCursor::begin_array() {
  if (peek() != Type::Array) return fail();
  return enter();
}

// Needs an open object, since it reads the last entry of first_. A false result means the end of
// the object if ok is set, and a fault otherwise.
bool JsonCursor::next_member(std::string& key, bool& ok) {
  ok = false;
  if (failed_) return false;
  skip_space();
  const bool first = first_.back() != 0;
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    --depth_;
    first_.pop_back();
    ok = true;
    return false;
  }
  if (!first && !expect(',')) return false;
  first_.back() = 0;
  // After a comma a key must follow, so the brace in {"a":1,} fails here.
  if (!read_key_string(key)) return false;
  if (!expect(':')) return false;
  ok = true;
  return true;
}

// Does not look at the element itself: for [1,] it returns true after the comma, and the caller's
// read then fails on the bracket.
bool JsonCursor::next_element(bool& ok) {
  ok = false;
  if (failed_) return false;
  skip_space();
  const bool first = first_.back() != 0;
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_.pop_back();
    ok = true;
    return false;
  }
  if (!first && !expect(',')) return false;
  first_.back() = 0;
  ok = true;
  return true;
}

// Skipped values go through the same readers as wanted ones, so they must be valid too. Repeated
// keys in a skipped object are not detected.
bool JsonCursor::skip() {
  switch (peek()) {
    case Type::Null: return read_null();
    case Type::Bool: {
      bool b = false;
      return read_bool(b);
    }
    case Type::Number: {
      std::string n;
      return read_number(n);
    }
    case Type::String: {
      SecretText s;
      return read_string(s);
    }
    case Type::Array: {
      if (!begin_array()) return false;
      bool ok = false;
      while (next_element(ok)) {
        if (!skip()) return false;
      }
      return ok;
    }
    case Type::Object: {
      if (!begin_object()) return false;
      std::string key;
      bool ok = false;
      while (next_member(key, ok)) {
        if (!skip()) return false;
      }
      return ok;
    }
    default:
      return fail();
  }
}

// Fails at the first character that is not white space, and also reports a fault from earlier
// reading.
bool JsonCursor::finish() {
  skip_space();
  if (pos_ != text_.size()) return fail();
  return !failed_;
}

}  // namespace tovrel::import
