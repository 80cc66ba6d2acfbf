// Records read and written from a table of their fields: one reader for text and for a
// parsed document (json_sources.hpp), and three writers: a document (whose objects keep
// their keys in byte order), compact text in declaration order, and indented text in
// declaration order. The rules are those of a derived mapping of the Rust JSON library the
// relay's peers speak:
// - object form: keys in any order; a known key twice is refused; an unknown key is
//   refused by a strict record and skipped with its value by a lenient one; after the
//   closing brace the first missing required field (in declaration order) is refused, an
//   optional one is none, a defaulted one keeps the record's default;
// - array form: the values in declaration order; an array that ends early gives defaulted
//   fields their default and refuses any other ("invalid length 2, expected struct X with
//   6 elements"); a longer one is refused;
// - null is none for an optional value and a type fault for anything else.
// A strict record read inside a lenient one skips unknown keys as well: an answer that a
// newer peer extends must not become unreadable through a record nested in it (unless the
// record says `kStrictEverywhere`).
//
// A record declares `static constexpr std::string_view kName`, `static constexpr auto
// fields()` (a tuple of `field(...)`) and, when it refuses unknown keys, `kStrict = true`.
// An enumeration has an ADL function `enum_words(E)` giving its words in declaration order.
// Stateless; thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_sources.hpp"
#include "common/json_writer.hpp"
#include "common/secret.hpp"
#include "common/utf8.hpp"

namespace tovrel::json::fields {

// When a key is missing (or, in the array form, its element).
enum class Need : std::uint8_t {
  required,   // a fault in both forms
  optional,   // none in the object form; in the array form the element must stand
  defaulted,  // the record's default in both forms
};

// When a writer writes a key.
enum class Emit : std::uint8_t { always, skip_none, skip_empty, skip_false, null_none, never };

template <class R, class T>
struct Field {
  using type = T;
  std::string_view key;
  T R::*member;
  Need need;
  Emit emit;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Need need = Need::required,
                            Emit emit = Emit::always) {
  return Field<R, T>{key, member, need, emit};
}

template <class T>
concept Record = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  T::fields();
};

template <class T>
concept Enumeration = std::is_enum_v<T> && requires(T e) {
  { enum_words(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

// A string with a form of its own (a team id): `parse` gives none for any other text,
// which is refused with `kNotThis`.
template <class T>
concept CheckedText = requires(const T& t, std::string_view s) {
  { T::parse(s) } -> std::same_as<std::optional<T>>;
  { t.text() } -> std::convertible_to<std::string_view>;
  { T::kNotThis } -> std::convertible_to<std::string_view>;
};

// An unsigned 64-bit id under a type of its own.
template <class T>
concept RowId = requires(const T& t) {
  T::kRowId;
  { t.value } -> std::convertible_to<std::uint64_t>;
};

template <class T>
constexpr bool strict_v = [] {
  if constexpr (requires { T::kStrict; }) {
    return T::kStrict;
  } else {
    return false;
  }
}();

// A strict record that stays strict inside a lenient one declares `kStrictEverywhere = true`
// too (an answer whose every key the reader must know).
template <class T>
constexpr bool strict_everywhere_v = [] {
  if constexpr (requires { T::kStrictEverywhere; }) {
    return T::kStrictEverywhere;
  } else {
    return false;
  }
}();

// The reading context: whether a lenient record encloses the value being read.
struct Context {
  bool in_lenient = false;
};

template <class T>
struct Codec;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

namespace detail {

template <Record R>
inline constexpr auto kTable = R::fields();

template <Record R>
constexpr std::size_t count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(R::fields())>>;
}

template <Record R>
constexpr auto keys() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(kTable<R>).key...};
  }(std::make_index_sequence<count<R>()>());
}

template <Record R>
constexpr auto needs() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Need, sizeof...(I)>{std::get<I>(kTable<R>).need...};
  }(std::make_index_sequence<count<R>()>());
}

// The field indices in ascending byte order of their keys.
template <Record R>
constexpr auto sorted_order() {
  constexpr auto k = keys<R>();
  std::array<std::size_t, k.size()> order{};
  for (std::size_t i = 0; i < k.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return k[a] < k[b]; });
  return order;
}

template <class T>
bool is_written(Emit emit, const T& value) {
  switch (emit) {
    case Emit::never: return false;
    case Emit::skip_none:
      if constexpr (IsOptional<T>::value) return value.has_value();
      return true;
    case Emit::skip_empty:
      if constexpr (requires { value.empty(); }) return !value.empty();
      return true;
    case Emit::skip_false:
      if constexpr (std::is_same_v<T, bool>) return value;
      return true;
    default: return true;
  }
}

}  // namespace detail

