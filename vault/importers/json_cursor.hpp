// A pull reader of untrusted JSON for export documents. It is its own lexer rather than the
// JSON library's, because export.data holds passwords: string contents go straight into
// wiped buffers and no raw token copy is kept anywhere, numbers keep their digits as written
// (a long card number never passes through a double), nesting is bounded (deeper input is
// an error, never deep recursion), and every error carries the line and column (from 1)
// where reading stopped. Not thread-safe; one cursor reads one text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::import {

class JsonCursor {
 public:
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object, End, Bad };

  static constexpr std::size_t kMaxDepth = 128;

  explicit JsonCursor(std::string_view text, std::size_t max_depth = kMaxDepth) : text_(text), max_depth_(max_depth) {}

  // The type of the next value, after white space; Bad on a character that starts none.
  Type peek();
  bool failed() const { return failed_; }
  // Marks the document invalid at the current position (the first fault is kept).
  bool fail();
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

  // Each reads one value of its type; false (and failed) on anything else.
  bool read_null();
  bool read_bool(bool& out);
  // The number's text exactly as written, after checking its JSON form.
  bool read_number(std::string& out);
  // The string's content, escapes decoded, into a wiped buffer.
  bool read_string(SecretText& out);
  // A key, or any other text that is not secret.
  bool read_key_string(std::string& out);
  bool read_plain_string(std::string& out) { return read_key_string(out); }
  // Skips any one value, bounded by the nesting limit.
  bool skip();

  // Objects: begin_object, then next_member until it gives false with ok set. Each key is
  // followed by exactly one value read or skipped by the caller.
  bool begin_object();
  bool next_member(std::string& key, bool& ok);
  bool begin_array();
  bool next_element(bool& ok);
  // After the document: only white space may follow.
  bool finish();

 private:
  void skip_space();
  bool enter();
  bool expect(char c);
  bool string_body(SecretBytes* secret, std::string* plain);
  void mark_position();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  bool failed_ = false;
  // Per container: whether the next element is the first.
  std::string first_;  // one byte per open container
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

}  // namespace tovrel::import
