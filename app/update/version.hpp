// Release versions of Tovrel (Semantic Versioning 2.0.0 precedence) and the operating
// system's version as the update manifest names it. Pure functions; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace tovrel::desktop::update::version {

inline constexpr std::size_t kMaxVersionBytes = 64;
inline constexpr std::size_t kMaxSystemVersionBytes = 16;

struct InvalidVersion {
  friend bool operator==(const InvalidVersion&, const InvalidVersion&) = default;
};

// A pre-release identifier: a number, or a text of letters, digits and hyphens.
using Ident = std::variant<std::uint64_t, std::string>;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<Ident> pre;

  // Build metadata after "+" must be well formed and is then dropped.
  static Expected<Version, InvalidVersion> parse(std::string_view text);

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// The value of a numeric identifier: digits only, no leading zero unless "0", within 64 bits.
std::optional<std::uint64_t> number(std::string_view text);

// The operating system's release: one to three dot-separated parts of 1 to 4 digits;
// missing parts are 0. Surrounding white space is ignored.
struct SystemVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const SystemVersion&, const SystemVersion&) = default;
};
std::optional<SystemVersion> parse_macos(std::string_view text);

}  // namespace tovrel::desktop::update::version
