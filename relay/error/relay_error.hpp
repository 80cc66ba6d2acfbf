// The relay's error value and the few helpers every part of the relay server shares: the
// code's HTTP status, the answer body that carries it, and the clock in whole Unix seconds.
// A RelayError is the project's error (a stable snake_case code and a complete sentence);
// the relay's codes are the ones its API answers with. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovrel_relay::error {

using RelayError = tovrel::Error;

template <class T>
using RelayResult = tovrel::Result<T>;
using RelayStatus = tovrel::Status;

// The HTTP status of an error code: the exact, case-sensitive word; 500 for every code it
// does not list ("relay_error" among them).
int status_of(std::string_view code);

// The errors of the four common codes.
RelayError invalid(std::string message);
RelayError internal(std::string message);
RelayError forbidden(std::string message);
// "The token is missing, unknown, or revoked."
RelayError unauthenticated();

// {"ok":false,"error":{"code":...,"message":...}}, members in that order.
tovrel::json::OrderedJson to_envelope(const RelayError& error);

}  // namespace tovrel_relay::error

namespace tovrel_relay {

// Whole seconds since 1970; 0 when the clock is before 1970.
std::uint64_t now_unix();

// A time or an id bound as an SQL parameter: values above the largest signed 64-bit value
// become that value.
std::int64_t clamp_i64(std::uint64_t value);
// A count or id read back from the engine: a negative value reads as 0.
std::uint64_t unsigned_of(std::int64_t value);
// a + b, saturating at the largest signed 64-bit value.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
// a + b and a * b, saturating at the largest unsigned 64-bit value.
std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul_u64(std::uint64_t a, std::uint64_t b);

}  // namespace tovrel_relay
