// JSON on nlohmann: the document type, one strict parser for records that cross process
// boundaries, and one reader of exact records. The strict parser refuses duplicate keys
// (nlohmann keeps the last one silently), bounds nesting depth, and says in a sentence
// what was wrong.
// Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <expected>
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

// How a reader words its faults. Two families of callers fix the texts, so the reader
// speaks both:
// - `record` (the agent wire, access cards, owner questions): texts name the record,
//   `<record> lacks "<member>"`, `<record>.<member>: must be a string`; null stands for
//   an absent member everywhere.
// - `data_file` (rule packs, the provider catalogue): the texts of the files' own format,
//   "missing field `x`", "invalid type: integer `5`, expected a string", "unknown field
//   `x`, expected one of `a`, `b`"; a member's own text is not prefixed; null stands for
//   absent only in an optional member, elsewhere it is a value of the wrong type.
enum class Wording { record, data_file };

// Reads one record (a JSON object) member by member, for records that must be exact: a
// member that is not listed is refused, and so are a missing required member and a value
// of another JSON type; a missing or null optional member is absent. (A repeated member
// never gets here: the strict parser refuses it.) The first fault is kept and later reads
// return defaults without reading, so a reader reads every member and then asks `finish`
// once. `record` (the record's name, or for data files the name of what was expected, such
// as "struct Shape"), the member names and `fault_code` must outlive the reader. Not
// thread-safe (one reader, one thread).
class RecordReader {
 public:
  // `must_be_present`: every listed member must be there, an optional one as null at least.
  enum class Listed { may_be_absent, must_be_present };

  RecordReader(const Json& object, std::string_view record, std::span<const std::string_view> members,
               std::string_view fault_code = "invalid_input", Listed listed = Listed::may_be_absent,
               Wording wording = Wording::record);
  RecordReader(const Json& object, std::string_view record, std::initializer_list<std::string_view> members,
               std::string_view fault_code = "invalid_input", Listed listed = Listed::may_be_absent)
      : RecordReader(object, record, std::span<const std::string_view>(members.begin(), members.size()), fault_code,
                     listed) {}
  // A reader with the data files' wording.
  static RecordReader data_file(const Json& object, std::string_view expected,
                                std::span<const std::string_view> members) {
    return RecordReader(object, expected, members, "invalid_input", Listed::may_be_absent, Wording::data_file);
  }

  // A member that is present and not null, or nullptr.
  const Json* present(std::string_view name) const;
  // A member that is present, holding null.
  bool is_null(std::string_view name) const;
  // A member that must be present; a fault when it is not (in the record wording, also
  // when it is null). Returns nullptr on a fault.
  const Json* required(std::string_view name);

  // Reads an optional member with `read` (Json -> std::expected<T, Error or std::string>);
  // its fault is noted in the reader's wording.
  template <class T, class Read>
  std::optional<T> optional_with(std::string_view name, Read read) {
    const Json* value = present(name);
    if (value == nullptr || error_) return std::nullopt;
    return read_value<T>(name, *value, read);
  }

  template <class T, class Read>
  T required_with(std::string_view name, Read read) {
    const Json* value = required(name);
    if (value == nullptr || error_) return T{};
    auto read_one = read_value<T>(name, *value, read);
    return read_one ? std::move(*read_one) : T{};
  }

  // A member with a default: when it is absent (or, in the record wording, null) `out`
  // keeps its value.
  template <class T, class Read>
  void defaulted_with(std::string_view name, T& out, Read read) {
    const Json* value = wording_ == Wording::data_file ? find(name) : present(name);
    if (value == nullptr || error_) return;
    if (auto read_one = read_value<T>(name, *value, read)) out = std::move(*read_one);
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

  // Exact-type readers of one value in the record wording, for `optional_with` /
  // `required_with`. An unsigned integer is one written without sign, fraction or
  // exponent, within 64 bits: "-0", "7.0" and "7e0" are refused.
  static Result<std::string> read_text(const Json& value);
  static Result<std::uint64_t> read_u64(const Json& value);
  static Result<std::uint32_t> read_u32(const Json& value);
  static Result<std::vector<std::string>> read_texts(const Json& value);
  static Result<std::vector<std::uint64_t>> read_u64s(const Json& value);
  static Result<std::map<std::string, std::string>> read_string_map(const Json& value);
  static Result<bool> read_bool(const Json& value);

 private:
  static const std::string& fault_text(const Error& error) { return error.message; }
  static const std::string& fault_text(const std::string& message) { return message; }

  template <class T, class Read>
  std::optional<T> read_value(std::string_view name, const Json& value, Read& read) {
    auto result = read(value);
    if (!result) {
      note_member(name, fault_text(result.error()));
      return std::nullopt;
    }
    return std::optional<T>(std::move(*result));
  }

  const Json* find(std::string_view name) const;
  void note_member(std::string_view name, std::string_view message);

  const Json& object_;
  std::string_view record_;
  std::string_view fault_code_;
  Wording wording_;
  std::optional<Error> error_;
};

// Readers of one value in the data files' wording (see `Wording::data_file`): faults are
// the format's sentences, without the file, which the caller puts in front.
namespace data_file {

template <class T>
using Read = Expected<T, std::string>;

// "invalid type: integer `5`, expected a string"
std::string invalid_type(const Json& found, std::string_view expected);
// "invalid length 1, expected struct FlagRule with 5 elements"
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected `a` or `b`"
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

Read<std::string> text(const Json& v);
Read<std::vector<std::string>> texts(const Json& v);
// A whole number of at least 0 ("-0" is 0); "invalid value: integer `-1`, expected u64".
Read<std::uint64_t> u64(const Json& v);
Read<bool> boolean(const Json& v);

// An enumeration read from its name, or from an object whose only key is the name and
// whose value is null.
Read<std::size_t> variant(const Json& v, std::string_view enum_name, std::span<const std::string_view> names);

}  // namespace data_file

// Overwrites every string of a document (keys are names and stay), for documents that held
// a secret.
void wipe_strings(Json& value);
void wipe_strings(OrderedJson& value);

// Compact one-line text, with non-ASCII kept as UTF-8; invalid UTF-8 is replaced, not thrown.
std::string dump_line(const Json& value);
std::string dump_line(const OrderedJson& value);

}  // namespace tovrel::json
