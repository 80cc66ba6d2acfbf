// Change stamps: a 64-bit SipHash-1-3 (both keys zero) over a value's fields in order, with
// options hashed with their presence and lists with their length. Stamps only tell whether a
// value changed within one run of the program; they are never stored or sent, and nothing
// secret goes into one. Thread-safety: a `Stamper` belongs to its caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::desktop::ui::bouncer {

class Stamper {
 public:
  Stamper& add(std::uint64_t value);
  Stamper& add(std::int64_t value) { return add(static_cast<std::uint64_t>(value)); }
  Stamper& add(bool value) { return add(static_cast<std::uint64_t>(value ? 1 : 0)); }
  // Length first, so that ("ab", "c") and ("a", "bc") differ.
  Stamper& add(std::string_view text);
  Stamper& add(const std::string& text) { return add(std::string_view(text)); }
  Stamper& add(const char* text) { return add(std::string_view(text)); }
  template <class T>
  Stamper& add(const std::optional<T>& value) {
    add(value.has_value());
    if (value) add(*value);
    return *this;
  }
  template <class T>
  Stamper& add(const std::vector<T>& values) {
    add(static_cast<std::uint64_t>(values.size()));
    for (const auto& v : values) add(v);
    return *this;
  }
  template <std::size_t N>
  Stamper& add(const std::array<std::uint8_t, N>& bytes) {
    bytes_(bytes.data(), N);
    return *this;
  }
  template <class A, class B>
  Stamper& add(const std::pair<A, B>& pair) {
    return add(pair.first).add(pair.second);
  }
  // Records that know their own fields.
  template <class T>
    requires requires(const T& t, Stamper& s) { t.feed(s); }
  Stamper& add(const T& value) {
    value.feed(*this);
    return *this;
  }

  std::uint64_t finish() const;

 private:
  void bytes_(const std::uint8_t* data, std::size_t n);
  void round_();
  void compress_(std::uint64_t m);

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::size_t length_ = 0;
};

// The stamp of the values, in order.
template <class... T>
std::uint64_t stamp(const T&... values) {
  Stamper s;
  (s.add(values), ...);
  return s.finish();
}

}  // namespace tovrel::desktop::ui::bouncer
