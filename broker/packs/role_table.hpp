// The program roles of a rule set: for each role the ordered set of programs that have it,
// and an index from program name to its roles, kept in step by every change, so that the
// question "does this program have this role" costs one hashed look-up. Not synchronised:
// build it, then share it read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "broker/packs/name_map.hpp"
#include "broker/packs/pack_file.hpp"

namespace tovrel::broker::packs {

class RoleTable {
 public:
  using Programs = std::set<std::string, std::less<>>;

  // The programs of one role, changed through the table so that its index follows.
  class Slot {
   public:
    void insert(std::string_view program) { table_.add(role_, program); }
    template <class It>
    void insert(It first, It last) {
      for (; first != last; ++first) table_.add(role_, *first);
    }
    // Replaces the role's programs.
    Slot& operator=(std::initializer_list<std::string> programs) {
      table_.clear(role_);
      insert(programs.begin(), programs.end());
      return *this;
    }

   private:
    friend class RoleTable;
    Slot(RoleTable& table, Role role) : table_(table), role_(role) {}
    RoleTable& table_;
    Role role_;
  };

  Slot operator[](Role role) { return Slot(*this, role); }
  // The programs of a role that has any; throws std::out_of_range otherwise, like map::at.
  const Programs& at(Role role) const { return sets_.at(role); }
  // True when `program` (exact text) has the role.
  bool has(std::string_view program, Role role) const {
    const Mask* mask = masks_.find(program);
    return mask != nullptr && (*mask & bit(role)) != 0;
  }

 private:
  using Mask = std::uint32_t;
  static_assert(kRoleCount <= 32);
  static Mask bit(Role role) { return Mask{1} << static_cast<unsigned>(role); }

  void add(Role role, std::string_view program) {
    sets_[role].emplace(program);
    masks_[program] |= bit(role);
  }
  void clear(Role role) {
    sets_.erase(role);
    for (auto& entry : masks_) entry.second &= ~bit(role);
  }

  std::map<Role, Programs> sets_;
  NameMap<Mask> masks_;
};

}  // namespace tovrel::broker::packs
