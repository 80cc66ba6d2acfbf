// Change stamps and tombstones: the applying flag that silences the sync triggers while
// sync code writes, the stamping that turns local changes into one clock step per item,
// single stamps, the tombstones of a database, the item-event kinds that sync, and the
// detaching of an attached copy. Functions take a connection the caller owns; the writes
// run inside the caller's transaction.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/merge/clock.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::merge {

// A deleted item's last word: when and by which device, and the deleted version's clock.
struct Tombstone {
  std::int64_t deleted_at = 0;  // Unix milliseconds
  std::string deleted_by;
  Clock clock;
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

using Tombstones = std::map<std::string, Tombstone, std::less<>>;

// The (time, device) pair of a version; greater by time, then by device id in byte order.
struct Stamp {
  std::int64_t at = 0;
  std::string by;
  friend auto operator<=>(const Stamp&, const Stamp&) = default;
};

// Sets sync_device.applying to 1 or 0.
Status set_applying(sql::Connection& conn, bool on);

// Steps the clock of every item and tombstone whose (time, device) differs from its stamp
// by one for this device, and drops stamps of uuids that are gone. Runs inside the
// caller's transaction with the applying flag on; Storage without the device row.
Status stamp(sql::Connection& conn);

// Writes one stamp, replacing the uuid's earlier one.
Status set_stamp(sql::Connection& conn, std::string_view uuid, const Stamp& stamp);

Result<Tombstones> load_tombstones(sql::Connection& conn, sync::Schema schema);

// The item-event kinds that sync, each single-quoted, joined by ", ".
std::string event_kinds_sql();

// Detaches "sync_remote"; quiet when nothing is attached.
void detach(sql::Connection& conn);

}  // namespace tovrel::vault::merge