// ---- the text writers ----

// Writes JSON text into `Buffer` (std::string, or SecretBytes for records that hold
// secrets): `Sorted` writes a record's keys in byte order (the bytes of its document
// written compact), `Pretty` one member per line with two spaces a level.
template <class Buffer, bool Sorted, bool Pretty>
class TextOut {
 public:
  static constexpr bool kSorted = Sorted;

  explicit TextOut(Buffer& buffer) : out_(buffer) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {
    next_member();
    string(name);
    out_.append(Pretty ? std::string_view(": ") : std::string_view(":"));
  }
  // Before an array element.
  void element() { next_member(); }

  void string(std::string_view text) {
    out_.append("\"");
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      if (c >= 0x80) {
        std::size_t maximal = 0;
        const std::size_t length = utf8::sequence_at(text, i, maximal);
        if (length != 0) {
          i += length;
          continue;
        }
        // Not well formed: the same replacement as the document's writer makes.
        out_.append(text.substr(plain_from, i - plain_from));
        out_.append(utf8::kReplacement);
        i += maximal;
        plain_from = i;
        continue;
      }
      out_.append(text.substr(plain_from, i - plain_from));
      std::array<char, 6> spare;
      out_.append(escape_of(c, spare));
      plain_from = ++i;
    }
    out_.append(text.substr(plain_from));
    out_.append("\"");
  }
  void number(std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
  }
  void boolean(bool value) { out_.append(value ? std::string_view("true") : std::string_view("false")); }
  void null() { out_.append("null"); }

  // A document; its objects are in byte order in every writer.
  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
        begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
          key(it.key());
          value(it.value());
        }
        end_object();
        return;
      case Json::value_t::array:
        begin_array();
        for (const Json& e : v) {
          element();
          value(e);
        }
        end_array();
        return;
      case Json::value_t::string: string(v.get_ref<const std::string&>()); return;
      case Json::value_t::null: null(); return;
      case Json::value_t::boolean: boolean(v.get<bool>()); return;
      case Json::value_t::number_unsigned: number(v.get<std::uint64_t>()); return;
      default: out_.append(v.dump()); return;  // signed and floating point numbers as the document writes them
    }
  }

 private:
  void open(char bracket) {
    out_.append(std::string_view(&bracket, 1));
    first_.push_back(true);
  }
  void close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (Pretty && !empty) newline();
    out_.append(std::string_view(&bracket, 1));
  }
  void next_member() {
    if (!first_.empty()) {
      if (!first_.back()) out_.append(",");
      first_.back() = false;
    }
    if (Pretty) newline();
  }
  void newline() {
    out_.append("\n");
    for (std::size_t i = 0; i < first_.size(); ++i) out_.append("  ");
  }

  Buffer& out_;
  std::vector<bool> first_;
};

// ---- codecs of the value types ----

template <>
struct Codec<std::uint64_t> {
  template <class S>
  static bool read(S& s, std::uint64_t& out, Context) {
    return s.read_u64(out);
  }
  static Json value(std::uint64_t v) { return v; }
  template <class O>
  static void text(O& o, std::uint64_t v) {
    o.number(v);
  }
};

