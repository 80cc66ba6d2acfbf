// The item, history and folder operations of Vault: argument and lock checks in
// the order each operation promises, then the module functions on the connection.
#include <limits>

#include "vault/items_store/folders.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/items_store/items.hpp"
#include "vault/records_usage/overview.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

// Revisions arrive unsigned but are handed on as signed 64-bit values. Anything above this limit
// would turn negative in the cast, so update and delete_item refuse it first: 9223372036854775807
// passes, 9223372036854775808 does not.
constexpr std::uint64_t kMaxSignedRevision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

// ---- items ----

Result<ItemSummary> Vault::add(ItemDraft draft) { return add_in_folder(std::move(draft), std::nullopt); }

// add comes through here with no folder, so both share one path. The draft is validated in
// items::add_in, after the connection has been obtained, so a bad draft without a connection
// yields the connection's error and not a validation error.
Result<ItemSummary> Vault::add_in_folder(ItemDraft draft, std::optional<std::string_view> folder_uuid) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return items::add_in(**conn, std::move(draft), folder_uuid);
}

Result<std::optional<Place>> Vault::add_place(std::optional<std::string_view> folder_uuid) {
  // No folder needs no lookup, so this succeeds with an empty place even when connection() would
  // fail.
  if (!folder_uuid) return std::optional<Place>();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return items::add_place_in(**conn, folder_uuid);
}

Result<ItemSummary> Vault::update(std::int64_t id, std::uint64_t expected_revision, ItemDraft draft) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // The check follows the connection, so id 0 without a connection gives the connection's error,
  // while record_revealed and set_archived test the id first and answer invalid(). Callers can see
  // the difference, so keep each order. Revision 0 passes here and is settled by the comparison in
  // update_in.
  if (id < 1 || expected_revision > kMaxSignedRevision) return invalid();
  return items::update_in(**conn, id, static_cast<std::int64_t>(expected_revision), std::move(draft));
}

Result<ItemDetails> Vault::details(std::int64_t id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (id < 1) return invalid();
  return items::details_in(**conn, id);
}

Result<SecretValue> Vault::reveal(std::int64_t id, std::string_view field_name) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (id < 1) return invalid();
  // items::reveal_in matches whatever name it is given, so hidden names have to be stopped here.
  // They get the same NotFound as a field that does not exist, which means the error does not tell
  // the two cases apart.
  if (is_hidden_field_name(field_name)) return fail(VaultErrorKind::NotFound);
  return items::reveal_in(**conn, id, field_name);
}

Status Vault::delete_item(std::int64_t id, std::uint64_t expected_revision) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // Same bounds and same order as update: after this line the cast below cannot change the value.
  if (id < 1 || expected_revision > kMaxSignedRevision) return invalid();
  return items::delete_in(**conn, id, static_cast<std::int64_t>(expected_revision));
}

Status Vault::record_revealed(std::int64_t id, std::string_view detail) {
  // The id is tested before the connection, so a bad id is reported as such whether or not a
  // connection can be had.
  if (id < 1) return invalid();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return items::record_revealed_in(**conn, id, detail);
}

Status Vault::record_fill(std::int64_t id, std::string_view text) {
  // The prefix marks the history entry as a browser fill, so the text "login page" is recorded as
  // "browser login page". The joined string is a temporary that lives until record_revealed
  // returns, long enough for the view passed to it. The id and connection checks are left to that
  // call.
  return record_revealed(id, std::string("browser ") + std::string(text));
}

Status Vault::set_archived(std::int64_t id, bool archived) {
  if (id < 1) return invalid();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return items::set_archived_in(**conn, id, archived);
}

Result<bool> Vault::is_archived(std::int64_t id) {
  if (id < 1) return invalid();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return items::is_archived_in(**conn, id);
}

Result<std::map<std::int64_t, std::int64_t>> Vault::archived_items() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return items::archived_items_in(**conn);
}

