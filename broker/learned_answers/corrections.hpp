// Proposals that correct a credential's declaration from what its uses show: raise the
// environment to production when the value itself is a live production value of its
// provider (applied at once unless the owner set the environment), lower a default
// production to development when every use went to development or test hosts, and set
// the project when all uses came from one project. The owner reviews the proposals.
//
// Thread-safety: callers hold the vault slot's lock; the process-wide memory of what was
// considered is guarded by its own mutex, held for the whole consideration of one item.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vault/vault.hpp"

namespace tovrel::broker::corrections {

enum class HostKind : std::uint8_t { Local, DevelopmentOrTest, Other };

HostKind host_kind(std::string_view host);

// Considers each item in order.
void consider_items(vault::Vault& vault, std::span<const std::int64_t> items);
// The ids of the proposals stored for the item in this consideration.
std::vector<std::int64_t> consider(vault::Vault& vault, std::int64_t item_id);

// Forgets everything considered so far (tests start from a clean memory).
void forget_all();

}  // namespace tovrel::broker::corrections
