// JSON on nlohmann: the document type, and one strict reader for records that cross
// process boundaries. The strict reader refuses duplicate keys (nlohmann keeps the last
// one silently), bounds nesting depth, and says in a sentence what was wrong.
// Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Compact one-line text, with non-ASCII kept as UTF-8; invalid UTF-8 is replaced, not thrown.
std::string dump_line(const Json& value);
std::string dump_line(const OrderedJson& value);

}  // namespace tovrel::json
