#include "owner/wire/writer.hpp"

#include <array>
#include <charconv>

namespace tovrel::owner::wire {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

enum Class : std::uint8_t { Plain, Escape, Multibyte };

constexpr std::array<std::uint8_t, 256> classes() {
  std::array<std::uint8_t, 256> out{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\') {
      out[c] = Escape;
    } else if (c >= 0x80) {
      out[c] = Multibyte;
    } else {
      out[c] = Plain;
    }
  }
  return out;
}
constexpr auto kClass = classes();

// The bytes of the well-formed UTF-8 sequence at `at` (Unicode's table of well-formed byte
// sequences), or 0 when it is not one; `bad_at` then receives the offset of the first byte
// that does not fit, which is where reading starts again.
std::size_t sequence_at(std::string_view text, std::size_t at, std::size_t& bad_at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    bad_at = at + 1;  // a byte that never starts a sequence is dropped with its replacement
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= text.size()) {
      bad_at = text.size();
      return 0;
    }
    const unsigned char c = byte(at + k);
    const bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!fits) {
      bad_at = at + k;
      return 0;
    }
  }
  return length;
}

}  // namespace

Writer::Writer(std::optional<int> indent, std::size_t initial_capacity) : indent_(indent) {
  buf_.reserve(initial_capacity);
  levels_.reserve(8);
}

void Writer::line_break(std::size_t depth) {
  static constexpr std::string_view kSpaces = "                                                                ";
  raw("\n");
  std::size_t spaces = depth * static_cast<std::size_t>(*indent_);
  while (spaces > 0) {
    const std::size_t now = std::min(spaces, kSpaces.size());
    raw(kSpaces.substr(0, now));
    spaces -= now;
  }
}

void Writer::next_entry() {
  Level& level = levels_.back();
  if (!level.empty) raw(",");
  level.empty = false;
  if (indent_) line_break(levels_.size());
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!levels_.empty() && levels_.back().array) next_entry();
}

void Writer::key(std::string_view name) {
  next_entry();
  raw("\"");
  raw(name);
  raw(indent_ ? "\": " : "\":");
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  raw("{");
  levels_.push_back(Level{false, true});
}

void Writer::begin_array() {
  before_value();
  raw("[");
  levels_.push_back(Level{true, true});
}

void Writer::close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && indent_) line_break(levels_.size());
  raw(std::string_view(&bracket, 1));
}

void Writer::end_object() { close('}'); }
void Writer::end_array() { close(']'); }

void Writer::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  before_value();
  raw("\"");
  std::size_t plain_from = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t kind = kClass[c];
    if (kind == Plain) {
      ++i;
      continue;
    }
    if (kind == Multibyte) {
      std::size_t bad_at = 0;
      if (const std::size_t length = sequence_at(text, i, bad_at)) {
        i += length;
        continue;
      }
      raw(text.substr(plain_from, i - plain_from));
      raw(kReplacement);
      i = plain_from = bad_at;
      continue;
    }
    raw(text.substr(plain_from, i - plain_from));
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
    plain_from = ++i;
  }
  raw(text.substr(plain_from));
  raw("\"");
}

void Writer::number(std::uint64_t value) {
  before_value();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void Writer::boolean(bool value) {
  before_value();
  raw(value ? "true" : "false");
}

void Writer::null() {
  before_value();
  raw("null");
}

SecretText Writer::take() {
  levels_.clear();
  after_key_ = false;
  return SecretText(std::move(buf_));
}

}  // namespace tovrel::owner::wire
