// Request bodies read into the strict request records of the relay's API, and result
// records written as JSON values, with the one error text each gives a client: the
// reader's own words never leave the relay. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::server::http {

using tovrel::json::Json;

// Body limits of the routes that read their body whole.
inline constexpr std::uint64_t kBodyLimit = 65536;
inline constexpr std::uint64_t kFeedBodyLimit = 360448;
inline constexpr std::uint64_t kOAuthBodyLimit = 16384;

inline error::RelayError body_mismatch() {
  return {"invalid_request", "The JSON body is missing, or does not match this endpoint."};
}

// One JSON value of the record, nothing but whitespace after it.
template <class T>
error::RelayResult<T> parse_body(std::string_view body) {
  auto record = api::read_body<T>(body);
  if (!record) return tovrel::fail(body_mismatch());
  return record;
}

// The same for a record whose body may be left out: empty or blank reads as {}.
template <class T>
error::RelayResult<T> parse_optional(std::string_view body) {
  if (body.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return parse_body<T>("{}");
  return parse_body<T>(body);
}

// A result record as the JSON value an answer carries.
template <class T>
error::RelayResult<Json> to_value(const T& record) {
  return api::to_value(record);
}

// The strong entity tag of a version: the decimal number in double quotes.
inline std::string etag_value(std::uint64_t version) { return "\"" + std::to_string(version) + "\""; }

}  // namespace tovrel_relay::server::http
