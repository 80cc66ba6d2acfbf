#include "broker/packs/rule_set.hpp"

namespace tovrel::broker::packs {

bool RuleSet::has_role(std::string_view program, Role role) const {
  auto it = roles.find(role);
  return it != roles.end() && it->second.contains(program);
}

}  // namespace tovrel::broker::packs
