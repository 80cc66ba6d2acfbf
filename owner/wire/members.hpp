// Reading the members of one owner-wire answer record: by key in any order, unknown keys
// skipped, a known key given twice refused, a missing required member refused and an
// optional one read as absent (null counts as absent). The first fault is kept and later
// reads return defaults, so a reader reads every member and asks `finish` once.
// Not thread-safe (one reader, one thread).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "owner/wire/request.hpp"

namespace tovrel::owner::wire {

// The deepest nesting that a request or answer line may have.
inline constexpr std::size_t kMaxDepth = 16;

// A failed read with its detail.
inline std::unexpected<ReadError> bad(std::string detail) { return std::unexpected(ReadError{std::move(detail)}); }

// Wipes the strings of a parsed document when it goes out of scope, on every path: a
// request or answer may hold a secret.
struct WipeOnExit {
  json::Json& doc;
  ~WipeOnExit() { json::wipe_strings(doc); }
};

class Members {
 public:
  // `record` names the record in fault texts; it must outlive the reader.
  Members(const json::Json& object, std::string_view record);

  // The member's value, nullptr when absent (a fault as well when `required`).
  const json::Json* get(std::string_view key, bool required);

  std::string text(std::string_view key);
  // Absent reads as empty.
  std::string text_or_empty(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::optional<std::uint64_t> optional_u64(std::string_view key);
  std::uint32_t u32(std::string_view key);
  std::optional<std::uint32_t> optional_u32(std::string_view key);
  bool boolean(std::string_view key);
  std::vector<std::string> texts(std::string_view key);

  // A nested record read by `read` (const Json& -> std::expected<T, ReadError>).
  template <class T, class Read>
  T record(std::string_view key, Read read) {
    const json::Json* v = get(key, true);
    if (!v) return T{};
    return take<T>(key, read(*v));
  }
  template <class T, class Read>
  std::optional<T> optional_record(std::string_view key, Read read) {
    const json::Json* v = get(key, false);
    if (!v) return std::nullopt;
    auto r = read(*v);
    if (!r) {
      fault(key, r.error().detail);
      return std::nullopt;
    }
    return std::optional<T>(std::move(*r));
  }
  // A required list of records.
  template <class T, class Read>
  std::vector<T> list(std::string_view key, Read read) {
    std::vector<T> out;
    const json::Json* v = get(key, true);
    if (!v) return out;
    if (!v->is_array()) {
      fault(key, "must be a list");
      return out;
    }
    out.reserve(v->size());
    for (const json::Json& element : *v) {
      auto r = read(element);
      if (!r) {
        fault(key, r.error().detail);
        return {};
      }
      out.push_back(std::move(*r));
    }
    return out;
  }

  bool ok() const { return !error_.has_value(); }
  void fault(std::string_view key, std::string_view detail);
  [[nodiscard]] std::expected<void, ReadError> finish();

 private:
  template <class T, class R>
  T take(std::string_view key, R result) {
    if (!result) {
      fault(key, result.error().detail);
      return T{};
    }
    return std::move(*result);
  }

  const json::Json& object_;
  std::string_view record_;
  std::optional<ReadError> error_;
};

// The name of an enumeration value: a plain text, or an object whose only key is the name
// and whose value is null; empty for anything else.
std::string_view enum_name(const json::Json& value);

// Reads a JSON object as one record with `fill(Members&) -> T`.
template <class T, class Fill>
std::expected<T, ReadError> read_object(const json::Json& value, std::string_view record, Fill fill) {
  if (!value.is_object()) return std::unexpected(ReadError{fmt::format("{} must be an object", record)});
  Members m(value, record);
  T out = fill(m);
  if (auto done = m.finish(); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace tovrel::owner::wire
