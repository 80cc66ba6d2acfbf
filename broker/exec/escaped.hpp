// How a secret reads after the escaping that services and tools commonly apply when they
// echo it (percent-encoding, JSON string escapes, HTML references). A Pattern recognises
// every such spelling of one secret, unit by unit, without backtracking. Output masking
// uses the matching only; the run proxy's echo replacement has the same forms.
//
// Thread-safety: a Pattern is immutable once built and may be shared between threads.
// Its buffers hold forms of a real value and are wiped when it is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace tovrel::broker::exec::escaped {

class Pattern {
 public:
  enum class Match : std::uint8_t { None, Full, NeedsMore };
  struct MatchResult {
    Match kind = Match::None;
    std::size_t length = 0;  // for Full only
  };

  // The pattern of `real` with `replacement` (same length) as what a find is replaced
  // by; none when the lengths differ or `real` has only unreserved characters.
  static std::optional<Pattern> escaped(std::string_view real, std::string_view replacement);

  // The forms by which one unit may appear, its own bytes first, without duplicates.
  // `code_point` is set when the unit is a character of valid UTF-8.
  static std::vector<SecretBytes> forms(std::span<const std::uint8_t> unit,
                                        std::optional<char32_t> code_point);

  // Whether a spelling of the secret starts at `position` of `data`. NeedsMore only
  // when `final` is false and the data ends inside a possible match.
  MatchResult match_at(std::span<const std::uint8_t> data, std::size_t position, bool final) const;

  // The first form of every unit in order: the secret as it is.
  SecretBytes raw() const;
  const SecretBytes& replacement() const { return replacement_; }
  std::size_t max_length() const { return max_length_; }

  Pattern(Pattern&&) noexcept = default;
  Pattern& operator=(Pattern&&) noexcept = default;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

 private:
  Pattern() = default;
  std::vector<std::vector<SecretBytes>> units_;
  SecretBytes replacement_;
  std::size_t max_length_ = 0;
};

// Letters, digits, "-", "." and "_": characters no escaping changes.
bool is_unreserved(std::uint8_t byte);

}  // namespace tovrel::broker::exec::escaped
