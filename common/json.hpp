// JSON on nlohmann: the document type, and one strict reader for records that cross
// process boundaries. The strict reader refuses duplicate keys (nlohmann keeps the last
// one silently), bounds nesting depth, and says in a sentence what was wrong.
// Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tovrel::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kDefaultMaxDepth = 64;

// Parses one JSON text. Errors have code "invalid_json" and a sentence naming the problem
// (syntax error with its byte offset, duplicate key with its name, nesting too deep).
Result<Json> parse_strict(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);
Result<OrderedJson> parse_strict_ordered(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// The same, except that an object given as the value of a member named `later_wins_member`
// keeps the later value of a repeated key (a string map whose format says so); every other
// object still refuses one. A replaced value's strings are wiped before they are freed, so
// a caller that wipes the document after use leaves no copy behind.
Result<Json> parse_strict(std::string_view text, std::size_t max_depth, std::string_view later_wins_member);

// The same, for wires whose readers skip members they do not know: a repeated key is not
// refused here; its object keeps the later value and gains the member kRepeatedKeyMark +
// key, so that a reader that knows the key refuses it (`repeated`) and others skip it.
inline constexpr std::string_view kRepeatedKeyMark = "\x01repeated:";
Result<Json> parse_marking_repeats(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);
bool repeated(const Json& object, std::string_view key);

// Typed reads of one member of an object. A missing member, or one of another type, is an
// error with code "invalid_input" and a message like: The field "name" must be a text.
Result<std::string> get_string(const Json& object, std::string_view key);
Result<std::int64_t> get_int(const Json& object, std::string_view key);
Result<bool> get_bool(const Json& object, std::string_view key);
Result<const Json*> get_object(const Json& object, std::string_view key);
Result<const Json*> get_array(const Json& object, std::string_view key);

// The same, but a missing member (or null) is nullopt rather than an error.
Result<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key);
Result<std::optional<std::int64_t>> get_optional_int(const Json& object, std::string_view key);
Result<std::optional<bool>> get_optional_bool(const Json& object, std::string_view key);

// Refuses members whose names are not in `allowed` (for records that must be exact).
Status refuse_unknown_fields(const Json& object, std::initializer_list<std::string_view> allowed);

// Reads one record (a JSON object) member by member, for records that must be exact: a
// member that is not listed is refused, and so are a missing or null required member and a
// value of another JSON type; a missing or null optional member is absent. (A repeated
// member never gets here: the strict parser refuses it.) The first fault is kept and later
// reads return defaults, so a reader reads every member and then asks `finish` once. Fault
// texts name the record: `<record> lacks "<member>"`, `<record>.<member>: must be a string`.
// `record` and `fault_code` must outlive the reader. Not thread-safe (one reader, one thread).
class RecordReader {
 public:
  // `must_be_present`: every listed member must be there, an optional one as null at least.
  enum class Listed { may_be_absent, must_be_present };

  RecordReader(const Json& object, std::string_view record, std::span<const std::string_view> members,
               std::string_view fault_code = "invalid_input", Listed listed = Listed::may_be_absent);
  RecordReader(const Json& object, std::string_view record, std::initializer_list<std::string_view> members,
               std::string_view fault_code = "invalid_input", Listed listed = Listed::may_be_absent)
      : RecordReader(object, record, std::span<const std::string_view>(members.begin(), members.size()), fault_code,
                     listed) {}

  // A member that is present and not null, or nullptr.
  const Json* present(std::string_view name) const;
  // A member that is present, holding null.
  bool is_null(std::string_view name) const;
  // A member that must be present and not null; a fault when it is not.
  const Json* required(std::string_view name);

  // Reads an optional member with `read` (Json -> Result<T>); its fault is noted as
  // `<record>.<member>: <message>`.
  template <class T, class Read>
  std::optional<T> optional_with(std::string_view name, Read read) {
    const Json* value = present(name);
    if (value == nullptr || error_) return std::nullopt;
    auto result = read(*value);
    if (!result) {
      note_member(name, result.error().message);
      return std::nullopt;
    }
    return std::optional<T>(std::move(*result));
  }

  template <class T, class Read>
  T required_with(std::string_view name, Read read) {
    if (required(name) == nullptr) return T{};
    auto value = optional_with<T>(name, read);
    return value ? std::move(*value) : T{};
  }

  std::string text(std::string_view name);
  std::optional<std::string> optional_text(std::string_view name);
  std::uint64_t u64(std::string_view name);
  std::uint32_t u32(std::string_view name);
  std::optional<std::uint64_t> optional_u64(std::string_view name);
  std::optional<std::uint32_t> optional_u32(std::string_view name);
  std::vector<std::string> texts(std::string_view name);
  std::optional<std::vector<std::string>> optional_texts(std::string_view name);
  std::vector<std::uint64_t> u64s(std::string_view name);
  // A required object, for a reader of its own; nullptr when it is missing or not an object.
  const Json* object(std::string_view name);

  std::string_view record() const { return record_; }
  bool ok() const { return !error_.has_value(); }
  // Keeps `message` unless a fault is already kept.
  void note(std::string message);
  Status finish();

  // Exact-type readers of one value, for `optional_with` / `required_with`. An unsigned
  // integer is one written without sign, fraction or exponent, within 64 bits: "-0", "7.0"
  // and "7e0" are refused.
  static Result<std::string> read_text(const Json& value);
  static Result<std::uint64_t> read_u64(const Json& value);
  static Result<std::uint32_t> read_u32(const Json& value);
  static Result<std::vector<std::string>> read_texts(const Json& value);
  static Result<std::vector<std::uint64_t>> read_u64s(const Json& value);
  static Result<std::map<std::string, std::string>> read_string_map(const Json& value);
  static Result<bool> read_bool(const Json& value);

 private:
  void note_member(std::string_view name, std::string_view message);

  const Json& object_;
  std::string_view record_;
  std::string_view fault_code_;
  std::optional<Error> error_;
};

// Overwrites every string of a document (keys are names and stay), for documents that held
// a secret.
void wipe_strings(Json& value);
void wipe_strings(OrderedJson& value);

// Compact one-line text, with non-ASCII kept as UTF-8; invalid UTF-8 is replaced, not thrown.
std::string dump_line(const Json& value);
std::string dump_line(const OrderedJson& value);

}  // namespace tovrel::json
