/*
 * Builds JSON text by appending to one buffer, with a stack of open containers deciding where
 * commas and line breaks go. Object members get their separator in key(), array elements in
 * before_value(), and both go through next_entry(). Strings are scanned once: runs of bytes that
 * need no change are copied whole, and only escapes and invalid UTF-8 interrupt a run. Callers
 * must pair each begin with its end and follow each key with one value, since nothing here checks
 * it.
 */
#include "owner/wire/writer.hpp"

#include <array>
#include <charconv>

#include "common/json_writer.hpp"
#include "common/utf8.hpp"

namespace tovrel::owner::wire {

namespace {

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
  // Needs an open container, because back() on an empty stack is undefined; key() therefore can't
  // be called at the top level.
  Level& level = levels_.back();
  if (!level.empty) raw(",");
  level.empty = false;
  if (indent_) line_break(levels_.size());
}

void Writer::before_value() {
  // The key has already written the comma and line break, so its value must add neither.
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
  // Read before the pop discards it. The break then uses the outer depth, which lines the bracket
  // up with its opening line, while an empty container stays as {} or [].
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && indent_) line_break(levels_.size());
  raw(std::string_view(&bracket, 1));
}

void Writer::end_object() { close('}'); }
void Writer::end_array() { close(']'); }

void Writer::string(std::string_view text) {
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
      // Starting at 1 guarantees progress past a bad byte.
      std::size_t maximal = 1;
      if (const std::size_t length = utf8::sequence_at(text, i, maximal)) {
        i += length;
        continue;
      }
      raw(text.substr(plain_from, i - plain_from));
      raw(utf8::kReplacement);
      // Moving both positions leaves the invalid bytes out of the next run.
      i = plain_from = i + maximal;
      continue;
    }
    raw(text.substr(plain_from, i - plain_from));
    std::array<char, 6> spare;
    raw(json::escape_of(c, spare));
    plain_from = ++i;
  }
  raw(text.substr(plain_from));
  raw("\"");
}

void Writer::number(std::uint64_t value) {
  before_value();
  // The largest value has 20 digits, so the conversion always fits.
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
