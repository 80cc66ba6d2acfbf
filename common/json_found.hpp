// What a reader of a parsed document found instead of what it expected, in the words of the
// JSON library whose texts the relay's peers and the data files know (the rest of its words
// are in json_sources.hpp). The document reader and the data files' wording both use these.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tovrel::json::words {

// "null", "boolean `true`", "integer `5`", "floating point `7.0`", "string \"x\"",
// "sequence", "map".
std::string found(const Json& value);
// "invalid type: integer `5`, expected a string"
std::string invalid_type(const Json& found_value, std::string_view expected);

}  // namespace tovrel::json::words
