/*
 * Feeds one SHA-256 with a label, then records, tombstones, item events and the side-table groups,
 * in that fixed order. The hash depends on the order of rows as well as their content, so the
 * event and group queries sort their rows. Each row opens with a zero byte and a letter for its
 * kind. The shorter overload loads the records and hands them to the longer one, which does the
 * hashing; the first failed query ends either with its error and no digest.
 */
#include "vault/merge/record_digest.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vault/merge/lww.hpp"
#include "vault/merge/records.hpp"
#include "vault/merge/stamps.hpp"
#include "vault/storage/record_sql.hpp"

namespace tovrel::vault::merge {
namespace {

constexpr std::string_view kRecordsLabel = "tovrel-sync-records-v1";

void tag(crypto::Sha256& h, char letter) {
  const std::array<std::uint8_t, 2> bytes{0, static_cast<std::uint8_t>(letter)};
  h.update(bytes);
}

void nul(crypto::Sha256& h) {
  static constexpr std::uint8_t kZero = 0;
  h.update({&kZero, 1});
}

// Hashes the value as 8 bytes, high byte first, so the digest does not depend on the machine's
// byte order: 258 gives six zero bytes, then 1 and 2. The cast to unsigned gives negative values a
// defined bit pattern to shift.
void time(crypto::Sha256& h, std::int64_t value) {
  std::array<std::uint8_t, 8> out{};
  auto v = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  h.update(out);
}

// One "UNION ALL" select over the side tables of one group, each padded to `width`
// columns after the key and sorted by table name, then key.
std::string group_query(std::string_view schema, int since) {
  // UNION ALL needs the same number of columns in every select, so the widest table of the group
  // sets the width. In a group of width 4, a table with 2 columns gets two NULLs.
  std::size_t width = 0;
  for (const LwwTable& t : kLwwTables) {
    if (t.since == since) width = std::max(width, t.columns.size());
  }
  std::string out;
  for (const LwwTable& t : kLwwTables) {
    if (t.since != since) continue;
    std::string cols = fmt::format("'{}', {}", t.name, t.key);
    for (const std::string_view c : t.columns) cols += fmt::format(", {}", c);
    for (std::size_t i = t.columns.size(); i < width; ++i) cols += ", NULL";
    if (!out.empty()) out += " UNION ALL ";
    out += fmt::format("SELECT {} FROM {}.{}", cols, schema, t.name);
  }
  return out + " ORDER BY 1, 2";
}

struct Group {
  int since;
  char letter;
};
constexpr std::array<Group, 2> kGroups{{{18, 'w'}, {19, 'd'}}};

}  // namespace

Result<crypto::Sha256Digest> sync_content_digest(sql::Connection& conn, sync::Schema schema, int version) {
  auto recs = load_records(conn, schema, version);
  if (!recs) return std::unexpected(recs.error());
  return sync_content_digest(conn, schema, version, *recs);
}

Result<crypto::Sha256Digest> sync_content_digest(sql::Connection& conn, sync::Schema schema, int version,
                                                 const Records& recs) {
  const std::string_view name = sync::schema_name(schema);
  crypto::Sha256 h;
  h.update(crypto::view(kRecordsLabel));
  {
    for (const auto& [uuid, rec] : recs) {
      tag(h, 'r');
      h.update(crypto::view(uuid));
      time(h, rec.updated_at);
      h.update(crypto::view(rec.updated_by));
      // Closes the free-length text, so its end cannot run into the clock text that follows. The
      // content hash below has a fixed length and needs no such mark.
      nul(h);
      h.update(crypto::view(clock_text(rec.clock)));
      nul(h);
      h.update(rec.content_hash());
    }
  }
  auto tombs = load_tombstones(conn, schema);
  if (!tombs) return std::unexpected(tombs.error());
  for (const auto& [uuid, t] : *tombs) {
    tag(h, 't');
    h.update(crypto::view(uuid));
    time(h, t.deleted_at);
    h.update(crypto::view(t.deleted_by));
    nul(h);
    h.update(crypto::view(clock_text(t.clock)));
  }
  {
    auto st = records::prepare(conn, fmt::format("SELECT uuid FROM {}.item_event WHERE uuid IS NOT NULL AND kind IN "
                                                 "({}) ORDER BY uuid",
                                                 name, event_kinds_sql()));
    if (!st) return std::unexpected(st.error());
    auto ok = records::each_row(*st, [&](sql::Statement& r) -> Status {
      tag(h, 'e');
      h.update(crypto::view(r.column_text(0)));
      return {};
    });
    if (!ok) return std::unexpected(ok.error());
  }
  for (const Group& g : kGroups) {
    // A group newer than the database adds no bytes at all: version 18 hashes the 'w' rows and
    // skips 'd'.
    if (version < g.since) continue;
    auto st = records::prepare(conn, group_query(name, g.since));
    if (!st) return std::unexpected(st.error());
    const int columns = st->column_count();
    auto ok = records::each_row(*st, [&](sql::Statement& r) -> Status {
      tag(h, g.letter);
      // Column 0 is the table name, so equal rows in two tables of one group still differ here.
      for (int c = 0; c < columns; ++c) sync::hash_value(h, r, c);
      return {};
    });
    if (!ok) return std::unexpected(ok.error());
  }
  return h.finish();
}

}  // namespace tovrel::vault::merge
