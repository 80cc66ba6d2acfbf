/*
 * Turns item uses and project labels into ranked summaries, and checks the form of a uuid.
 * actions_by_use filters the uses by time, gathers them into one group per action kind, and has
 * projects_by_use rank each group's labels before it sorts the lines. Counting works on views into
 * the caller's data; label text is copied only into the results.
 */
#include "vault/records_usage/overview.hpp"

#include <algorithm>
#include <map>

namespace tovrel::vault::overview {

std::vector<std::string> projects_by_use(std::span<const std::string_view> labels) {
  std::map<std::string_view, std::size_t> counts;
  for (std::string_view label : labels) {
    if (!label.empty()) ++counts[label];
  }
  // A map cannot be reordered by count, hence the copy. Labels b, a, b, a, c give a 2, b 2, c 1
  // and come out in that order.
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

std::vector<ActionUse> actions_by_use(std::span<const usage::ItemUse> uses, std::int64_t since) {
  struct Group {
    ActionUse line;
    std::vector<std::string_view> labels;
  };
  std::vector<Group> groups;
  for (const usage::ItemUse& use : uses) {
    if (use.at < since) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.line.action_kind == use.action_kind; });
    // insert returns an iterator into the vector as it is after any reallocation, so group is
    // valid below either way.
    if (group == groups.end()) group = groups.insert(groups.end(), Group{ActionUse{use.action_kind, 0, 0, {}}, {}});
    if (use.outcome == usage::UseOutcome::Allowed) {
      ++group->line.allowed;
    } else {
      ++group->line.not_allowed;
    }
    // Uses that were not allowed add their label too; empty labels are dropped later by
    // projects_by_use.
    group->labels.push_back(use.project_label);
  }
  std::vector<ActionUse> out;
  out.reserve(groups.size());
  for (Group& g : groups) {
    g.line.projects = projects_by_use(std::span<const std::string_view>(g.labels));
    out.push_back(std::move(g.line));
  }
  // Each kind has one line, so the last comparison never ties and the order is fixed without a
  // stable sort.
  std::sort(out.begin(), out.end(), [](const ActionUse& a, const ActionUse& b) {
    if (a.allowed != b.allowed) return a.allowed > b.allowed;
    if (a.not_allowed != b.not_allowed) return a.not_allowed > b.not_allowed;
    return static_cast<int>(a.action_kind) > static_cast<int>(b.action_kind);
  });
  return out;
}

bool valid_item_uuid(std::string_view text) {
  // A uuid written with hyphens has 36 characters and fails here; upper-case hex fails below.
  if (text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace tovrel::vault::overview
