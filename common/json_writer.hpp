// Compact JSON text written straight into one growing wiped buffer, for records that hold
// secrets: no copy of a value is left in an ordinary string or a document tree. Strings
// are written as their UTF-8 bytes with only the escapes JSON requires. The caller puts
// members and commas in place. Not thread-safe (one writer, one owner).
//
// TextWriter writes the same bytes into an ordinary string, for large texts that hold no
// secret, which a wiped buffer would clear and copy for nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::json {

// The escape that stands in a JSON string for a byte it cannot hold as it is (the quote,
// the backslash, a control character); a \u00XX form is built in `spare`.
constexpr std::string_view escape_of(unsigned char c, std::array<char, 6>& spare) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      spare = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      return std::string_view(spare.data(), spare.size());
    }
  }
}

// The writer over its buffer; `string` and `number` are built for the two buffers below.
template <class Buffer>
class BasicWriter {
 public:
  explicit BasicWriter(std::size_t initial_capacity) { buf_.reserve(initial_capacity); }

  void raw(std::string_view text) { buf_.append(text); }
  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void null() { raw("null"); }

  Buffer take() { return std::move(buf_); }

 private:
  Buffer buf_;
};

class SecretWriter : public BasicWriter<SecretBytes> {
 public:
  explicit SecretWriter(std::size_t initial_capacity = 128) : BasicWriter(initial_capacity) {}
};

class TextWriter : public BasicWriter<std::string> {
 public:
  explicit TextWriter(std::size_t initial_capacity = 128) : BasicWriter(initial_capacity) {}
};

// One object being written into a secret writer: "{" at once, members in the order they
// are added with their commas, "}" when it goes out of scope.
class Object {
 public:
  explicit Object(SecretWriter& out) : out_(out) { out_.raw("{"); }
  ~Object() { out_.raw("}"); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // The member's name and colon; the caller writes its value.
  SecretWriter& key(std::string_view name) {
    if (!first_) out_.raw(",");
    first_ = false;
    out_.string(name);
    out_.raw(":");
    return out_;
  }
  Object& text(std::string_view name, std::string_view value) {
    key(name).string(value);
    return *this;
  }
  Object& u64(std::string_view name, std::uint64_t value) {
    key(name).number(value);
    return *this;
  }
  Object& i64(std::string_view name, std::int64_t value) {
    key(name).number(value);
    return *this;
  }
  Object& boolean(std::string_view name, bool value) {
    key(name).boolean(value);
    return *this;
  }

 private:
  SecretWriter& out_;
  bool first_ = true;
};

extern template class BasicWriter<SecretBytes>;
extern template class BasicWriter<std::string>;

}  // namespace tovrel::json
