// The relay's error value and the few helpers every part of the relay server shares: the
// code's HTTP status and the clock in whole Unix seconds.
// A RelayError is the project's error (a stable snake_case code and a complete sentence);
// the relay's codes are the ones its API answers with. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace tovrel_relay::error {

using RelayError = tovrel::Error;

template <class T>
using RelayResult = tovrel::Result<T>;
using RelayStatus = tovrel::Status;

// The HTTP status of an error code; 500 for every code it does not list.
int status_of(std::string_view code);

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

}  // namespace tovrel_relay
