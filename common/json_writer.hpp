// Compact JSON text written straight into one growing wiped buffer, for records that hold
// secrets: no copy of a value is left in an ordinary string or a document tree. Strings
// are written as their UTF-8 bytes with only the escapes JSON requires. The caller puts
// members and commas in place. Not thread-safe (one writer, one owner).
//
// TextWriter writes the same bytes into an ordinary string, for large texts that hold no
// secret, which a wiped buffer would clear and copy for nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::json {

class SecretWriter {
 public:
  explicit SecretWriter(std::size_t initial_capacity = 128) { buf_.reserve(initial_capacity); }

  void raw(std::string_view text) { buf_.append(text); }
  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void null() { raw("null"); }

  SecretBytes take() { return std::move(buf_); }

 private:
  SecretBytes buf_;
};

class TextWriter {
 public:
  explicit TextWriter(std::size_t initial_capacity = 128) { buf_.reserve(initial_capacity); }

  void raw(std::string_view text) { buf_.append(text); }
  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void null() { raw("null"); }

  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

}  // namespace tovrel::json
