// Enumerations stored or sent as fixed words: word i names the enumerator of value i.
// Constant tables; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tovrel {

template <class E, std::size_t N>
struct Words {
  std::array<std::string_view, N> words;

  // The word of `value`, which must be one of the N enumerators.
  constexpr std::string_view text(E value) const { return words[static_cast<std::size_t>(value)]; }

  // The enumerator whose word is exactly `text` (letter case counts), or none.
  constexpr std::optional<E> parse(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i)
      if (words[i] == text) return static_cast<E>(i);
    return std::nullopt;
  }
};

}  // namespace tovrel
