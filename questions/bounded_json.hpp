// The JSON text of a sealed record from the owner's other devices, read with a size bound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/json.hpp"

namespace tovrel::questions {

// One JSON text of at most `limit` bytes, duplicate keys refused; none otherwise.
inline std::optional<json::Json> parse_bounded(std::span<const std::uint8_t> bytes, std::size_t limit) {
  if (bytes.size() > limit) return std::nullopt;
  auto parsed = json::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace tovrel::questions
