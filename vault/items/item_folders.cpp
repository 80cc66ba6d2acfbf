/*
 * Builds the map from item id to folder uuid with a single join, and returns either the whole map
 * or the error that stopped the walk.
 */
#include "vault/items/item_folders.hpp"

#include "vault/items/item_sql.hpp"

namespace tovrel::vault::folders {

Result<std::map<std::int64_t, std::string>> item_folders_in(sql::Connection& conn) {
  // The same filing as `item_folder_in` gives one credential.
  auto st = detail::prepare(conn,
                            "SELECT i.id, f.uuid FROM item i JOIN item_folder x ON x.item_id = i.id"
                            " JOIN folder f ON f.uuid = x.folder_uuid AND f.deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  std::map<std::int64_t, std::string> out;
  auto walked = detail::each_row(*st, [&](sql::Statement& row) -> Result<void> {
    // If the join gave an id twice, emplace would keep the first folder.
    out.emplace(row.column_int(0), row.column_text(1));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

}  // namespace tovrel::vault::folders
