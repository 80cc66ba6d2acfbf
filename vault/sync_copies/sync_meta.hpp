// The sync folder holds what makes a vault travel as a file: the sync metadata row, the
// content digest that seals a copy, the checks of an opened copy, the stripping of a copy
// and the Vault operations that write, inspect and adopt copies.
//
// The sync metadata of one database (its `sync_meta` row), the content digest over the
// database as stored, the typed value encoding the digests share, the inspection of a
// freshly opened copy and the file routines of sync (hashing an open file, copying while
// hashing). Functions take a connection the caller owns; none keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::sync {

// The databases sync code reads: the open vault, a copy attached for merging and a copy
// being written. Only these fixed names ever reach SQL text.
enum class Schema { Main, SyncRemote, SyncPush };

// "main", "sync_remote" or "sync_push".
std::string_view schema_name(Schema schema);

// The sync_meta row without its digest.
struct SyncIdentity {
  std::string vault_id;  // canonical lower-case version-4 UUID, 36 characters
  std::int64_t generation = 0;
  std::string pushed_by;
  std::optional<std::int64_t> pushed_at;
  friend bool operator==(const SyncIdentity&, const SyncIdentity&) = default;
};

struct SyncRow {
  SyncIdentity identity;
  std::optional<std::vector<std::uint8_t>> content_digest;  // as stored, any length
};

// A copy's identity and the schema version it is at.
struct CopyInfo {
  SyncIdentity identity;
  int schema_version = 0;
};

// True for 36 characters in the 8-4-4-4-12 form with lower-case hex digits.
bool is_canonical_vault_id(std::string_view text);

// The row of `schema`; any failure, a missing or malformed row included, is Storage.
Result<SyncRow> read_sync_row(sql::Connection& conn, Schema schema);

// SHA-256 over every schema entry and every row of every table but sync_meta, in storage
// order, under the label "tovrel-sync-content-v1". Storage on any database failure.
Result<crypto::Sha256Digest> content_digest(sql::Connection& conn, Schema schema);

// Feeds column `col` of the row `row` stands on to `hash`: a tag byte ("n", "i", "r", "t",
// "b") and the value's body. Text and blobs are read in place, never copied.
void hash_value(crypto::Sha256& hash, sql::Statement& row, int col);

// The first version a copy may have: older files predate the sync columns.
inline constexpr int kOldestCopySchema = 16;
// 16 to 29, 32 and 34.
bool is_copy_schema(std::int64_t version);

// For a fresh read-only connection on a copy's file: keys it, checks cipher settings,
// readability and version, reads its row and checks its stored content digest
// (WrongKeyOrCorrupt when it does not match, or when a copy that was written has none).
Result<CopyInfo> inspect_open_copy(sql::Connection& conn, std::string_view passphrase);

// SHA-256 of the whole file from its start, whatever the descriptor's position; Io on failure.
Result<crypto::Sha256Digest> hash_open_file(int fd);
// Copies the rest of `source` into `target`, flushes `target` to disk and returns the
// SHA-256 of the bytes copied; Io on failure (the partial target is the caller's).
Result<crypto::Sha256Digest> copy_hashing(int source_fd, int target_fd);

}  // namespace tovrel::vault::sync
