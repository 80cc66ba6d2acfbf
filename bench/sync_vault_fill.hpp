// A 10,000-item vault for the sync benchmarks (fields, tags, 100 folders, events), written
// straight into its tables, and edits of ranges of its items as another device would make
// them: the same data for the folder merge and the relay round.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/vault.hpp"

namespace tovrel::bench {

// fill puts item n in folder n % kFolders, so these two sizes give each folder 100 items.
inline constexpr int kItems = 10000;
inline constexpr int kFolders = 100;

// Neither dereference tests for a missing connection, so v must hold one; the benchmarks unlock
// the vault first.
inline tovrel::sql::Connection& conn_of(vault::Vault& v) { return **v.connection(); }

inline void exec(tovrel::sql::Connection& c, const std::string& sql) {
  if (!c.exec(sql.c_str())) throw std::runtime_error("statement failed: " + sql.substr(0, 80));
}

// Expects empty tables: edit picks items by number and relies on item n having got id n + 1.
inline void fill(tovrel::sql::Connection& c) {
  // One transaction covers all 90,100 rows (100 folders, then nine rows per item); without it
  // SQLite would commit each insert by itself.
  exec(c, "BEGIN IMMEDIATE");
  for (int f = 0; f < kFolders; ++f) {
    exec(c, fmt::format("INSERT INTO folder (uuid, name, position, created_at, updated_at, updated_by) "
                        "VALUES ('folder{0}', 'Folder {0}', {0}, 1, 1, 'seed')",
                        f));
  }
  auto item = c.prepare("INSERT INTO item (title, kind, notes, revision) VALUES (?1, 'login', ?2, 1)");
  auto field = c.prepare("INSERT INTO item_field (item_id, position, name, value, secret) VALUES (?1, ?2, ?3, ?4, ?5)");
  auto tag = c.prepare("INSERT INTO item_tag (item_id, position, tag) VALUES (?1, ?2, ?3)");
  auto folder = c.prepare("INSERT INTO item_folder (item_id, folder_uuid) VALUES (?1, ?2)");
  auto event = c.prepare("INSERT INTO item_event (item_id, at, kind, detail) VALUES (?1, ?2, ?3, '')");
  for (int n = 0; n < kItems; ++n) {
    item->bind(1, fmt::format("Service {}", n)).bind(2, fmt::format("team {}", n % 37));
    // SQLite refuses new bindings on a statement that was stepped and not reset, so each run is
    // followed by a reset.
    if (!item->run() || !item->reset()) throw std::runtime_error("item");
    // Read before the field rows go in, because the next insert on this connection replaces the
    // last rowid.
    const std::int64_t id = c.last_insert_rowid();
    const std::string values[3] = {fmt::format("user{}", n), fmt::format("pw-{}-secret", n),
                                   fmt::format("https://service{}.example", n)};
    const char* names[3] = {"username", "password", "website"};
    for (int i = 0; i < 3; ++i) {
      field->bind(1, id).bind(2, i).bind(3, names[i]).bind(4, values[i]).bind(5, i == 1 ? 1 : 0);
      if (!field->run() || !field->reset()) throw std::runtime_error("field");
    }
    for (int i = 0; i < 2; ++i) {
      // Item 40 gets the tags "work" and "team7", as 40 % 11 is 7.
      tag->bind(1, id).bind(2, i).bind(3, i == 0 ? std::string("work") : fmt::format("team{}", n % 11));
      if (!tag->run() || !tag->reset()) throw std::runtime_error("tag");
    }
    folder->bind(1, id).bind(2, fmt::format("folder{}", n % kFolders));
    if (!folder->run() || !folder->reset()) throw std::runtime_error("folder");
    for (const char* kind : {"created", "edited"}) {
      event->bind(1, id).bind(2, 1700000000 + n).bind(3, kind);
      if (!event->run() || !event->reset()) throw std::runtime_error("event");
    }
  }
  item = {};
  field = {};
  tag = {};
  folder = {};
  event = {};
  exec(c, "COMMIT");
}

// Edits items [first, first + count) by title and deletes [del, del + del_count).
inline void edit(tovrel::sql::Connection& c, int first, int count, int del, int del_count, std::string_view who) {
  exec(c, "BEGIN IMMEDIATE");
  // Ids start at 1, so the 0-based range moves up by one: first 90 and count 100 reach ids 91 to
  // 190, which are "Service 90" to "Service 189".
  exec(c, fmt::format("UPDATE item SET notes = 'edited by {}' WHERE id > {} AND id <= {}", who, first, first + count));
  exec(c, fmt::format("UPDATE item_field SET value = 'new-{}' WHERE name = 'password' AND item_id > {} AND item_id <= {}",
                      who, first, first + count));
  // This time is later than any that fill writes (at most 1700009999), so the edit becomes the
  // item's newest event.
  exec(c, fmt::format("INSERT INTO item_event (item_id, at, kind, detail) SELECT id, 1800000000, 'edited', '' FROM item "
                      "WHERE id > {} AND id <= {}",
                      first, first + count));
  // Starts at the operator because the DELETE below supplies the first item_id: 5000 and 50 give
  // "item_id > 5000 AND item_id <= 5050".
  const std::string range = fmt::format("> {} AND item_id <= {}", del, del + del_count);
  // Rows that point at an item go before the item itself, so no step leaves a row naming a deleted
  // id.
  for (const char* t : {"item_field", "item_tag", "item_folder", "item_event"}) {
    exec(c, fmt::format("DELETE FROM {} WHERE item_id {}", t, range));
  }
  exec(c, fmt::format("DELETE FROM item WHERE id > {} AND id <= {}", del, del + del_count));
  exec(c, "COMMIT");
}

}  // namespace tovrel::bench
