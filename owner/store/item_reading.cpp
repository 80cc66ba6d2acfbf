/*
 * Builds the owner's list rows from vault summaries and answers searches with them. `search` takes
 * the slot's lock once and keeps it while `row_in` reads two values per item through
 * `plain_value`. `row_from` takes that lock itself, so its caller must not already hold a guard.
 * The first read that fails ends the whole answer.
 */
#include "owner/store/item_reading.hpp"

namespace tovrel::owner::owner_store {

ModelResult<std::string> plain_value(Vault& vault, std::int64_t item, std::string_view field) {
  auto value = vault.reveal(item, field);
  if (!value) {
    if (value.error() == vault::VaultErrorKind::NotFound) return std::string();
    return std::unexpected(map_err(value.error()));
  }
  return std::string(value->view());  // the vault's copy is wiped as it goes
}

ModelResult<OwnerSummary> row_in(Vault& vault, const vault::ItemSummary& summary) {
  auto service = plain_value(vault, summary.id, "service");
  if (!service) return std::unexpected(service.error());
  auto project = plain_value(vault, summary.id, "project");
  if (!project) return std::unexpected(project.error());
  return OwnerSummary{summary.id, summary.title, summary.kind, summary.revision, std::move(*service),
                      std::move(*project)};
}

ModelResult<OwnerSummary> row_from(const SharedVaultSlot& slot, const vault::ItemSummary& summary) {
  auto guard = unlocked(slot);
  if (!guard) return std::unexpected(guard.error());
  return row_in(**guard, summary);
}

ModelResult<std::vector<OwnerSummary>> OwnerSession::search(std::string_view query) {
  auto guard = unlocked();
  if (!guard) {
    // Cached rows carry titles and field values, so they are dropped once the vault can't be read.
    search_cache_.reset();
    return std::unexpected(guard.error());
  }
  std::optional<SearchKey> key;
  // The key joins the epoch with the connection's running count of changed rows, so a write
  // through this connection makes older answers miss. Without a connection the cache is neither
  // read nor filled.
  if (auto conn = (*guard)->connection()) key = SearchKey{(*guard)->epoch(), (*conn)->total_changes()};
  if (key) {
    if (auto hit = search_cache_.find(*key, query)) return std::move(*hit);
  }
  auto found = (*guard)->search_identities(query);
  if (!found) return std::unexpected(map_err(found.error()));
  std::vector<OwnerSummary> rows;
  rows.reserve(found->size());
  for (const auto& summary : *found) {
    auto row = row_in(**guard, summary);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  if (key) search_cache_.store(*key, query, rows);
  return rows;
}

}  // namespace tovrel::owner::owner_store
