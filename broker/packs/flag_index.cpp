/*
 * Maps each program name to the positions of the rules that could hold for it, with rules that
 * name no program merged into each list. The cache builds the index on first use and replaces it
 * when the rule list's address or length differs. Spans from `candidates` point into the index, so
 * its shared pointer must be kept while they are read.
 */
#include "broker/packs/flag_index.hpp"

#include <algorithm>
#include <iterator>

#include "broker/packs/rule_set.hpp"

namespace tovrel::broker::packs {

FlagRuleIndex::FlagRuleIndex(std::span<const Compiled<FlagRule>> rules) : data_(rules.data()), size_(rules.size()) {
  std::map<std::string, std::vector<std::size_t>, std::less<>> scoped;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& programs = rules[i].rule.when.program;
    if (!programs) {
      unscoped_.push_back(i);
      continue;
    }
    for (const std::string& program : *programs) {
      auto& positions = scoped[program];
      // Positions arrive in ascending order, so comparing with the last one is enough to drop a
      // program that a rule names twice.
      if (positions.empty() || positions.back() != i) positions.push_back(i);
    }
  }
  for (auto& [program, positions] : scoped) {
    auto& merged = by_program_[program];
    merged.reserve(positions.size() + unscoped_.size());
    // Both inputs ascend and share no position, so the merge keeps rule order: {1, 4} with {0, 3}
    // gives {0, 1, 3, 4}.
    std::merge(positions.begin(), positions.end(), unscoped_.begin(), unscoped_.end(), std::back_inserter(merged));
  }
}

std::span<const std::size_t> FlagRuleIndex::candidates(std::string_view program) const {
  const auto it = by_program_.find(program);
  return it == by_program_.end() ? std::span<const std::size_t>(unscoped_) : std::span<const std::size_t>(it->second);
}

std::shared_ptr<const FlagRuleIndex> FlagIndexCache::of(std::span<const Compiled<FlagRule>> rules) const {
  auto index = index_.load();
  if (index && index->describes(rules)) return index;
  // Threads that race here build equal indexes; whichever is stored last is kept.
  index = std::make_shared<const FlagRuleIndex>(rules);
  index_.store(index);
  return index;
}

}  // namespace tovrel::broker::packs
