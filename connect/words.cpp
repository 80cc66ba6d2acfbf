#include "connect/words.hpp"

#include <algorithm>

namespace tovrel::connect::words {

bool valid_id(std::string_view id, std::string_view prefix) {
  if (prefix.size() != 4 || id.size() != 14 || !id.starts_with(prefix)) return false;
  auto rest = id.substr(prefix.size());
  return std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

}  // namespace tovrel::connect::words