template <>
struct Codec<std::uint32_t> {
  template <class S>
  static bool read(S& s, std::uint32_t& out, Context) {
    return s.read_u32(out);
  }
  static Json value(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
  template <class O>
  static void text(O& o, std::uint32_t v) {
    o.number(v);
  }
};

template <>
struct Codec<bool> {
  template <class S>
  static bool read(S& s, bool& out, Context) {
    return s.read_bool(out);
  }
  static Json value(bool v) { return v; }
  template <class O>
  static void text(O& o, bool v) {
    o.boolean(v);
  }
};

template <>
struct Codec<std::string> {
  template <class S>
  static bool read(S& s, std::string& out, Context) {
    std::string_view view;
    if (!s.read_str(view)) return false;
    out.assign(view);
    return true;
  }
  static Json value(const std::string& v) { return v; }
  template <class O>
  static void text(O& o, const std::string& v) {
    o.string(v);
  }
};

// A borrowed string of a writer-only record.
template <>
struct Codec<std::string_view> {
  static Json value(std::string_view v) { return std::string(v); }
  template <class O>
  static void text(O& o, std::string_view v) {
    o.string(v);
  }
};

// Codes and tokens: read straight into a wiped buffer (the reader's own copy of an escaped
// string is wiped too); written only by text writers into a wiped buffer.
template <>
struct Codec<SecretText> {
  template <class S>
  static bool read(S& s, SecretText& out, Context) {
    std::string_view view;
    if (!s.read_str(view)) return false;
    out = SecretText(view);
    return true;
  }
  template <class O>
  static void text(O& o, const SecretText& v) {
    o.string(v.view());
  }
};

template <>
struct Codec<Json> {
  template <class S>
  static bool read(S& s, Json& out, Context) {
    return s.read_any(out);
  }
  static Json value(const Json& v) { return v; }
  template <class O>
  static void text(O& o, const Json& v) {
    o.value(v);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class S>
  static bool read(S& s, std::optional<T>& out, Context ctx) {
    if (s.take_null()) {
      out.reset();
      return s.ok();
    }
    T value{};
    if (!Codec<T>::read(s, value, ctx)) return false;
    out = std::move(value);
    return true;
  }
  static Json value(const std::optional<T>& v) { return v ? Codec<T>::value(*v) : Json(nullptr); }
  template <class O>
  static void text(O& o, const std::optional<T>& v) {
    if (v) {
      Codec<T>::text(o, *v);
    } else {
      o.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class S>
  static bool read(S& s, std::vector<T>& out, Context ctx) {
    out.clear();
    return s.read_seq([&] {
      T element{};
      if (!Codec<T>::read(s, element, ctx)) return false;
      out.push_back(std::move(element));
      return true;
    });
  }
  static Json value(const std::vector<T>& v) {
    Json array = Json::array();
    for (const T& e : v) array.push_back(Codec<T>::value(e));
    return array;
  }
  template <class O>
  static void text(O& o, const std::vector<T>& v) {
    o.begin_array();
    for (const T& e : v) {
      o.element();
      Codec<T>::text(o, e);
    }
    o.end_array();
  }
};

// A borrowed list of a writer-only record.
template <class T>
struct Codec<std::span<const T>> {
  static Json value(std::span<const T> v) {
    Json array = Json::array();
    for (const T& e : v) array.push_back(Codec<T>::value(e));
    return array;
  }
  template <class O>
  static void text(O& o, std::span<const T> v) {
    o.begin_array();
    for (const T& e : v) {
      o.element();
      Codec<T>::text(o, e);
    }
    o.end_array();
  }
};

// A map of text to text keeps its entries in key order in every writer; a key given twice
// keeps its later value, as the library's map does.
template <>
struct Codec<std::map<std::string, std::string>> {
  using Map = std::map<std::string, std::string>;
  template <class S>
  static bool read(S& s, Map& out, Context) {
    out.clear();
    return s.read_map([&](std::string_view key) {
      std::string_view view;
      if (!s.read_str(view)) return false;
      out.insert_or_assign(std::string(key), std::string(view));
      return true;
    });
  }
  static Json value(const Map& v) {
    Json object = Json::object();
    for (const auto& [k, e] : v) object[k] = e;
    return object;
  }
  template <class O>
  static void text(O& o, const Map& v) {
    o.begin_object();
    for (const auto& [k, e] : v) {
      o.key(k);
      o.string(e);
    }
    o.end_object();
  }
};

template <Enumeration E>
struct Codec<E> {
  template <class S>
  static bool read(S& s, E& out, Context) {
    std::size_t index = 0;
    if (!s.read_enum(enum_words(E{}), index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static std::string_view word(E v) { return enum_words(E{})[static_cast<std::size_t>(v)]; }
  static Json value(E v) { return std::string(word(v)); }
  template <class O>
  static void text(O& o, E v) {
    o.string(word(v));
  }
};

template <CheckedText T>
struct Codec<T> {
  template <class S>
  static bool read(S& s, T& out, Context) {
    std::string_view view;
    if (!s.read_str(view)) return false;
    auto parsed = T::parse(view);
    if (!parsed) return s.custom(std::string(T::kNotThis));
    out = std::move(*parsed);
    return true;
  }
  static Json value(const T& v) { return std::string(v.text()); }
  template <class O>
  static void text(O& o, const T& v) {
    o.string(v.text());
  }
};

template <RowId T>
struct Codec<T> {
  template <class S>
  static bool read(S& s, T& out, Context) {
    std::uint64_t value = 0;
    if (!s.read_u64(value)) return false;
    out = T{value};
    return true;
  }
  static Json value(const T& v) { return static_cast<std::uint64_t>(v.value); }
  template <class O>
  static void text(O& o, const T& v) {
    o.number(v.value);
  }
};

// ---- records ----

template <Record R>
struct Codec<R> {
  static constexpr std::size_t kCount = detail::count<R>();
  static constexpr auto kKeys = detail::keys<R>();
  static constexpr auto kNeeds = detail::needs<R>();

  template <class S>
  struct Visitor {
    S& source;
    R& out;
    bool strict;
    Context inner;

    template <std::size_t I>
    bool read_one() {
      const auto& f = std::get<I>(detail::kTable<R>);
      using T = typename std::remove_cvref_t<decltype(f)>::type;
      return Codec<T>::read(source, out.*(f.member), inner);
    }
    bool read_field(std::size_t i) {
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool read = false;
        (void)((i == I ? (read = read_one<I>(), true) : false) || ...);
        return read;
      }(std::make_index_sequence<kCount>());
    }
    static std::size_t index_of(std::string_view key) {
      for (std::size_t i = 0; i < kCount; ++i) {
        if (kKeys[i] == key) return i;
      }
      return kCount;
    }

    bool visit_map(typename S::Map& map) {
      std::array<bool, kCount + 1> seen{};
      std::string_view key;
      while (map.next_key(key)) {
        const std::size_t i = index_of(key);
        if (i == kCount) {
          if (strict) return source.custom(words::unknown_field(key, kKeys));
          if (!map.colon() || !source.skip()) return false;
          continue;
        }
        if (seen[i]) return source.custom(words::duplicate_field(kKeys[i]));
        seen[i] = true;
        if (!map.colon() || !read_field(i)) return false;
      }
      if (!source.ok()) return false;
      for (std::size_t i = 0; i < kCount; ++i) {
        if (!seen[i] && kNeeds[i] == Need::required) return source.custom(words::missing_field(kKeys[i]));
      }
      return true;
    }
    bool visit_seq(typename S::Seq& seq) {
      for (std::size_t i = 0; i < kCount; ++i) {
        if (!seq.next()) {
          if (!source.ok()) return false;
          if (kNeeds[i] == Need::defaulted) continue;
          return source.custom(words::invalid_length(i, words::struct_length(R::kName, kCount)));
        }
        if (!read_field(i)) return false;
      }
      return true;
    }
  };

  template <class S>
  static bool read(S& s, R& out, Context ctx) {
    const bool strict = strict_v<R> && (!ctx.in_lenient || strict_everywhere_v<R>);
    Visitor<S> visitor{s, out, strict, Context{ctx.in_lenient || !strict_v<R>}};
    static const std::string expecting = "struct " + std::string(R::kName);
    return s.read_struct(expecting, visitor);
  }

  static Json value(const R& r) {
    Json object = Json::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& v = r.*(f.member);
                using T = typename std::remove_cvref_t<decltype(f)>::type;
                if (detail::is_written(f.emit, v)) object[std::string(f.key)] = Codec<T>::value(v);
              }(),
              ...);
        },
        detail::kTable<R>);
    return object;
  }

  template <std::size_t I, class O>
  static void text_one(O& o, const R& r) {
    const auto& f = std::get<I>(detail::kTable<R>);
    using T = typename std::remove_cvref_t<decltype(f)>::type;
    const auto& v = r.*(f.member);
    if (!detail::is_written(f.emit, v)) return;
    o.key(f.key);
    Codec<T>::text(o, v);
  }

  template <class O>
  static void text(O& o, const R& r) {
    o.begin_object();
    if constexpr (O::kSorted) {
      static constexpr auto order = detail::sorted_order<R>();
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (text_one<order[I]>(o, r), ...);
      }(std::make_index_sequence<kCount>());
    } else {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (text_one<I>(o, r), ...);
      }(std::make_index_sequence<kCount>());
    }
    o.end_object();
  }
};

// ---- the entry points ----

// One value from JSON text: only whitespace may follow it.
template <class T>
Result<T> read_text(std::string_view text) {
  TextSource source(text);
  T out{};
  if (!Codec<T>::read(source, out, Context{}) || !source.end()) return fail(source.take_fault());
  return out;
}

// One value from a parsed document.
template <class T>
Result<T> read_document(const Json& value) {
  ValueSource source(value);
  T out{};
  if (!Codec<T>::read(source, out, Context{})) return fail(source.take_fault());
  return out;
}

template <class T>
Json to_document(const T& value) {
  return Codec<T>::value(value);
}

// `Buffer` is std::string, or SecretBytes for a value that holds secrets.
template <class Buffer, bool Sorted, bool Pretty, class T>
Buffer to_text(const T& value) {
  Buffer buffer;
  TextOut<Buffer, Sorted, Pretty> out(buffer);
  Codec<T>::text(out, value);
  return buffer;
}

}  // namespace tovrel::json::fields
