// The record digest: SHA-256 over the synced content of one database (records, tombstones,
// synced item events, last-writer side tables) under "tovrel-sync-records-v1". It changes
// with every synced change and not with local-only data; sync compares it with the digest
// of the last sync. Reads only, on the caller's connection.
#pragma once

#include "common/crypto.hpp"
#include "common/sqlite.hpp"
#include "vault/merge/records.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::merge {

// `version` is the schema version of that database: 34 for "main" and "sync_push".
Result<crypto::Sha256Digest> sync_content_digest(sql::Connection& conn, sync::Schema schema, int version);
// The same with the records of that database already loaded (as load_records gives them).
Result<crypto::Sha256Digest> sync_content_digest(sql::Connection& conn, sync::Schema schema, int version,
                                                 const Records& records);

}  // namespace tovrel::vault::merge
