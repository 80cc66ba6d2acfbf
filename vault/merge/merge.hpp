// Merging another copy of the vault, attached to the vault's connection as "sync_remote":
// items by vector clock with conflict copies for concurrent edits, deletions by tombstone,
// the last-writer side tables, and item events and device names by union, all in one
// BEGIN IMMEDIATE transaction. The attached copy is only read. Runs on the caller's
// thread with the vault's connection, which the caller holds for the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/sqlite.hpp"
#include "vault/merge/conflict_copy.hpp"
#include "vault/merge/records.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::merge {

struct MergeReport {
  sync::SyncIdentity other;  // the attached copy's sync metadata
  std::vector<ConflictCopy> conflicts;
  std::vector<std::string> taken_variables;  // bindings dropped: another item binds the name
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t deleted = 0;
  std::uint64_t side_rows = 0;
  crypto::Sha256Digest other_digest{};  // record digest of the copy, before the merge wrote
  int other_schema = 0;
  // The vault keeps something the copy lacks: a newer or winning version, an item, a
  // tombstone, a side row or a synced event that is not in the copy, or the copy is of an
  // older schema. A sync pass then puts a new copy even when the vault's record digest
  // equals the one it last synced (another device's put may have replaced ours).
  bool vault_ahead = false;
};

// Integrity, version, columns, sync row and content digest of "sync_remote".
Result<sync::CopyInfo> check_attached(sql::Connection& conn);

// The merge. The connection must be the vault's, at schema 34, outside a transaction,
// with the copy attached; the caller detaches it afterwards.
Result<MergeReport> merge_attached(sql::Connection& conn);

// Copies of older versions cannot hold these parts: the vault's own are kept in the
// copy's records of the same uuid, so that they neither look changed nor get erased.
void keep_local_v18(Records& theirs, const Records& ours);
void keep_local_v19(Records& theirs, const Records& ours);
void keep_local_v32(Records& theirs, const Records& ours);

// Attaches a file as "sync_remote".
class SyncScope {
 public:
  // With the vault's own key; InvalidInput for a path that is not UTF-8,
  // WrongKeyOrCorrupt when the attach fails.
  static Status attach(sql::Connection& conn, const std::filesystem::path& path);
  // With another passphrase, already checked by the caller.
  static Status attach_with_key(sql::Connection& conn, const std::filesystem::path& path, std::string_view passphrase);
};

}  // namespace tovrel::vault::merge
