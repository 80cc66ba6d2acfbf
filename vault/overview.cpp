#include "vault/overview.hpp"

#include <algorithm>
#include <map>

namespace tovrel::vault::overview {

std::vector<std::string> projects_by_use(std::span<const std::string_view> labels) {
  std::map<std::string_view, std::size_t> counts;
  for (std::string_view label : labels) {
    if (!label.empty()) ++counts[label];
  }
  std::vector<std::pair<std::string_view, std::size_t>> ranked(counts.begin(), counts.end());
  // The map is already in byte order, so a stable sort by count keeps ties in that order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (const auto& [label, count] : ranked) out.emplace_back(label);
  return out;
}

std::vector<std::string> projects_by_use(std::span<const std::string> labels) {
  std::vector<std::string_view> views(labels.begin(), labels.end());
  return projects_by_use(std::span<const std::string_view>(views));
}

bool valid_item_uuid(std::string_view text) {
  if (text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace tovrel::vault::overview