// Reached by the owner-question workers' phone actions, which are not built yet.
Result<std::optional<std::int64_t>> Vault::item_by_uuid(std::string_view uuid) {
  // A malformed uuid names nothing, whatever the lock state.
  if (!overview::valid_item_uuid(uuid)) return std::optional<std::int64_t>();
  // Only a well-formed uuid gets this far. One that matches no item gives an empty optional, the
  // same answer as a malformed one, so an error here means that the lookup itself failed.
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return items::item_by_uuid_in(**conn, uuid);
}

Result<std::optional<std::string>> Vault::item_uuid(std::int64_t id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // An id below 1 is an error, but a positive id without an item is not: item_uuid_in answers that
  // with an empty optional.
  if (id < 1) return invalid();
  return items::item_uuid_in(**conn, id);
}

Result<std::map<std::int64_t, std::string>> Vault::item_uuids() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return items::item_uuids_in(**conn);
}

Result<std::map<std::int64_t, ItemRef>> Vault::item_refs() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return items::item_refs_in(**conn);
}

// ---- history ----

Result<std::vector<ItemEvent>> Vault::item_events(std::int64_t item_id, std::uint32_t limit) {
  // The id is judged before the connection. The limit is passed on unchecked, so what zero or a
  // large value means is decided by history::item_events.
  if (item_id < 1) return invalid();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return history::item_events(**conn, item_id, limit);
}

// ---- folders ----

Result<std::vector<Folder>> Vault::folders() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // The tree is loaded anew on each call, so no folder state is kept between calls that a rename
  // or move would have to refresh.
  auto tree = Tree::load(**conn);
  if (!tree) return std::unexpected(tree.error());
  return tree->ordered();
}

Result<std::vector<std::string>> Vault::folder_path(std::optional<std::string_view> uuid) {
  // No uuid stands for no folder, whose path is empty; like add_place, this answers without a
  // connection.
  if (!uuid) return std::vector<std::string>();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return folders::folder_path_in(**conn, *uuid);
}

Result<std::optional<std::string>> Vault::item_folder(std::int64_t id) {
  if (id <= 0) return invalid();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return folders::item_folder_in(**conn, id);
}

Result<std::vector<std::int64_t>> Vault::items_in_folder(std::optional<std::string_view> uuid, bool include_subfolders) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return folders::items_in_folder_in(**conn, uuid, include_subfolders);
}

Result<Folder> Vault::create_folder(std::optional<std::string_view> parent, std::string_view name) {
  // The name is cleaned before the connection is asked for, so a bad name is reported first. Only
  // the cleaned form goes on to create_in; passing the raw name instead would skip what clean_name
  // enforces.
  auto clean = folders::clean_name(name);
  if (!clean) return std::unexpected(clean.error());
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return folders::create_in(**conn, parent, *clean);
}

Status Vault::rename_folder(std::string_view uuid, std::string_view name) {
  // Same order as create_folder: name first, then connection, and only the cleaned name is stored.
  auto clean = folders::clean_name(name);
  if (!clean) return std::unexpected(clean.error());
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return folders::rename_in(**conn, uuid, *clean);
}

Status Vault::move_folder(std::string_view uuid, std::optional<std::string_view> parent) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return folders::move_folder_in(**conn, uuid, parent);
}

Result<std::uint64_t> Vault::delete_folder(std::string_view uuid) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return folders::delete_in(**conn, uuid);
}

Result<std::vector<ItemFolderMove>> Vault::move_items_to_folder(std::span<const std::int64_t> ids,
                                                                std::optional<std::string_view> target) {
  // The epoch is read before the connection is requested and goes down as a plain value, so
  // move_items_in works with the epoch from the start of the call.
  const Epoch now_epoch = epoch();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return folders::move_items_in(**conn, ids, target, now_epoch);
}

Status Vault::undo_item_folder_moves(std::span<const ItemFolderMove> moves) {
  // Taken at the start, as in move_items_to_folder, so both directions hand the module an epoch
  // read at the same point of the call.
  const Epoch now_epoch = epoch();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return folders::undo_moves_in(**conn, moves, now_epoch);
}

}  // namespace tovrel::vault
