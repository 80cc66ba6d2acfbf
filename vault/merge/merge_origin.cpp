/*
 * Ties an archived conflict copy to the item it was made from, through a "created" event whose
 * detail names the origin and whose uuid is derived from both item uuids. Reading goes through
 * conflict_origins: events that pass the check come first, and on request archived copies without
 * one are matched by deriving their own uuid again from the known uuids.
 * preserve_legacy_conflict_origins feeds that full list back into record_conflict_origin, so later
 * reads find the events without the search. The strings given to derived_uuid must stay as they
 * are, or existing events and copies are no longer recognised.
 */
#include "vault/merge/merge_origin.hpp"

#include <vector>

#include "vault/merge/clock.hpp"
#include "vault/storage/keying.hpp"
#include "vault/merge/sync_schema.hpp"

namespace tovrel::vault::merge {
namespace {

constexpr std::string_view kOriginPrefix = "tovrel:conflict-origin:v1:";
constexpr std::size_t kUuidSize = 32;

std::string origin_detail(std::string_view origin_uuid) { return std::string(kOriginPrefix) + std::string(origin_uuid); }

// Depends on nothing but the two uuids and their order, so writing the same pair again gives the
// same event uuid.
std::string origin_event_uuid(std::string_view copy_uuid, std::string_view origin_uuid) {
  return derived_uuid("conflict-origin-v1", copy_uuid, origin_uuid);
}

// An archived item that looks like a conflict copy but has no verified origin event.
struct LegacyCandidate {
  std::int64_t id = 0;
  std::string uuid;
  // As stored; recomputed_origin brings it to normal form before deriving.
  std::string clock;
  std::int64_t updated_at = 0;
  std::string updated_by;
};

Status add_verified_origins(sql::Connection& conn, ConflictOrigins& out) {
  // The LIKE is a coarse filter; each row still has to pass the full check below. Rows come in
  // event order, so with several valid events for one item the last one stays in the map.
  auto select = conn.prepare(
      "SELECT e.item_id, i.uuid, e.detail, e.uuid FROM item_event e JOIN item i ON i.id = e.item_id "
      "WHERE e.kind = 'created' AND e.detail LIKE 'tovrel:conflict-origin:v1:%' ORDER BY e.id");
  if (!select) return fail(VaultErrorKind::Storage);
  return each_row(*select, [&](sql::Statement& s) {
    auto item_uuid = s.column_optional_text(1);
    auto event_uuid = s.column_optional_text(3);
    if (!item_uuid || !event_uuid) return;
    if (auto origin = verified_conflict_origin(*item_uuid, s.column_text(2), *event_uuid)) {
      out.insert_or_assign(s.column_int(0), std::move(*origin));
    }
  });
}

Result<std::vector<LegacyCandidate>> legacy_candidates(sql::Connection& conn) {
  // Title and archive state pick candidates and prove nothing: an owner can give an item such a
  // title. The derivation in recomputed_origin decides.
  auto select = conn.prepare(
      "SELECT i.id, i.uuid, i.clock, i.updated_at, i.updated_by FROM item i "
      "WHERE i.id IN (SELECT item_id FROM item_archive) AND i.title LIKE '% (conflict copy, %)' ORDER BY i.id");
  if (!select) return fail(VaultErrorKind::Storage);
  std::vector<LegacyCandidate> out;
  auto ok = each_row(*select, [&](sql::Statement& s) {
    out.push_back({s.column_int(0), s.column_optional_text(1).value_or(""), s.column_text(2), s.column_int(3),
                   s.column_text(4)});
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// Every uuid of the vault, deleted items' included, so that a deleted origin is still found.
Result<std::vector<std::string>> all_uuids(sql::Connection& conn) {
  auto select = conn.prepare("SELECT uuid FROM item UNION SELECT uuid FROM sync_tombstone");
  if (!select) return fail(VaultErrorKind::Storage);
  std::vector<std::string> out;
  auto ok = each_row(*select, [&](sql::Statement& s) {
    if (auto uuid = s.column_optional_text(0)) out.push_back(std::move(*uuid));
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// The uuid the copy would have been given had it been made from the version of `origin`
// that its columns hold.
std::optional<std::string> recomputed_origin(const LegacyCandidate& c, const std::vector<std::string>& uuids) {
  // One clock can be stored as different texts, while the uuid was derived from the normal form.
  // Hashing the column as it stands would miss such a copy.
  const std::string clock = clock_text(parse_clock(c.clock));
  const std::string at = std::to_string(c.updated_at);
  for (const std::string& origin : uuids) {
    if (origin == c.uuid) continue;
    if (derived_uuid("conflict", origin, clock, at, c.updated_by) == c.uuid) return origin;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> item_uuid(sql::Connection& conn, std::int64_t id) {
  auto select = conn.prepare("SELECT uuid FROM item WHERE id = ?1");
  if (!select) return fail(VaultErrorKind::Storage);
  select->bind(1, id);
  auto row = select->step();
  if (!row) return fail(VaultErrorKind::Storage);
  if (!*row) return std::optional<std::string>();
  return select->column_optional_text(0);
}

}  // namespace

std::optional<std::string> verified_conflict_origin(std::string_view item_uuid, std::string_view detail,
                                                    std::string_view event_uuid) {
  // The prefix has 26 bytes and the uuid 32, so a detail of 57 or 59 bytes is refused before the
  // digits are read.
  if (detail.size() != kOriginPrefix.size() + kUuidSize || !detail.starts_with(kOriginPrefix)) return std::nullopt;
  const std::string_view origin = detail.substr(kOriginPrefix.size());
  for (char c : origin) {
    // Both cases pass and nothing is folded: the event uuid must come from the very text in the
    // detail, and that text is returned.
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  if (origin == item_uuid) return std::nullopt;
  if (event_uuid != origin_event_uuid(item_uuid, origin)) return std::nullopt;
  return std::string(origin);
}

Status record_conflict_origin(sql::Connection& conn, std::int64_t item_id, std::string_view copy_uuid,
                              std::string_view origin_uuid) {
  const std::string event_uuid = origin_event_uuid(copy_uuid, origin_uuid);
  {
    // The derived uuid makes a repeated call harmless: the second one finds the event and writes
    // nothing.
    auto exists = conn.prepare("SELECT EXISTS(SELECT 1 FROM item_event WHERE uuid = ?1)");
    if (!exists) return fail(VaultErrorKind::Storage);
    exists->bind(1, event_uuid);
    auto row = exists->step();
    // SELECT EXISTS gives a row even when nothing matches, so a missing row counts as a failure.
    if (!row || !*row) return fail(VaultErrorKind::Storage);
    if (exists->column_int(0) != 0) return {};
  }
  auto insert = conn.prepare(
      "INSERT OR IGNORE INTO item_event (item_id, at, kind, detail, uuid) VALUES (?1, ?2, 'created', ?3, ?4)");
  if (!insert) return fail(VaultErrorKind::Storage);
  insert->bind(1, item_id).bind(2, now_secs()).bind(3, origin_detail(origin_uuid)).bind(4, event_uuid);
  if (!insert->run()) return fail(VaultErrorKind::Storage);
  return {};
}

Result<ConflictOrigins> conflict_origins(sql::Connection& conn, bool include_legacy) {
  ConflictOrigins origins;
  if (auto ok = add_verified_origins(conn, origins); !ok) return std::unexpected(ok.error());
  if (!include_legacy) return origins;
  auto candidates = legacy_candidates(conn);
  if (!candidates) return std::unexpected(candidates.error());
  // Without a clock and an updater the copy's uuid cannot be derived again.
  std::erase_if(*candidates, [&](const LegacyCandidate& c) {
    return origins.contains(c.id) || c.clock.empty() || c.updated_by.empty();
  });
  // The search costs candidates x uuids derivations; most vaults never get here.
  if (candidates->empty()) return origins;
  auto uuids = all_uuids(conn);
  if (!uuids) return std::unexpected(uuids.error());
  for (const LegacyCandidate& c : *candidates) {
    // Verified copies were erased from the candidates above, so a derived origin cannot displace a
    // proven one.
    if (auto origin = recomputed_origin(c, *uuids)) origins.emplace(c.id, std::move(*origin));
  }
  return origins;
}

Status preserve_legacy_conflict_origins(sql::Connection& conn) {
  auto origins = conflict_origins(conn, true);
  if (!origins) return std::unexpected(origins.error());
  // The map holds verified copies too; for those record_conflict_origin finds the event and
  // returns early. No transaction is opened here, so events written before a failure stay unless
  // the caller rolls back.
  for (const auto& [id, origin] : *origins) {
    auto uuid = item_uuid(conn, id);
    if (!uuid) return std::unexpected(uuid.error());
    if (auto ok = record_conflict_origin(conn, id, uuid->value_or(""), origin); !ok) return ok;
  }
  return {};
}

}  // namespace tovrel::vault::merge
