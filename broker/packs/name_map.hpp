// A map from program name to a value, for the tables of a rule set that every analysed
// segment searches several times. Open addressing over a power-of-two slot array that keeps
// each name's hash, so that a search costs one hash, usually one slot and one comparison,
// and finds a name from a string_view without building a string. Entries are kept in the
// order they were added and are never removed. Not synchronised: build it, then share it
// read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/packs/name_hash.hpp"

namespace tovrel::broker::packs {

template <class Value>
class NameMap {
 public:
  using Entry = std::pair<std::string, Value>;

  const Value* find(std::string_view name) const {
    if (slots_.empty()) return nullptr;
    const std::size_t hash = NameHash{}(name);
    for (std::size_t i = start(hash);; i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) return nullptr;
      if (slot.hash == hash && entries_[slot.entry - 1].first == name) return &entries_[slot.entry - 1].second;
    }
  }
  Value* find(std::string_view name) {
    return const_cast<Value*>(static_cast<const NameMap&>(*this).find(name));
  }
  // The value of `name`, added as Value{} when the map has none.
  Value& operator[](std::string_view name) {
    if (Value* found = find(name)) return *found;
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    entries_.emplace_back(std::string(name), Value{});
    place(NameHash{}(name), entries_.size());
    return entries_.back().second;
  }

  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t entry = 0;  // position in entries_ plus one; 0 marks a free slot
  };
  std::size_t mask() const { return slots_.size() - 1; }
  // The top bits of the hash times a large odd constant: the hash's own low bits see only
  // the low bits of each byte, and would gather similar names in one run of slots.
  std::size_t start(std::size_t hash) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void place(std::size_t hash, std::size_t entry) {
    std::size_t i = start(hash);
    while (slots_[i].entry != 0) i = (i + 1) & mask();
    slots_[i] = Slot{hash, entry};
  }
  void grow() {
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, Slot{});
    shift_ = 64;
    for (std::size_t n = slots_.size(); n > 1; n >>= 1) --shift_;
    for (std::size_t e = 0; e < entries_.size(); ++e) place(NameHash{}(entries_[e].first), e + 1);
  }

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // empty, or a power of two at least twice the entries
  unsigned shift_ = 64;      // 64 less the log2 of the slot count
};

}  // namespace tovrel::broker::packs
