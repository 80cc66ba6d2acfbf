// The hash of the program-name tables of a rule set: FNV-1a over the bytes, which for the
// short names these tables hold costs less than the library's hash. Transparent, so that a
// table keyed by std::string is searched with a string_view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovrel::broker::packs {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : name) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
  }
};

}  // namespace tovrel::broker::packs
