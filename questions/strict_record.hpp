// Strict reading of the JSON records that arrive sealed from the owner's other devices:
// one object whose keys all come from a fixed list, each member of its exact JSON type.
// The first wrong member fails the whole read; readers then give nothing. Not thread-safe
// (one reader per record).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tovrel::questions {

class StrictRecord {
 public:
  // `object` must outlive the reader. Anything but an object, or a key outside `keys`, fails.
  StrictRecord(const json::Json& object, std::span<const std::string_view> keys) : object_(object) {
    ok_ = object.is_object();
    if (!ok_) return;
    for (const auto& member : object.items()) {
      if (std::find(keys.begin(), keys.end(), member.key()) == keys.end()) ok_ = false;
    }
  }
  bool ok() const { return ok_; }
  void refuse() { ok_ = false; }

  // A required text.
  std::string text(std::string_view key) {
    const json::Json* v = find(key);
    if (!v || !v->is_string()) return failed<std::string>();
    return v->get<std::string>();
  }
  // A text that may be missing or null.
  std::optional<std::string> optional_text(std::string_view key) {
    const json::Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return failed<std::optional<std::string>>();
    return v->get<std::string>();
  }
  // A required non-negative integer (no fraction or exponent) of at most `max`.
  std::uint64_t number(std::string_view key, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    const json::Json* v = find(key);
    if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() > max) return failed<std::uint64_t>();
    return v->get<std::uint64_t>();
  }
  std::uint32_t number32(std::string_view key) {
    return static_cast<std::uint32_t>(number(key, std::numeric_limits<std::uint32_t>::max()));
  }
  // A required nested object, for a reader of its own.
  const json::Json* object(std::string_view key) {
    const json::Json* v = find(key);
    if (!v || !v->is_object()) return failed<const json::Json*>();
    return v;
  }

 private:
  const json::Json* find(std::string_view key) const {
    if (!ok_) return nullptr;
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  template <class T>
  T failed() {
    ok_ = false;
    return T{};
  }

  const json::Json& object_;
  bool ok_ = false;
};

// One JSON text of at most `limit` bytes, duplicate keys refused; none otherwise.
inline std::optional<json::Json> parse_bounded(std::span<const std::uint8_t> bytes, std::size_t limit) {
  if (bytes.size() > limit) return std::nullopt;
  auto parsed = json::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace tovrel::questions
