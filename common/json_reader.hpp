// The JSON reader's wording for data files (rule packs, provider catalogue files): type,
// length, field and variant errors in one style, and readers of the plain value types.
// Errors are sentences without a file; the caller puts the file in front.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrel::json_reader {

using Json = nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;
using Problem = std::optional<std::string>;

// "invalid type: integer `5`, expected a string"
std::string invalid_type(const Json& found, std::string_view expected);
// "invalid length 1, expected struct FlagRule with 5 elements"
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
// "unknown field `x`, expected one of `a`, `b`"
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
// "unknown variant `x`, expected `a` or `b`"
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// The first key of `object` that is not in `expected`, as an unknown-field error.
Problem first_unknown_field(const Json& object, std::span<const std::string_view> expected);

Read<std::string> text(const Json& v);
Read<std::vector<std::string>> texts(const Json& v);
Read<std::uint64_t> u64(const Json& v);
Read<bool> boolean(const Json& v);

// An enumeration read from its name, or from an object whose only key is the name and
// whose value is null.
Read<std::size_t> variant(const Json& v, std::string_view enum_name, std::span<const std::string_view> names);

}  // namespace tovrel::json_reader
