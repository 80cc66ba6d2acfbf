// The record digest of the open vault at the current schema, as lower-case hex, for the
// sync passes that compare it with the one they last synced. A background pass over an
// unchanged vault would otherwise read every synced row each time: the digest is kept per
// unlocked vault and connection and taken again as soon as any row of the connection
// changed or another connection committed to the file.
// Thread-safety: safe from any thread; callers hold the open-vault slot for the vault.
#pragma once

#include <string>

#include "sync/sync_error.hpp"
#include "vault/vault.hpp"

namespace tovrel::sync {

// Vault(Locked) without a connection; vault errors by the one mapping rule.
SyncResult<std::string> vault_record_digest(vault::Vault& vault);

}  // namespace tovrel::sync
