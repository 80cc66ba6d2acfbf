// Secret values that must never appear in a stored or shown text, and the text forms that
// hide them: every occurrence becomes the 15-byte marker "[tovrel:secret]".
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace tovrel::vault {

inline constexpr std::string_view kMaskMarker = "[tovrel:secret]";

namespace learning {

// Values shorter than this are too short to mask without hiding ordinary words.
inline constexpr std::size_t kMinMaskedValue = 4;

// Every occurrence of each value replaced by the marker, values taken in list order (so
// with `sort_values` a longer value goes before a shorter one that it contains).
std::string mask_values(std::string_view text, const std::vector<SecretText>& values);

// Adds the value when the field is secret, is named like a one-time-code field, or holds a
// TOTP URI, and only when the value is longer than 3 bytes.
void push_secret(std::string_view name, std::string_view value, bool secret, std::vector<SecretText>& values);

// Longest first; equal lengths in ascending byte order.
void sort_values(std::vector<SecretText>& values);

// `sort_values`, then neighbouring duplicates removed.
void sort_unique_values(std::vector<SecretText>& values);

}  // namespace learning
}  // namespace tovrel::vault
