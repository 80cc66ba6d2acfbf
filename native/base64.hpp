// The app's base64: standard with "=" padding, and URL-safe without padding. The standard
// reader takes the non-canonical endings that other writers leave; the URL-safe one takes
// only canonical text. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::native::base64 {

using Bytes = std::vector<std::uint8_t>;

std::string encode(std::span<const std::uint8_t> bytes);
// Length a multiple of 4, "=" only at the end (at most two), the standard alphabet
// elsewhere; the unused low bits of a padded last group are not checked.
std::optional<Bytes> decode(std::string_view text);

}  // namespace tovrel::native::base64
