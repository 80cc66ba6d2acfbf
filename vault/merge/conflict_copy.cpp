/*
 * Keeps the losing side of a concurrent edit as an item of its own. It names the devices involved,
 * builds the title, derives the copy's uuid and then either finds that item or inserts it with its
 * children, stamp and archive row. Both paths end by recording the origin. An error part way is
 * returned at once, and the merge's transaction undoes the rows already written.
 */
#include "vault/merge/conflict_copy.hpp"

#include "common/text.hpp"
#include "vault/merge/merge.hpp"
#include "vault/merge/merge_origin.hpp"
#include "vault/merge/records.hpp"
#include "vault/merge/stamps.hpp"
#include "vault/merge/sync_schema.hpp"
#include "vault/storage/record_sql.hpp"

namespace tovrel::vault::merge {
namespace {

using records::first_row;
using records::run;

// This device's name for its own versions, the peer table's name for others'.
Result<std::string> version_device_name(sql::Connection& conn, std::string_view updated_by) {
  auto device = first_row(conn, "SELECT device_id, device_name FROM sync_device WHERE id = 1");
  if (!device) return std::unexpected(device.error());
  // An empty name counts as no name, so the search goes on to the peer table and finally to
  // kUnknownDevice.
  if (*device && (*device)->column_text(0) == updated_by && !(*device)->column_text(1).empty()) {
    return (*device)->column_text(1);
  }
  auto peer = first_row(conn, "SELECT name FROM sync_peer WHERE device_id = ?1", updated_by);
  if (!peer) return std::unexpected(peer.error());
  if (*peer && !(*peer)->column_text(0).empty()) return (*peer)->column_text(0);
  return std::string(kUnknownDevice);
}

}  // namespace

std::string conflict_copy_title(std::string_view title, std::string_view device_name) {
  const std::string suffix = " (conflict copy, " + std::string(device_name) + ")";
  // The guard keeps the unsigned subtraction from wrapping. The suffix is 18 bytes plus the device
  // name: "laptop" leaves 104 bytes for the title, and a name above 110 bytes leaves none, so the
  // last cut then shortens the suffix itself.
  const std::size_t budget = suffix.size() > kMaxCopyTitleBytes ? 0 : kMaxCopyTitleBytes - suffix.size();
  std::string out(text::trim_end_white_space(text::cut_to(title, budget)));
  out += suffix;
  return std::string(text::cut_to(out, kMaxCopyTitleBytes));
}

Status keep_conflict_copy(sql::Connection& conn, const Record& version, const Record& incoming, MergeReport& report) {
  auto name = version_device_name(conn, version.updated_by);
  if (!name) return std::unexpected(name.error());
  auto other = incoming.updated_by == version.updated_by ? name : version_device_name(conn, incoming.updated_by);
  if (!other) return std::unexpected(other.error());
  const std::string title = conflict_copy_title(version.title, *name);
  report.conflicts.push_back({version.title, title, *name, *other});
  const std::string clock = clock_text(version.clock);
  // These inputs identify one version of one item, so meeting the same version again finds the
  // existing copy instead of adding a second.
  const std::string copy_uuid =
      derived_uuid("conflict", version.uuid, clock, std::to_string(version.updated_at), version.updated_by);
  auto existing = first_row(conn, "SELECT id FROM item WHERE uuid = ?1", copy_uuid);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return record_conflict_origin(conn, (*existing)->column_int(0), copy_uuid, version.uuid);
  if (auto ok = run(conn,
                    "INSERT INTO item (uuid, title, kind, notes, revision, updated_at, updated_by, clock) "
                    "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7)",
                    copy_uuid, title, version.kind, version.notes, version.updated_at, version.updated_by, clock);
      !ok) {
    return ok;
  }
  // Must be read before the children are written, since each further insert can change the last
  // row id.
  const std::int64_t id = conn.last_insert_rowid();
  if (auto ok = write_children(conn, id, version, false, report); !ok) return ok;
  if (auto ok = set_stamp(conn, copy_uuid, {version.updated_at, version.updated_by}); !ok) return ok;
  // The archive time is the moment of this merge, not the version's own time, and is no input of
  // the uuid.
  if (auto ok = run(conn, "INSERT INTO item_archive (item_id, archived_at) VALUES (?1, ?2)", id, now_secs()); !ok) {
    return ok;
  }
  return record_conflict_origin(conn, id, copy_uuid, version.uuid);
}

}  // namespace tovrel::vault::merge
