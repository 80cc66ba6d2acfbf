#include "vault/merge/sync_schema.hpp"

#include <array>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"
#include "vault/storage/keying.hpp"
#include "vault/merge/merge_origin.hpp"
#include "vault/storage/schema.hpp"

namespace tovrel::vault {
namespace {

constexpr std::array<std::string_view, 6> kStep14ChildTables{"item_tag", "item_field", "item_archive",
                                                             "declaration", "env_binding", "destination"};

constexpr const char* kStep14Tables = R"sql(
ALTER TABLE item ADD COLUMN uuid TEXT;
ALTER TABLE item ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE item ADD COLUMN updated_by TEXT NOT NULL DEFAULT '';
ALTER TABLE item ADD COLUMN clock TEXT NOT NULL DEFAULT '';
ALTER TABLE item_event ADD COLUMN uuid TEXT;
CREATE TABLE sync_tombstone (
  uuid TEXT PRIMARY KEY,
  deleted_at INTEGER NOT NULL,
  deleted_by TEXT NOT NULL,
  clock TEXT NOT NULL DEFAULT ''
);
CREATE TABLE sync_stamp (
  uuid TEXT PRIMARY KEY,
  updated_at INTEGER NOT NULL,
  updated_by TEXT NOT NULL
);
CREATE TABLE sync_device (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL,
  applying INTEGER NOT NULL DEFAULT 0 CHECK (applying IN (0, 1))
);
CREATE TABLE sync_peer (
  device_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  seen_at INTEGER NOT NULL
);
INSERT INTO sync_device (id, device_id, device_name) VALUES (1, lower(hex(randomblob(16))), '');
)sql";

Status give_derived_uuids(sql::Connection& conn, std::string_view vault_id, std::string_view table) {
  std::vector<std::int64_t> ids;
  {
    auto select = conn.prepare(fmt::format("SELECT id FROM {} WHERE uuid IS NULL ORDER BY id", table));
    if (!select) return fail(VaultErrorKind::Storage);
    if (auto ok = each_row(*select, [&](sql::Statement& s) { ids.push_back(s.column_int(0)); }); !ok) return ok;
  }
  auto update = conn.prepare(fmt::format("UPDATE {} SET uuid = ?1 WHERE id = ?2", table));
  if (!update) return fail(VaultErrorKind::Storage);
  for (const std::int64_t id : ids) {
    update->bind(1, merge::derived_uuid(vault_id, table, std::to_string(id))).bind(2, id);
    if (!update->run() || !update->reset()) return fail(VaultErrorKind::Storage);
  }
  return {};
}

}  // namespace

namespace sync {

std::string to_hex(std::span<const std::uint8_t> bytes) { return codec::hex_encode(bytes); }

Status add_schema_v13(sql::Connection& conn) {
  static constexpr const char* kSql = R"sql(
CREATE TABLE sync_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  vault_id TEXT NOT NULL,
  generation INTEGER NOT NULL CHECK (generation >= 0),
  pushed_by TEXT NOT NULL,
  pushed_at INTEGER,
  content_digest BLOB
);
)sql";
  if (auto ok = exec_storage(conn, kSql); !ok) return ok;
  if (auto ok = set_schema_version(conn, 13); !ok) return ok;
  std::array<std::uint8_t, 16> raw{};
  if (!fill_random(raw)) return fail(VaultErrorKind::Io);
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3f) | 0x80);  // variant 10
  const std::string hex = to_hex(raw);
  const std::string vault_id = fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                                           hex.substr(16, 4), hex.substr(20, 12));
  auto insert = conn.prepare(
      "INSERT INTO sync_meta (id, vault_id, generation, pushed_by) VALUES (1, ?1, 0, '')");
  if (!insert || !insert->bind(1, vault_id).run()) return fail(VaultErrorKind::Storage);
  return {};
}

}  // namespace sync

namespace merge {

std::string derived_uuid(std::span<const std::string_view> parts) {
  crypto::Sha256 hash;
  static constexpr std::uint8_t kZero = 0;
  hash.update(crypto::view("tovrel-record-v1"));
  for (const std::string_view part : parts) {
    hash.update({&kZero, 1});
    hash.update(crypto::view(part));
  }
  const auto digest = hash.finish();
  return sync::to_hex(std::span(digest).first(16));
}

std::string derived_uuid(std::string_view a, std::string_view b, std::string_view c) {
  const std::array<std::string_view, 3> parts{a, b, c};
  return derived_uuid(parts);
}

std::string derived_uuid(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                         std::string_view e) {
  const std::array<std::string_view, 5> parts{a, b, c, d, e};
  return derived_uuid(parts);
}

std::int64_t now_secs() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms / 1000;
}

