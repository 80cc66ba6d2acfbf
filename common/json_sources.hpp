// The two inputs of the exact record readers (json_fields.hpp): JSON text read as it streams,
// and a parsed document. Both read one value at a time in the order a record's reader asks
// for them and fail at the first fault, in the words of the Rust JSON library whose texts
// the relay's peers know ("missing field `id`", "invalid type: null, expected u64", ...).
// The text source stops where that library stops and adds " at line L column C" for that
// place; a fault of the document source has no place.
//
// A fault is kept once; every later read fails at once, so a reader may go on asking and
// check `ok()` at its end. Not thread-safe (one source, one reader, one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovrel::json {

// The error code of every reader fault; the message is the library's text.
inline constexpr std::string_view kReadFault = "invalid_json";

// Arrays and objects nest at most this deep: the one that would reach it fails with
// "recursion limit exceeded".
inline constexpr int kRecordDepthLimit = 128;

// The library's texts for what a reader expected and what it found instead.
namespace words {
// `a`, `a` or `b`, one of `a`, `b`, `c`
std::string one_of(std::span<const std::string_view> names);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view word, std::span<const std::string_view> expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// A string as the library quotes a found value: double quotes, its escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view text);
// A floating point number in the library's shortest form ("7.0", "1e300", "-0.0").
std::string float_text(double value);
// "struct RunView with 10 elements", "struct Created with 1 element"
std::string struct_length(std::string_view record, std::size_t fields);
}  // namespace words

class TextSource {
 public:
  // `text` must outlive the source; the source never copies it.
  explicit TextSource(std::string_view text);
  ~TextSource();
  TextSource(const TextSource&) = delete;
  TextSource& operator=(const TextSource&) = delete;

  bool ok() const { return !fault_; }
  // The kept fault with its place; call once, after a read failed.
  Error take_fault();

  // Fails unless only whitespace is left (called after the one value of a text).
  bool end();

  // One value of a type, as that type's reader of the library reads it.
  bool read_u64(std::uint64_t& out, std::string_view expecting = "u64");
  bool read_u32(std::uint32_t& out);
  bool read_bool(bool& out);
  // The view lives until the next read.
  bool read_str(std::string_view& out, std::string_view expecting = "a string");
  // Reads a null and says so, or leaves the value for the caller's reader.
  bool take_null();
  // A word of an enumeration, as a string or as {"word": null}; `index` is its place.
  bool read_enum(std::span<const std::string_view> words, std::size_t& index);
  // Any value as a document (an object keeps the later value of a repeated key).
  bool read_any(Json& out);
  // Skips one value of any shape.
  bool skip();

  // A fault of the caller's own (a missing field, a bad id); it is placed where the
  // library places it, at the end of the record that raised it.
  bool custom(std::string message);

  // The elements of an array.
  class Seq {
   public:
    explicit Seq(TextSource& source) : source_(source) {}
    // True when one more element follows; false at the end or on a fault.
    bool next();

   private:
    TextSource& source_;
    bool first_ = true;
  };

  // The members of an object.
  class Map {
   public:
    explicit Map(TextSource& source) : source_(source) {}
    // The next key (alive until the next read); false at the end or on a fault.
    bool next_key(std::string_view& key);
    // The colon before a member's value.
    bool colon();

   private:
    TextSource& source_;
    bool first_ = true;
  };

  // A record: `visitor.visit_map(Map&)` for an object, `visitor.visit_seq(Seq&)` for an
  // array, each returning false on a fault; anything else is the invalid-type fault with
  // `expecting`.
  template <class Visitor>
  bool read_struct(std::string_view expecting, Visitor& visitor) {
    return read_container(expecting, visitor, true, true);
  }
  // A list: `element()` reads each element.
  template <class Element>
  bool read_seq(Element&& element) {
    struct Each {
      Element& element;
      bool visit_seq(Seq& seq) {
        while (seq.next()) {
          if (!element()) return false;
        }
        return true;
      }
      bool visit_map(Map&) { return false; }
    } each{element};
    return read_container("a sequence", each, true, false);
  }
  // A map of members: `member(key)` reads each value after the colon.
  template <class Member>
  bool read_map(Member&& member) {
    struct Each {
      Member& member;
      bool visit_seq(Seq&) { return false; }
      bool visit_map(Map& map) {
        std::string key;
        std::string_view view;
        while (map.next_key(view)) {
          key.assign(view);
          if (!map.colon() || !member(std::string_view(key))) return false;
        }
        return true;
      }
    } each{member};
    return read_container("a map", each, false, true);
  }

 private:
  friend class Seq;
  friend class Map;

