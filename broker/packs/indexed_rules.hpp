// A list of compiled rules that knows which of them can hold for a program. A condition
// that names programs holds only for a command whose program is one of them, so a command
// needs to be tested only against the rules of its program and the rules that name none.
// The list changes only through its own members, which keep that index in step; its rules
// are read-only once added. Not synchronised: build it, then share it read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/packs/name_map.hpp"
#include "broker/packs/pack_records.hpp"

namespace tovrel::broker::packs {

// A rule with its condition scoped, and the tool of the pack it came from.
template <class Rule>
struct Compiled {
  Rule rule;
  std::string tool;
};

// A rule offered for a command's program, with the key sets of its condition.
template <class Rule>
struct Candidate {
  const Compiled<Rule>& compiled;
  std::uint64_t keys;
  std::span<const std::uint64_t> any_of_keys;

  const Rule& rule() const { return compiled.rule; }
  // Whether the rule's condition holds; its `program` key, if any, holds already.
  bool matches(const Command& command) const {
    return compiled.rule.when.matches_keys(command, keys, any_of_keys, true);
  }
};

template <class Rule>
class IndexedRules {
 public:
  IndexedRules() = default;
  IndexedRules(std::initializer_list<Compiled<Rule>> rules) : IndexedRules(std::vector<Compiled<Rule>>(rules)) {}
  // Implicit, so that a list can be given as a plain vector.
  IndexedRules(std::vector<Compiled<Rule>> rules) : rules_(std::move(rules)) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < rules_.size(); ++i) index(i);
  }

  void push_back(Compiled<Rule> rule) {
    rules_.push_back(std::move(rule));
    index(rules_.size() - 1);
  }
  void reserve(std::size_t n) { rules_.reserve(n); }

  const Compiled<Rule>* begin() const { return rules_.data(); }
  const Compiled<Rule>* end() const { return rules_.data() + rules_.size(); }
  const Compiled<Rule>* data() const { return rules_.data(); }
  std::size_t size() const { return rules_.size(); }
  bool empty() const { return rules_.empty(); }
  const Compiled<Rule>& operator[](std::size_t i) const { return rules_[i]; }
  operator std::span<const Compiled<Rule>>() const { return rules_; }  // NOLINT(google-explicit-constructor)

  // Calls `f` with a Candidate for every rule that can hold for `program`, in list order.
  template <class F>
  void for_each_candidate(std::string_view program, F&& f) const {
    any_candidate(program, [&](const Candidate<Rule>& candidate) {
      f(candidate);
      return false;
    });
  }
  // Whether `pred` holds for the Candidate of some rule that can hold for `program`, tried
  // in list order up to the first that does.
  template <class Pred>
  bool any_candidate(std::string_view program, Pred&& pred) const {
    const std::vector<std::size_t>* positions = by_program_.find(program);
    const std::span<const std::size_t> scoped =
        positions == nullptr ? std::span<const std::size_t>() : std::span<const std::size_t>(*positions);
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < scoped.size() || b < unscoped_.size()) {
      const std::size_t i = b == unscoped_.size() || (a < scoped.size() && scoped[a] < unscoped_[b]) ? scoped[a++]
                                                                                                   : unscoped_[b++];
      if (pred(Candidate<Rule>{rules_[i], keys_[i], any_of_keys_[i]})) return true;
    }
    return false;
  }

 private:
  void index(std::size_t i) {
    keys_.push_back(rules_[i].rule.when.key_set());
    any_of_keys_.push_back(rules_[i].rule.when.any_of_key_sets());
    const auto& programs = rules_[i].rule.when.program;
    if (!programs) {
      unscoped_.push_back(i);
      return;
    }
    for (const std::string& program : *programs) {
      auto& positions = by_program_[program];
      if (positions.empty() || positions.back() != i) positions.push_back(i);
    }
  }

  std::vector<Compiled<Rule>> rules_;
  std::vector<std::uint64_t> keys_;                            // the key set of each rule's condition
  std::vector<std::vector<std::uint64_t>> any_of_keys_;        // and of its `any_of` conditions
  std::vector<std::size_t> unscoped_;                                        // rules that name no program
  // Looked up by a view of the program name, without building a string.
  NameMap<std::vector<std::size_t>> by_program_;  // ascending positions
};

}  // namespace tovrel::broker::packs
