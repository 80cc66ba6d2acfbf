// The special members of OwnerAction. Each one visits all 79 alternatives, and the standard
// variant reaches alternative k through k nested unions, so they are built once, apart, rather
// than in every unit that holds an action: copying here, moving in owner_action_move.cpp.
#include "questions/approvals/owner_action.hpp"

namespace tovrel::broker::approvals::owner_auth {

OwnerAction::OwnerAction() = default;
OwnerAction::OwnerAction(const OwnerAction&) = default;
OwnerAction& OwnerAction::operator=(const OwnerAction&) = default;
OwnerAction::~OwnerAction() = default;
bool operator==(const OwnerAction& a, const OwnerAction& b) { return a.value == b.value; }

}  // namespace tovrel::broker::approvals::owner_auth
