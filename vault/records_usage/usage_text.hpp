// Text shortening shared by every place that stores or shows a command: control
// characters become spaces, white space is trimmed, and cuts never split a character,
// a mask marker, or leave the start of a secret value at the end of the text.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace tovrel::vault::usage {

// Control characters replaced by spaces, White_Space trimmed at both ends, then cut to
// at most `limit` bytes at a character boundary (no limit: no cut).
std::string clean(std::string_view text, std::optional<std::size_t> limit);

// The longest prefix within `limit` that neither splits a character nor cuts into a
// mask marker.
std::string_view cut_outside_mask(std::string_view text, std::size_t limit);

// The secret values that a stored or shown text must never contain. Owns them in wiped
// buffers; move-only; lives for one operation.
class CommandMask {
 public:
  CommandMask() = default;
  explicit CommandMask(std::vector<SecretText> values) : values_(std::move(values)) {}
  CommandMask(CommandMask&&) noexcept = default;
  CommandMask& operator=(CommandMask&&) noexcept = default;
  CommandMask(const CommandMask&) = delete;
  CommandMask& operator=(const CommandMask&) = delete;

  const std::vector<SecretText>& values() const { return values_; }

  // Masks the values, cleans the text and cuts it to `budget` bytes. With a budget of at
  // least 18 the result fits, and before any added marker and "..." it never ends with
  // the first 8 or more bytes of a value or with part of a marker.
  std::string summary(std::string_view text, std::size_t budget) const;

 private:
  std::vector<SecretText> values_;
};

}  // namespace tovrel::vault::usage
