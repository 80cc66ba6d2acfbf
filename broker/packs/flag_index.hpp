// Which flag rules of a rule set can hold for a program. A rule whose condition names
// programs holds only for a command whose program is one of them, so the rules that a
// command must be tested against are those of its program plus those that name none, in
// rule order. Thread-safe: the index is built on first use and then only read.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/packs/pack_records.hpp"

namespace tovrel::broker::packs {

template <class Rule>
struct Compiled;

class FlagRuleIndex {
 public:
  explicit FlagRuleIndex(std::span<const Compiled<FlagRule>> rules);

  // The positions of the rules that can hold for `program`, ascending.
  std::span<const std::size_t> candidates(std::string_view program) const;
  // The index describes this list: the same storage and length as when it was built.
  bool describes(std::span<const Compiled<FlagRule>> rules) const {
    return rules.data() == data_ && rules.size() == size_;
  }

 private:
  const Compiled<FlagRule>* data_;
  std::size_t size_;
  std::vector<std::size_t> unscoped_;  // rules that name no program
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_program_;  // with the unscoped merged in
};

// The index of a rule list, built on first use and built again when the list has moved or
// changed length. A copy starts without an index. Rules must not be edited in place once a
// command has been tested against them (a rule set is only read after it is built).
class FlagIndexCache {
 public:
  FlagIndexCache() = default;
  FlagIndexCache(const FlagIndexCache&) {}
  FlagIndexCache& operator=(const FlagIndexCache&) {
    index_.store(nullptr);
    return *this;
  }

  std::shared_ptr<const FlagRuleIndex> of(std::span<const Compiled<FlagRule>> rules) const;

 private:
  mutable std::atomic<std::shared_ptr<const FlagRuleIndex>> index_;
};

}  // namespace tovrel::broker::packs
