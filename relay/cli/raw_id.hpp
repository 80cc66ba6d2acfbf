// The bytes of one member of a JSON object as they stand in its text, so that a JSON-RPC
// id goes back to its sender exactly as sent: a parser would give 1e2 back as 100.0 and
// 2^64 as a rounded double.
// Thread-safe (no state).
#pragma once

#include <optional>
#include <string_view>

namespace tovrel_relay::cli::raw_id {

// The text of the value of the top-level member `name` of `object_text`, which must be one
// JSON object that a strict parser accepted (no repeated key); none when the member is
// absent. Member names are compared after their escapes are read.
std::optional<std::string_view> raw_member(std::string_view object_text, std::string_view name);

}  // namespace tovrel_relay::cli::raw_id