  enum class Kind { u64, i64, f64 };
  struct Number {
    Kind kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  template <class Visitor>
  bool read_container(std::string_view expecting, Visitor& visitor, bool seq_ok, bool map_ok) {
    const int c = skip_space();
    if (c < 0) return peek_error("EOF while parsing a value");
    bool done = false;
    if ((c == '[' && seq_ok) || (c == '{' && map_ok)) {
      if (!enter()) return false;
      ++index_;
      if (c == '[') {
        Seq seq(*this);
        done = visitor.visit_seq(seq) && ok();
        leave();
        end_seq(done);
      } else {
        Map map(*this);
        done = visitor.visit_map(map) && ok();
        leave();
        end_map(done);
      }
    } else {
      return peek_invalid_type(expecting);
    }
    return place();
  }

  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  int peek_or_null() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0; }
  int skip_space();
  bool enter();
  void leave() { ++depth_left_; }
  bool end_seq(bool report);
  bool end_map(bool report);

  bool error(std::string_view message);       // at the last byte read
  bool peek_error(std::string_view message);  // at the next byte
  bool placed(std::string message);           // a type or value fault, at the last byte read
  bool place();                                // gives a custom fault its place; returns ok()
  bool peek_invalid_type(std::string_view expecting);
  bool number_invalid(const Number& n, std::string_view expecting, bool as_value);

  bool parse_ident(std::string_view rest);
  bool parse_integer(bool positive, Number& out);
  bool parse_number(bool positive, std::uint64_t significand, Number& out);
  bool parse_long_integer(bool positive, Number& out);
  bool parse_decimal(bool positive, Number& out);
  bool parse_exponent(bool positive, Number& out);
  bool finish_float(bool positive, std::size_t start, Number& out);
  bool parse_str(std::string_view& out);
  bool parse_escape();
  bool parse_unicode_escape();
  bool decode_hex(std::uint16_t& out);
  bool ignore_str();
  bool ignore_integer();
  bool ignore_decimal();
  bool ignore_exponent();
  bool read_unit();
  bool read_any_at(Json& out);

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t number_start_ = 0;
  int depth_left_ = kRecordDepthLimit;
  std::string scratch_;
  struct Fault {
    std::string message;
    std::optional<std::size_t> at;  // the index whose line and column the text names
  };
  std::optional<Fault> fault_;
};

// A parsed document read as a record reader asks for it, as the library reads its own
// document type: an array longer than its record fails with "fewer elements in array".
class ValueSource {
 public:
  explicit ValueSource(const Json& value) : current_(&value) {}

  bool ok() const { return !fault_; }
  Error take_fault();
  bool end() { return ok(); }

  bool read_u64(std::uint64_t& out, std::string_view expecting = "u64");
  bool read_u32(std::uint32_t& out);
  bool read_bool(bool& out);
  bool read_str(std::string_view& out, std::string_view expecting = "a string");
  bool take_null();
  bool read_enum(std::span<const std::string_view> words, std::size_t& index);
  bool read_any(Json& out);
  bool skip() { return ok(); }
  bool custom(std::string message);

  class Seq {
   public:
    Seq(ValueSource& source, const Json& array) : source_(source), array_(array) {}
    bool next();
    std::size_t left() const { return array_.size() - taken_; }

   private:
    ValueSource& source_;
    const Json& array_;
    std::size_t taken_ = 0;
  };

  class Map {
   public:
    Map(ValueSource& source, const Json& object) : source_(source), it_(object.begin()), end_(object.end()) {}
    bool next_key(std::string_view& key);
    bool colon() { return source_.ok(); }

   private:
    ValueSource& source_;
    Json::const_iterator it_;
    Json::const_iterator end_;
  };

  template <class Visitor>
  bool read_struct(std::string_view expecting, Visitor& visitor) {
    if (!ok()) return false;
    const Json& value = *current_;
    if (value.is_array()) {
      Seq seq(*this, value);
      if (!visitor.visit_seq(seq) || !ok()) return false;
      if (seq.left() != 0) return custom(words::invalid_length(value.size(), "fewer elements in array"));
      return true;
    }
    if (value.is_object()) {
      Map map(*this, value);
      return visitor.visit_map(map) && ok();
    }
    return invalid_type(expecting);
  }
  template <class Element>
  bool read_seq(Element&& element) {
    if (!ok()) return false;
    const Json& value = *current_;
    if (!value.is_array()) return invalid_type("a sequence");
    Seq seq(*this, value);
    while (seq.next()) {
      if (!element()) return false;
    }
    return ok();
  }
  template <class Member>
  bool read_map(Member&& member) {
    if (!ok()) return false;
    const Json& value = *current_;
    if (!value.is_object()) return invalid_type("a map");
    for (auto it = value.begin(); it != value.end(); ++it) {
      current_ = &it.value();
      if (!member(std::string_view(it.key()))) return false;
    }
    return ok();
  }

 private:
  bool invalid_type(std::string_view expecting);

  const Json* current_;
  std::optional<std::string> fault_;
};

}  // namespace tovrel::json
