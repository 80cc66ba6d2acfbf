/*
 * Folds the reports of two merges into one, reusing the earlier report as the result.
 */
#include "sync/outcome.hpp"

namespace tovrel::sync {

vault::merge::MergeReport combine(vault::merge::MergeReport earlier, vault::merge::MergeReport later) {
  earlier.added += later.added;
  earlier.updated += later.updated;
  earlier.deleted += later.deleted;
  earlier.side_rows += later.side_rows;
  // Appending keeps the earlier merge's entries in front.
  for (auto& c : later.conflicts) earlier.conflicts.push_back(std::move(c));
  for (auto& v : later.taken_variables) earlier.taken_variables.push_back(std::move(v));
  earlier.other = std::move(later.other);
  earlier.other_digest = later.other_digest;
  earlier.other_schema = later.other_schema;
  // Once either merge left the vault ahead, the other cannot clear it.
  earlier.vault_ahead = earlier.vault_ahead || later.vault_ahead;
  return earlier;
}

}  // namespace tovrel::sync
