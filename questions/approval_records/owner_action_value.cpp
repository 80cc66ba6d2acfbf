// The special members of OwnerAction. Each one visits every alternative, so they are built
// once, apart, rather than in every unit that holds an action: copying here, moving in
// owner_action_move.cpp.
#include "questions/approval_records/owner_action.hpp"

namespace tovrel::broker::approvals::owner_auth {

OwnerAction::OwnerAction() = default;
OwnerAction::OwnerAction(const OwnerAction&) = default;
// Through a copy and a move: the variant's own copy assignment would build a third visit of
// every alternative for what the other two members already do.
OwnerAction& OwnerAction::operator=(const OwnerAction& other) {
  if (this != &other) *this = OwnerAction(other);
  return *this;
}
OwnerAction::~OwnerAction() = default;
bool operator==(const OwnerAction& a, const OwnerAction& b) { return a.value == b.value; }

std::size_t OwnerAction::index() const { return variant_groups::index(value); }

}  // namespace tovrel::broker::approvals::owner_auth
