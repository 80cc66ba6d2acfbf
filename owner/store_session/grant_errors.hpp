// The owner's sentence for a command-run grant that the vault refuses.
#pragma once

#include "owner/model/model_error.hpp"
#include "vault/types.hpp"

namespace tovrel::owner::owner_store {

// An invalid value gets the grant sentence; every other failure the standard mapping.
ModelError map_exec_grant_err(const vault::VaultError& error);

}  // namespace tovrel::owner::owner_store
