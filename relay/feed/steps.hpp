// Small forms that the feed's operations share: a refusal found inside a transaction, which
// commits what the transaction wrote (limit notices) and is then answered, and the
// time arithmetic that stops at the epoch.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <utility>

#include "relay/error/relay_error.hpp"

namespace tovrel_relay::server::feed {

// The interval of the feed's limit notices in the team's audit.
inline constexpr std::uint64_t kLimitPeriod = 3600;

template <class T>
using Refusable = error::RelayResult<tovrel::Expected<T, error::RelayError>>;

template <class T>
Refusable<T> refuse(error::RelayError error) {
  return tovrel::Expected<T, error::RelayError>(std::unexpected(std::move(error)));
}

template <class T>
Refusable<T> accept(T value) {
  return tovrel::Expected<T, error::RelayError>(std::move(value));
}

// The answer of a committed transaction: its store failure, its refusal or its value.
template <class T>
error::RelayResult<T> answer_of(Refusable<T> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::unexpected(outcome->error());
  return std::move(**outcome);
}

inline std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace tovrel_relay::server::feed
