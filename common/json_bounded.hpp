// Readers for JSON text from outside the process beside json.hpp's parse_strict, all bounded
// in nesting as it is: every JSON text from another program, a peer or a file goes through
// one of them (scripts/check_json_readers.py keeps nlohmann's unbounded parser out of the
// product), so nothing that copies, prints or walks a document recurses past the bound.
// Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace tovrel::json {

// parse_strict for readers that test `is_discarded()`: a text it refuses gives a discarded
// value.
Json parse_or_discarded(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);
OrderedJson parse_ordered_or_discarded(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// The same for files whose format lets a repeated key stand for its later value (nlohmann's
// own reading, which the local rule packs have always had): every object keeps the later
// value of a repeated key, and the earlier one's strings are wiped.
Result<Json> parse_keeping_later(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// Streams one JSON text into `handler` without building a document; an array or object
// nested deeper than `max_depth` stops the read. False when the text or the handler
// stopped it.
bool sax_parse_bounded(std::string_view text, nlohmann::json_sax<Json>& handler,
                       std::size_t max_depth = kDefaultMaxDepth);

// Whether `text` is one JSON text by its syntax alone: repeated keys and any nesting pass.
// Nothing is built and nothing recurses (a level costs the reader one bit).
bool is_json_text(std::string_view text);

// The value of the member `key` of the object in `object_text`, as written there: a number
// keeps every digit that a parsed value would round away. `object_text` must be a text
// that parse_strict accepts; none when it is not an object or has no such member.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key);

}  // namespace tovrel::json
