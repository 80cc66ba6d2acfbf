// Conflict copies and their origins: the "created" event that proves which item a copy
// was made from, the check of such an event, the listing of copies with their origins,
// and the repair of older copies that lack the event. Functions that take a connection
// run on the caller's thread with a connection the caller owns; the others are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::merge {

// Item id of each conflict copy to the uuid of the item it came from.
using ConflictOrigins = std::map<std::int64_t, std::string>;

// The origin named by a 58-byte marker whose event uuid is the one derived for this copy
// and that origin; nothing for any other detail or uuid.
std::optional<std::string> verified_conflict_origin(std::string_view item_uuid, std::string_view detail,
                                                    std::string_view event_uuid);

// Makes sure the copy `item_id` (uuid `copy_uuid`) has its origin event for `origin_uuid`.
Status record_conflict_origin(sql::Connection& conn, std::int64_t item_id, std::string_view copy_uuid,
                              std::string_view origin_uuid);

// The copies with a verified origin event; with `include_legacy`, also archived copies
// without one whose uuid still derives from their own columns and an origin's uuid.
Result<ConflictOrigins> conflict_origins(sql::Connection& conn, bool include_legacy);

// Writes the missing origin events of the legacy copies; stops at the first failure.
Status preserve_legacy_conflict_origins(sql::Connection& conn);

}  // namespace tovrel::vault::merge
