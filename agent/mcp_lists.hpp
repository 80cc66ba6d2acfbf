// Conversions of the JSON array arguments of MCP tool calls into typed lists. The first
// element that does not fit gives the agent-facing message, and the list built so far is
// dropped; the tool call then fails with "invalid_arguments" and nothing reaches the broker.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tovrel::agent::mcp {

using Json = tovrel::json::Json;

// Messages of the tool builders for a bad element.
inline constexpr std::string_view kBadItemId = "Each item ID must be a positive integer.";
inline constexpr std::string_view kBadCodeId = "Each code item ID must be positive.";
inline constexpr std::string_view kBadCommandArgument = "Each command argument must be a string.";

// Elements of a JSON array that must each be an integer from 1 to 2^64-1, written without
// sign, fraction or exponent. Order and duplicates are kept.
std::expected<std::vector<std::uint64_t>, std::string> positive_ids(const Json& array, std::string_view message);

// Elements of a JSON array that must each be a string, copied unchanged.
std::expected<std::vector<std::string>, std::string> string_list(const Json& array, std::string_view message);

// The argument `name` of a tool's arguments as an optional list of strings: absent or null
// is no list; an array goes through string_list with "Each {name} entry must be a string.";
// any other value gives "The {name} argument must be an array of strings.".
std::expected<std::optional<std::vector<std::string>>, std::string> optional_strings(const Json& arguments,
                                                                                      std::string_view name);

}  // namespace tovrel::agent::mcp
