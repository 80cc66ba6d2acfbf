// Moving an OwnerAction, apart from copying it (owner_action_value.cpp): each is a large unit.
#include "questions/approval_records/owner_action.hpp"

namespace tovrel::broker::approvals::owner_auth {

OwnerAction::OwnerAction(OwnerAction&&) noexcept = default;
OwnerAction& OwnerAction::operator=(OwnerAction&&) noexcept = default;

}  // namespace tovrel::broker::approvals::owner_auth
