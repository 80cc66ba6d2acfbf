// New random passwords for logins that the browser extension asks the app to create:
// letters, digits and optionally symbols, every character drawn without bias from the
// system's entropy source, with every class in use present. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace tovrel::browser::password {

inline constexpr std::uint32_t kMinLength = 12;
inline constexpr std::uint32_t kMaxLength = 64;

// Fills the span with random bytes or fails.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

// A password of exactly `length` ASCII characters. Fails with "invalid_length" outside
// kMinLength..kMaxLength (before drawing anything) and "random_unavailable" when the
// entropy source fails.
[[nodiscard]] Result<SecretText> generate(std::uint32_t length, bool symbols);
// The same with the random bytes taken from `random`.
[[nodiscard]] Result<SecretText> generate(std::uint32_t length, bool symbols, const RandomSource& random);

}  // namespace tovrel::browser::password
