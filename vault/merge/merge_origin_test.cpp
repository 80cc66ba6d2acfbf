/*
 * Checks how conflict copies are matched to their origins: the marker check on plain strings, the
 * listing and repair on an in-memory database, and the repair again through the opening of a real
 * vault. The helpers write item rows directly, with "applying" set so that the triggers leave the
 * given clocks, times and updaters alone. legacy_copy derives a copy's uuid from those columns
 * just as recomputed_origin does, and the cases then spoil one column at a time. If the derivation
 * changes in one place, both must change.
 */
#include "vault/merge/merge_origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/merge/clock.hpp"
#include "vault/merge/sync_schema.hpp"
#include "vault/storage/keying.hpp"
#include "vault/storage/schema.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault::merge {
namespace {

using testing::query_int;
using testing::query_text;

// Has to fit the LIKE pattern in legacy_candidates, '% (conflict copy, %)', or no row built with
// it is a candidate.
constexpr std::string_view kSuffix = " (conflict copy, laptop)";

// Same seed, same uuid, so a test can name an item again by its seed instead of keeping the value.
std::string uuid_of(std::string_view seed) { return derived_uuid("test", "uuid", seed); }

// The argument order and the decimal time must match recomputed_origin: origin, clock, time,
// updater.
std::string copy_uuid(std::string_view origin, std::string_view clock, std::int64_t at, std::string_view by) {
  return derived_uuid("conflict", origin, clock, std::to_string(at), by);
}

// A failed ASSERT leaves this helper and not the calling test, which goes on with the failure
// recorded.
void run(sql::Connection& conn, const std::string& sql) {
  ASSERT_TRUE(conn.exec(sql.c_str())) << sql << ": " << conn.last_error().message;
}

// While set, the stamping triggers stay silent and a row keeps the clock and updater it was
// inserted with.
void set_applying(sql::Connection& conn, bool on) {
  run(conn, on ? "UPDATE sync_device SET applying = 1 WHERE id = 1" : "UPDATE sync_device SET applying = 0 WHERE id = 1");
}

struct Row {
  std::string uuid;
  std::string title = "Mail";
  std::string clock;
  std::int64_t updated_at = 0;
  std::string updated_by;
  bool archived = false;
};

// Writes the row as the merge would, with the stamping triggers silent.
std::int64_t insert_item(sql::Connection& conn, const Row& row) {
  auto st = conn.prepare(
      "INSERT INTO item (uuid, title, kind, notes, revision, updated_at, updated_by, clock) "
      "VALUES (?1, ?2, 'login', '', 1, ?3, ?4, ?5)");
  // The function returns a value, which rules out ASSERT here; EXPECT records the failure and goes
  // on.
  EXPECT_TRUE(st);
  st->bind(1, row.uuid).bind(2, row.title).bind(3, row.updated_at).bind(4, row.updated_by).bind(5, row.clock);
  EXPECT_TRUE(st->run());
  // Read before the archive insert, which can change the connection's last rowid.
  const std::int64_t id = conn.last_insert_rowid();
  if (row.archived) {
    auto archive = conn.prepare("INSERT INTO item_archive (item_id, archived_at) VALUES (?1, 1700000000)");
    EXPECT_TRUE(archive && archive->bind(1, id).run());
  }
  return id;
}

// An ordinary item, or an archived one when `archived`.
Row plain(std::string uuid, bool archived = false) {
  Row row;
  row.uuid = std::move(uuid);
  row.archived = archived;
  return row;
}

void insert_tombstone(sql::Connection& conn, const std::string& uuid) {
  auto st = conn.prepare("INSERT INTO sync_tombstone (uuid, deleted_at, deleted_by, clock) VALUES (?1, 5, 'dev', '')");
  ASSERT_TRUE(st && st->bind(1, uuid).run());
}

// A legacy copy of `origin`: archived, suffixed, its uuid derived from its own columns.
Row legacy_copy(const std::string& origin, std::string clock = "dev1=3", std::string by = "dev1") {
  // The row keeps the clock as given while its uuid is derived from the normal form, so a test can
  // store an untidy clock. Tests with several copies of one origin pass different clocks, which
  // keeps the uuids apart.
  Row row;
  row.title = "Mail" + std::string(kSuffix);
  row.clock = clock;
  row.updated_at = 1700000000123;
  row.updated_by = by;
  row.archived = true;
  row.uuid = copy_uuid(origin, clock_text(parse_clock(clock)), row.updated_at, by);
  return row;
}

std::int64_t event_count(sql::Connection& conn) { return query_int(conn, "SELECT count(*) FROM item_event"); }

class ConflictOriginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sql::Connection::open_memory();
    ASSERT_TRUE(opened);
    conn_ = std::move(*opened);
    ASSERT_TRUE(initialize_schema(conn_, kCurrentSchemaVersion));
    // Stays on for the whole test, as each test inserts rows with stamps of its own.
    set_applying(conn_, true);
  }
  sql::Connection conn_;
};

