// The suggestions that agents' work leaves (corrections of an item's environment or
// declaration) and the owner's answers to them, the declaration suggestion statistics, an
// item's bouncer scopes, and taking an item off a restricted agent's list. An answer that
// makes the bouncer less careful needs an owner proof for the item's agent settings.
#pragma once

#include "owner/model/item_draft.hpp"
#include "vault/agent_items/agent_items.hpp"

namespace tovrel::owner::owner_store {

// An open correction with the list row of its item.
struct Suggestion {
  vault::agent_items::Correction correction;
  OwnerSummary item;
};

}  // namespace tovrel::owner::owner_store
