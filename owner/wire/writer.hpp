// The owner wire's JSON text, written member by member straight into one growing wiped
// buffer: no document tree and no ordinary string ever holds a copy of a value. The text
// is byte for byte what nlohmann's dump gives for the same document, compact or indented
// (two spaces a level, ": " after a key), with its escapes and with each invalid UTF-8
// sequence replaced by U+FFFD, so that stored answers, tests and peers see no change.
// Not thread-safe (one writer, one owner).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace tovrel::owner::wire {

class Writer {
 public:
  // `indent` spaces a nesting level, or none for one compact line.
  explicit Writer(std::optional<int> indent = std::nullopt, std::size_t initial_capacity = 4096);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the object being written; plain ASCII without escapes.
  void key(std::string_view name);

  void string(std::string_view text);
  void number(std::uint64_t value);
  void boolean(bool value);
  void null();

  // A member in one call.
  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void member(std::string_view name, const std::string& text) { member(name, std::string_view(text)); }
  void member(std::string_view name, const char* text) { member(name, std::string_view(text)); }
  void member(std::string_view name, std::uint64_t value) {
    key(name);
    number(value);
  }
  void member(std::string_view name, std::uint32_t value) { member(name, std::uint64_t{value}); }
  void member(std::string_view name, bool value) {
    key(name);
    boolean(value);
  }
  template <class T>
  void member(std::string_view name, const std::optional<T>& value) {
    if (value) {
      member(name, *value);
    } else {
      key(name);
      null();
    }
  }
  void member(std::string_view name, const std::vector<std::string>& texts) {
    key(name);
    begin_array();
    for (const auto& text : texts) string(text);
    end_array();
  }

  // The text written so far; the writer is empty afterwards.
  SecretText take();

 private:
  struct Level {
    bool array = false;
    bool empty = true;
  };
  void raw(std::string_view text) { buf_.append(text); }
  // The separator and line break before a value or key at the current level.
  void next_entry();
  void before_value();
  void close(char bracket);
  void line_break(std::size_t depth);

  std::optional<int> indent_;
  SecretBytes buf_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace tovrel::owner::wire