TEST(VerifiedConflictOrigin, OnlyAWellFormedMarkerWithItsDerivedUuidGivesTheOrigin) {
  const std::string copy = uuid_of("copy");
  const std::string origin = uuid_of("origin");
  std::string upper = origin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string prefix(history::kConflictOriginPrefix);
  // Derives the right event uuid even for a malformed origin. The short, long and non-hex cases
  // therefore fail on the shape of the detail and not on a uuid that happens to differ.
  auto event_for = [&](std::string_view o) { return derived_uuid("conflict-origin-v1", copy, o); };
  struct Case {
    std::string name;
    std::string detail;
    std::string event_uuid;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases = {
      {"lower-case origin", prefix + origin, event_for(origin), origin},
      {"upper-case origin, uuid from that text", prefix + upper, event_for(upper), upper},
      {"upper-case origin, uuid from the lower-case text", prefix + upper, event_for(origin), std::nullopt},
      {"one byte short", prefix + origin.substr(1), event_for(origin.substr(1)), std::nullopt},
      {"one byte long", prefix + origin + "0", event_for(origin + "0"), std::nullopt},
      {"other prefix", "tovrel:conflict-origin:v2:" + origin, event_for(origin), std::nullopt},
      {"non-hex digit", prefix + "g" + origin.substr(1), event_for("g" + origin.substr(1)), std::nullopt},
      {"its own origin", prefix + copy, event_for(copy), std::nullopt},
      {"uuid from other parts", prefix + origin, derived_uuid("conflict-origin-v1", origin, copy), std::nullopt},
  };
  // The last case derives from the same two uuids in swapped order, which shows that the roles of
  // copy and origin are part of the proof.
  for (const Case& c : cases) {
    EXPECT_EQ(verified_conflict_origin(copy, c.detail, c.event_uuid), c.origin) << c.name;
  }
}

TEST_F(ConflictOriginsTest, LegacyCopiesAreRecognisedOnlyFromTheirOwnUnchangedColumns) {
  const std::string live = uuid_of("live");
  const std::string deleted = uuid_of("deleted");
  insert_item(conn_, plain(live));
  insert_tombstone(conn_, deleted);

  Row changed = legacy_copy(live, "dev1=7");
  // The uuid was derived with 1700000000123 and the column now holds 1700000000124, so no origin
  // gives that uuid again.
  changed.updated_at += 1;
  Row unarchived = legacy_copy(live, "dev1=4");
  unarchived.archived = false;
  Row unsuffixed = legacy_copy(live, "dev1=5");
  unsuffixed.title = "Mail";
  struct Case {
    std::string name;
    Row row;
    std::optional<std::string> origin;
  };
  // The rows with an empty clock or updater carry uuids that would still derive from their
  // columns; the filter in conflict_origins is what leaves them out. The tombstone case holds
  // because all_uuids reads deleted uuids as well.
  const std::vector<Case> cases = {
      {"origin is a live item", legacy_copy(live), live},
      {"origin exists only as a tombstone", legacy_copy(deleted), deleted},
      {"clock stored out of normal form", legacy_copy(live, "dev2=1;dev1=+02;;"), live},
      {"empty clock", legacy_copy(live, ""), std::nullopt},
      {"empty updater", legacy_copy(live, "dev1=6", ""), std::nullopt},
      {"not archived", unarchived, std::nullopt},
      {"title without the suffix", unsuffixed, std::nullopt},
      {"time changed since", changed, std::nullopt},
  };
  std::vector<std::int64_t> ids;
  for (const Case& c : cases) ids.push_back(insert_item(conn_, c.row));

  // None of these rows has an origin event, so without the legacy search the list must be empty.
  auto without = conflict_origins(conn_, false);
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->empty());
  auto with = conflict_origins(conn_, true);
  ASSERT_TRUE(with);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto found = with->find(ids[i]);
    const std::optional<std::string> got =
        found == with->end() ? std::nullopt : std::optional<std::string>(found->second);
    EXPECT_EQ(got, cases[i].origin) << cases[i].name;
  }
}