std::string child_triggers_sql(std::span<const std::string_view> tables) {
  std::string out;
  for (const std::string_view t : tables) {
    const std::string stamp =
        fmt::format("UPDATE item SET updated_at = {}, updated_by = {} WHERE id", kTriggerNow, kTriggerDevice);
    out += fmt::format(
        "CREATE TRIGGER {0}_sync_insert AFTER INSERT ON {0} WHEN {1} BEGIN {2} = NEW.item_id; END;\n"
        "CREATE TRIGGER {0}_sync_update AFTER UPDATE ON {0} WHEN {1} BEGIN {2} IN (NEW.item_id, OLD.item_id); "
        "END;\n"
        "CREATE TRIGGER {0}_sync_delete AFTER DELETE ON {0} WHEN {1} BEGIN {2} = OLD.item_id; END;\n",
        t, kTriggerNotApplying, stamp);
  }
  return out;
}

std::string triggers_sql() {
  std::string out = "CREATE UNIQUE INDEX item_uuid ON item(uuid);\n"
                    "CREATE UNIQUE INDEX item_event_uuid ON item_event(uuid);\n";
  out += fmt::format(
      "CREATE TRIGGER item_sync_insert AFTER INSERT ON item WHEN NEW.uuid IS NULL BEGIN "
      "UPDATE item SET uuid = lower(hex(randomblob(16))), updated_at = {0}, updated_by = {1} WHERE id = NEW.id; "
      "END;\n"
      "CREATE TRIGGER item_sync_update AFTER UPDATE ON item WHEN NEW.updated_at IS OLD.updated_at AND {2} BEGIN "
      "UPDATE item SET updated_at = {0}, updated_by = {1} WHERE id = NEW.id; END;\n"
      "CREATE TRIGGER item_sync_delete AFTER DELETE ON item WHEN OLD.uuid IS NOT NULL AND {2} BEGIN "
      "INSERT OR REPLACE INTO sync_tombstone (uuid, deleted_at, deleted_by, clock) "
      "VALUES (OLD.uuid, {0}, {1}, OLD.clock); END;\n"
      "CREATE TRIGGER item_event_sync_insert AFTER INSERT ON item_event WHEN NEW.uuid IS NULL BEGIN "
      "UPDATE item_event SET uuid = lower(hex(randomblob(16))) WHERE id = NEW.id; END;\n",
      kTriggerNow, kTriggerDevice, kTriggerNotApplying);
  out += child_triggers_sql(kStep14ChildTables);
  out += "UPDATE vault_meta SET schema_version = 14 WHERE id = 1;\nPRAGMA user_version = 14;\n";
  return out;
}

Status add_schema_v14(sql::Connection& conn) {
  if (auto ok = exec_storage(conn, kStep14Tables); !ok) return ok;
  std::string vault_id;
  {
    auto select = conn.prepare("SELECT vault_id FROM sync_meta WHERE id = 1");
    if (!select) return fail(VaultErrorKind::Storage);
    auto row = select->step();
    if (!row || !*row) return fail(VaultErrorKind::Storage);
    vault_id = select->column_text(0);
  }
  if (auto ok = give_derived_uuids(conn, vault_id, "item"); !ok) return ok;
  if (auto ok = give_derived_uuids(conn, vault_id, "item_event"); !ok) return ok;
  if (auto ok = exec_storage(conn,
                             "INSERT OR REPLACE INTO sync_stamp (uuid, updated_at, updated_by) "
                             "SELECT uuid, updated_at, updated_by FROM item WHERE uuid IS NOT NULL");
      !ok) {
    return ok;
  }
  const std::string sql = triggers_sql();
  return exec_storage(conn, sql.c_str());
}

Status ensure_device(sql::Connection& conn) {
  if (auto ok = exec_storage(conn,
                             "INSERT OR IGNORE INTO sync_device (id, device_id, device_name) "
                             "VALUES (1, lower(hex(randomblob(16))), '')");
      !ok) {
    return ok;
  }
  return preserve_legacy_conflict_origins(conn);
}

Status new_device(sql::Connection& conn) {
  if (auto ok = ensure_device(conn); !ok) return ok;
  return exec_storage(conn, "UPDATE sync_device SET device_id = lower(hex(randomblob(16))) WHERE id = 1");
}

}  // namespace merge

}  // namespace tovrel::vault