TEST_F(ConflictOriginsTest, TheUuidListIsReadOnlyWhenSomeCandidateLacksAnOrigin) {
  // With the tombstones gone, reading the uuid list fails: that failure shows when it is read.
  insert_item(conn_, plain(uuid_of("plain")));
  // Archived but without the suffix, so it is no candidate and the dropped table is not noticed.
  insert_item(conn_, plain(uuid_of("archived"), true));
  run(conn_, "DROP TABLE sync_tombstone");
  for (bool legacy : {false, true}) {
    auto origins = conflict_origins(conn_, legacy);
    ASSERT_TRUE(origins) << legacy;
    EXPECT_TRUE(origins->empty()) << legacy;
  }

  const std::string origin = uuid_of("plain");
  const Row copy = legacy_copy(origin);
  const std::int64_t copy_id = insert_item(conn_, copy);
  // The copy has the title and the archive row of a candidate, but its verified event removes it
  // from the list before the uuids are read.
  ASSERT_TRUE(record_conflict_origin(conn_, copy_id, copy.uuid, origin));
  auto verified = conflict_origins(conn_, true);
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, (ConflictOrigins{{copy_id, origin}}));

  // The first candidate without an event. Reading the uuids fails before its unknown origin could
  // matter, while the listing without legacy copies still gives the one verified entry.
  Row unknown = legacy_copy(uuid_of("never existed"), "dev1=9");
  insert_item(conn_, unknown);
  EXPECT_EQ(conflict_origins(conn_, true).error(), VaultErrorKind::Storage);
  EXPECT_EQ(conflict_origins(conn_, false)->size(), 1u);
  EXPECT_EQ(ensure_device(conn_).error(), VaultErrorKind::Storage);
}

TEST_F(ConflictOriginsTest, PreserveWritesEachMissingEventOnce) {
  const std::string live = uuid_of("live");
  const std::string deleted = uuid_of("deleted");
  insert_item(conn_, plain(live));
  insert_tombstone(conn_, deleted);
  // Clocks 1, 2 and the default 3 give the three copies different uuids, though two share an
  // origin.
  const Row has_event = legacy_copy(live, "dev1=1");
  const Row first = legacy_copy(live, "dev1=2");
  const Row second = legacy_copy(deleted);
  const std::int64_t has_event_id = insert_item(conn_, has_event);
  const std::int64_t first_id = insert_item(conn_, first);
  const std::int64_t second_id = insert_item(conn_, second);
  ASSERT_TRUE(record_conflict_origin(conn_, has_event_id, has_event.uuid, live));
  // Counted after the one recorded event, so the expected growth of 2 stands for the first and
  // second copies alone.
  const std::int64_t before = event_count(conn_);

  ASSERT_TRUE(preserve_legacy_conflict_origins(conn_));
  EXPECT_EQ(event_count(conn_), before + 2);
  const ConflictOrigins expected{{has_event_id, live}, {first_id, live}, {second_id, deleted}};
  // Read without the legacy search: the entries must come from written events, not from deriving
  // the uuids once more.
  EXPECT_EQ(conflict_origins(conn_, false).value(), expected);
  auto st = conn_.prepare("SELECT kind, detail, uuid FROM item_event WHERE item_id = ?1");
  ASSERT_TRUE(st);
  st->bind(1, second_id);
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->column_text(0), "created");
  EXPECT_EQ(st->column_text(1), std::string(history::kConflictOriginPrefix) + deleted);
  EXPECT_EQ(st->column_text(2), derived_uuid("conflict-origin-v1", second.uuid, deleted));

  // Neither a second pass nor a direct call for a repaired copy may add an event.
  ASSERT_TRUE(preserve_legacy_conflict_origins(conn_));
  ASSERT_TRUE(record_conflict_origin(conn_, first_id, first.uuid, live));
  EXPECT_EQ(event_count(conn_), before + 2);
}

TEST(ConflictOriginsAtOpening, OpeningAVaultWritesTheOriginEventOfALegacyCopy) {
  testing::TestVault tv;
  const std::string origin = uuid_of("origin");
  const Row copy = legacy_copy(origin);
  // Needed just for the two inserts; it is cleared again so that the vault is reopened in its
  // ordinary state.
  set_applying(tv.conn(), true);
  insert_item(tv.conn(), plain(origin));
  const std::int64_t copy_id = insert_item(tv.conn(), copy);
  set_applying(tv.conn(), false);
  // Shows that the event found after the reopening was written by the opening.
  ASSERT_EQ(query_int(tv.conn(), "SELECT count(*) FROM item_event WHERE item_id = " + std::to_string(copy_id)), 0);

  tv.reopen();
  EXPECT_EQ(query_int(tv.conn(), "SELECT count(*) FROM item_event WHERE item_id = " + std::to_string(copy_id)), 1);
  auto events = tv.vault().item_events(copy_id, 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  // The history gives the readable text for this event, not the stored marker with the origin's
  // uuid.
  EXPECT_EQ(events->front().detail, history::kConflictCopyText);
  // Writing the event must not stamp the copy as edited here: the updater is one of the parts its
  // uuid derives from.
  EXPECT_EQ(query_text(tv.conn(), "SELECT updated_by FROM item WHERE id = " + std::to_string(copy_id)), "dev1");
}

}  // namespace
}  // namespace tovrel::vault::merge
